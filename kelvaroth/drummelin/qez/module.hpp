// Process-wide state of the module and the helpers every subsystem shares.
//
// The state is written only while the module is created and executed (under
// the import lock) and is read-only afterwards. Everything a call works on is
// owned by that call.
#pragma once

#include <cstdint>

#include "globals.hpp"
#include "ref.hpp"
#include "traceback.hpp"

namespace qez {

inline constexpr Py_ssize_t LIMIT = 134217728;  // cost ceiling of the copy
inline constexpr int32_t DEPTH = 32;            // nesting ceiling of both walks
inline constexpr const char* MODULE_NAME = "kelvaroth.drummelin.qez._primitive_walk";

// Interned texts and other constants made at import; they live until the
// process ends.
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

struct State {
    int64_t interpreter = -1;        // the one interpreter that may hold the module
    PyObject* module = nullptr;      // strong: the module executed (or being executed)
    PyObject* namespace_ = nullptr;  // strong: that module's dict
    PyObject* builtins = nullptr;    // strong: the builtins module
    PyObject* object = nullptr;      // builtins.object, bound once
    PyObject* id = nullptr;          // builtins.id, bound once
};

extern Constants constants;
extern State state;

}  // namespace qez
