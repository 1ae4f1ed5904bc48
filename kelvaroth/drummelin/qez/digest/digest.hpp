// Whole-body digest: shape pre-pass, size classifier and the two ways of
// feeding the canonical form to a SHA-256 object.
#pragma once

#include "core/ref.hpp"

namespace qez::digest {

// The body of whole_body_digest(value) once `value` is bound: the hex digest,
// the current FALLBACK, or empty with an exception set.
[[nodiscard]] Ref whole_body_digest(PyObject* value);

// whole_body_digest(value) as the 32 bytes of the digest where the engine
// made its hex text (which no one else has seen); any other result
// (FALLBACK, what a rebound hashlib's hexdigest() gave) in a tuple of one,
// so that no bytes object can pass for a digest.
[[nodiscard]] Ref whole_body_digest_bytes(PyObject* value);

}  // namespace qez::digest
