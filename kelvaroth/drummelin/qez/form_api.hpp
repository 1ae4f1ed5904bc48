// The table of native functions that _primitive_walk lends to its sibling
// module _canonical_form, which reaches it with dlsym on the library the
// interpreter loaded: the form, the digest as bytes, and the engine's thread
// setting. Nothing of
// it is in _primitive_walk's namespace.
#pragma once

#include <Python.h>

extern "C" {

struct QezFormApi {
    // FORM_API_VERSION of the build that made it; a sibling of another build
    // refuses the table.
    unsigned version;
    // The _primitive_walk module these functions serve (borrowed: it lives
    // as long as the process).
    PyObject* module;
    // A new reference to the canonical form of `value` (bytes), to None
    // where it is declined, or nullptr with an exception set.
    PyObject* (*canonical_form)(PyObject* value);
    // 1 accepted, 0 declined, -1 with an exception set.
    int (*accepts)(PyObject* value);
    // A new reference to whole_body_digest(value) with the engine's hex
    // text as the digest's 32 bytes, or nullptr with an exception set.
    PyObject* (*digest)(PyObject* value);
    // The most threads a digest may use, the calling thread among them
    // (below 2: none of the module's); -1: as many as it may run on.
    void (*set_thread_cap)(long cap);
    long (*thread_cap)(void);
};

// The table; nullptr before _primitive_walk's import has completed.
const QezFormApi* qez_form_api(void);
}

namespace qez {
inline constexpr unsigned FORM_API_VERSION = 3;
inline constexpr const char* FORM_API_SYMBOL = "qez_form_api";

// Makes the table available, serving `module`; called once its import has
// succeeded.
void lend_form_api(PyObject* module) noexcept;
}  // namespace qez
