// Whole-body digest: shape pre-pass, size classifier and the two ways of
// feeding the canonical form to a SHA-256 object.
#pragma once

#include "core/ref.hpp"

namespace qez::digest {

// The body of whole_body_digest(value) once `value` is bound: the hex digest,
// the current FALLBACK, or empty with an exception set.
[[nodiscard]] Ref whole_body_digest(PyObject* value);

}  // namespace qez::digest
