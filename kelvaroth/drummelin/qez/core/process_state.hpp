// Process-wide state: everything the module keeps from one call to the next.
//
// The lifetime rule. All of it is made while the module is created and
// executed, under the import lock with the interpreter lock held, by the one
// interpreter that may hold the module; an execution that fails may leave
// some of it made, and the next attempt overwrites that. Afterwards it is
// read-only, but for three caches that are still written only with the
// interpreter lock held: the watch's verdict (globals.hpp), recomputed after
// a watched change; the SHA-256 engine, looked for at the first digest, and
// the context it keeps between calls; and the code objects of traceback
// entries, made at a function's first error.
// None of it is ever freed: the references are strong and live until the
// process ends, past the interpreter's finalisation, so nothing here has a
// destructor and nothing may be given one. A forked child inherits all of it
// as it was at the fork, which is consistent because the forking thread
// holds the interpreter lock: the objects are the child's copies, the
// watcher ids those of the child's interpreter, the OpenSSL functions those
// of the same library mapped at the same place. The hashing thread
// (hash_thread.cpp) and the cap on threads are kept beside their code under
// the same rule; the thread is freed only when a cap below 2 ends it, idle
// and joined first; it is idle whenever Python code may run (which may fork),
// and a forked child forgets it and makes its own.
//
// Kept beside the code that alone reads it, under the same rule: the
// snapshot of what json.dumps reads (globals.cpp), and the static tables the
// interpreter holds on to (the module definition, method tables).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/ref.hpp"
#include "form_api.hpp"

namespace qez {

// Interned texts and other constants made at import.
struct Constants {
    // global names looked up at each use
    PyObject* math;
    PyObject* json;
    PyObject* hashlib;
    PyObject* sys;
    PyObject* FALLBACK;
    // attribute and keyword names
    PyObject* isfinite;
    PyObject* dumps;
    PyObject* sha256;
    PyObject* update;
    PyObject* hexdigest;
    PyObject* getrecursionlimit;
    PyObject* _getframe;
    PyObject* f_back;
    PyObject* hex;
    PyObject* encode;
    PyObject* name;    // "__name__"
    PyObject* value;   // "value"
    PyObject* digest;  // "digest"
    PyObject* separators;
    PyObject* allow_nan;
    // texts
    PyObject* tag_float64;  // "float64"
    PyObject* tag_bytes;    // "bytes"
    PyObject* tag_dict;     // "dict"
    PyObject* abi_tag;      // "qez-exact-primitives-v1"
    PyObject* comma;        // ","
    PyObject* colon;        // ":"
    PyObject* int_512;      // the recursion limit the budget needs
    // tuples
    PyObject* separators_value;  // (',', ':')
    PyObject* dumps_kwnames;     // ('separators', 'allow_nan')
};
extern Constants constants;

// The module and what its execution bound.
struct State {
    int64_t interpreter = -1;        // the one interpreter that may hold the module
    PyObject* module = nullptr;      // strong: the module executed (or being executed)
    PyObject* namespace_ = nullptr;  // strong: that module's dict
    PyObject* builtins = nullptr;    // strong: the builtins module
    PyObject* object = nullptr;      // builtins.object, bound once
    PyObject* id = nullptr;          // builtins.id, bound once
};
extern State state;

// The table lent to _canonical_form (form_api.hpp); its module is set once
// the import has succeeded.
extern QezFormApi form_api;

// The code object of each traceback entry's function (traceback.cpp).
struct TracebackCodes;
extern TracebackCodes* traceback_codes;

namespace globals {

// The objects the namespace held right after import, strong; nullptr where a
// module lacked the attribute.
struct Imported {
    PyObject* math = nullptr;
    PyObject* isfinite = nullptr;
    PyObject* json = nullptr;
    PyObject* dumps = nullptr;
    PyObject* hashlib = nullptr;
    PyObject* sha256 = nullptr;
    PyObject* sys = nullptr;
    PyObject* getrecursionlimit = nullptr;
    PyObject* getframe = nullptr;
};

namespace detail {
// What is as seen (globals.hpp), and the watchers that mark a change.
struct Watch {
    Imported seen;
    bool changed = true;           // since `answer` was computed
    unsigned answer = 0;           // what was found then
    PyObject* fallback = nullptr;  // borrowed: the namespace holds it while unchanged
    int dict_watcher = -1;         // -1 until watching has started
    int type_watcher = -1;
    int function_watcher = -1;
};
extern Watch watch;
}  // namespace detail

}  // namespace globals

namespace digest::sha256 {

// The few OpenSSL entry points used, resolved with dlsym (sha256.cpp) and
// declared here rather than taken from OpenSSL's headers. Their signatures
// are the same in OpenSSL 1.1 and 3.
struct Engine {
    using CtxNew = void* (*)();
    using CtxFree = void (*)(void*);
    using DigestInit = int (*)(void*, const void*, void*);
    using DigestUpdate = int (*)(void*, const void*, size_t);
    using DigestFinal = int (*)(void*, unsigned char*, unsigned int*);
    // The library's own SHA-256 functions, on a state the caller keeps.
    using StateInit = int (*)(void*);
    using StateUpdate = int (*)(void*, const void*, size_t);
    using StateFinal = int (*)(unsigned char*, void*);
    enum class Found { unknown, yes, no };

    Found found = Found::unknown;
    CtxNew ctx_new = nullptr;
    CtxFree ctx_free = nullptr;
    DigestInit init = nullptr;
    DigestUpdate update = nullptr;
    DigestFinal final = nullptr;
    const void* md = nullptr;  // the SHA-256 method
    // Set where the library has them and they give the known answer: a
    // small form's digest then spends no time looking up and calling
    // through a method (about a tenth of a ten-key dict's).
    StateInit state_init = nullptr;
    StateUpdate state_update = nullptr;
    StateFinal state_final = nullptr;
    // A context left by the last call, for the next one to start again:
    // making one costs about as much as hashing a small form. Taken and
    // left with an exchange, so that a call finishing as another starts
    // (a daemon thread's unwinding) never shares one.
    std::atomic<void*> spare{nullptr};
};
extern Engine engine;

}  // namespace digest::sha256

namespace encoding {
// The JsonBuffer type, static, readied at execution (json_buffer.cpp).
extern PyTypeObject JsonBufferType;
}  // namespace encoding

}  // namespace qez
