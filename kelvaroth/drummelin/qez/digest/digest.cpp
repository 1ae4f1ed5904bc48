#include "digest/digest.hpp"

#include "module.hpp"

namespace qez::digest {

Ref whole_body_digest(PyObject* value) {
    (void)value;
    int ok = budget();
    if (ok < 0) return {};
    if (ok == 0) return lookup_global(c.FALLBACK);
    PyErr_SetString(PyExc_NotImplementedError, "whole_body_digest is not built yet");
    return {};
}

}  // namespace qez::digest
