// The allocation policy, which every file follows.
//
//  - An allocation of the interpreter's (objects, PyMem) or a raw buffer of
//    ours fails by returning null: the code raises MemoryError (the C API
//    has, or PyErr_NoMemory()) and returns -1 or nullptr, as the C API does.
//    Our raw buffers are made with new (std::nothrow) for that.
//  - The standard containers of the walks and sinks (std::vector and the
//    like) may throw std::bad_alloc, and nothing inside a walk catches it: it
//    unwinds, dropping what the frames hold, to a call surface, which turns
//    it into MemoryError with bad_alloc_as_memory_error() (an exception
//    already set stays: it is the call's real error). The call surfaces
//    are the module's functions (call_walker, functions.cpp), the module's
//    execution (exec_module) and the form table lent to _canonical_form
//    (form_api.cpp). The one other catch is on an error path in
//    traceback.cpp, where a map that cannot grow only leaves an entry out.
//  - Only std::bad_alloc is caught, and catch (...) is never written: a
//    daemon thread that takes the interpreter lock back once the interpreter
//    is ending is ended by pthread_exit, a forced unwind through our frames
//    that must pass through (a catch-all would stop it, or abort). Nothing
//    on that path is noexcept, for the same reason (Known::drop()).
//  - The first throw on a thread must not itself need memory that cannot be
//    had: static_tls.cpp keeps the C++ runtime's thread-local storage from
//    being allocated then.
//  - Threads of our own never throw: what they allocate comes from malloc
//    or calloc (not even the runtime's nothrow new, which throws inside
//    itself), and a failure is answered as the code around says.
#pragma once

#include <new>

#include "core/ref.hpp"

namespace qez {

// What work() returns; when it throws std::bad_alloc instead, `failed`
// with MemoryError, unless an exception is set already. Not noexcept: any
// other unwind goes on through it.
template <class Result, class Work>
[[nodiscard]] Result bad_alloc_as_memory_error(Result failed, Work work) {
    try {
        return work();
    } catch (const std::bad_alloc&) {
        // The work's frames are gone; the interpreter lock is held. An
        // exception already set (Python code's, met on the way out before
        // the throw) is the call's error and stays.
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return failed;
    }
}

}  // namespace qez
