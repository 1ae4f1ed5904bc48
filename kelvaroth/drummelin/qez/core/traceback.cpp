#include "core/traceback.hpp"

#include <frameobject.h>  // PyFrame_New; needs Python.h, which traceback.hpp brings

#include <cstdio>
#include <new>
#include <string>
#include <unordered_map>

#include "core/globals.hpp"
#include "core/module.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"

namespace qez {

// One code object per function name, made on first use; traceback entries
// are only added on error paths, so this stays small. Process state
// (process_state.hpp): made under the interpreter lock, never freed.
struct TracebackCodes {
    std::unordered_map<std::string, PyCodeObject*> by_name;
};

namespace {

PyCodeObject* traceback_code(const char* qualified) {
    if (!traceback_codes) traceback_codes = new (std::nothrow) TracebackCodes();
    if (!traceback_codes) return nullptr;
    auto& codes = traceback_codes->by_name;
    try {
        auto it = codes.find(qualified);
        if (it != codes.end()) return it->second;
        PyCodeObject* code = PyCode_NewEmpty("_primitive_walk.cpp", qualified, 0);
        if (!code) return nullptr;
        codes.emplace(qualified, code);
        return code;
    } catch (const std::bad_alloc&) {
        // The map's own allocations, on an error path: the entry is left out
        // (allocation.hpp).
        return nullptr;
    }
}

void add_entry(const char* qualified) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    // The frame's globals are the namespace, unless a lookup in it could run
    // code (PyFrame_New looks up __builtins__ there): then, as before the
    // namespace exists, an empty dict. So nothing raised below is anyone's
    // but these calls'.
    PyObject* globals = state.namespace_;
    Ref fallback_globals;
    if (!globals || !str_keys_only(globals)) {
        fallback_globals = Ref::steal(PyDict_New());
        globals = fallback_globals.get();
    }
    PyCodeObject* code = globals ? traceback_code(qualified) : nullptr;
    PyFrameObject* frame =
        code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Failing to decorate the traceback (for memory) must not replace the
    // real error.
    PyErr_Clear();
    if (!frame) {
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(Py_NewRef(exc));
    if (PyTraceBack_Here(frame) < 0) {
        // Its MemoryError, with the real error as its context, is set
        // instead: the real error goes back as it was.
        PyErr_Clear();
        PyErr_SetRaisedException(Py_NewRef(exc));
    }
    Py_DECREF(frame);
    Py_DECREF(exc);
}

}  // namespace

void add_traceback(const char* function) {
    // No heap string here: this runs on error paths outside any try block,
    // and a std::bad_alloc must never reach the interpreter.
    char qualified[160];
    std::snprintf(qualified, sizeof qualified, "%s.%s", MODULE_NAME, function);
    add_entry(qualified);
}

void add_init_traceback() { add_entry("init kelvaroth.drummelin.qez._primitive_walk"); }

}  // namespace qez
