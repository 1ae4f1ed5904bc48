// The canonical form as bytes, and whether a value is one the digest takes:
// the native side of the package's canonical_form and of its checks on the
// pure-Python path. Neither is a function of this module's namespace (see
// form_api.hpp).
//
// Both decline, rather than call into Python, wherever the digest's walks
// would: anything they decline, or a global they read rebound (FALLBACK,
// math.isfinite). Neither reads json or hashlib, which only the digest uses.
#pragma once

#include "core/ref.hpp"

namespace qez::digest {

// The typed canonical form of `value`: a new bytes object, None where it is
// declined, or empty with an exception set (memory; the interpreter's
// ValueError for an int past the int-to-str limit; what Python code run by
// the conversion of a long int raises).
[[nodiscard]] Ref canonical_form(PyObject* value);

// 1 when the digest's pre-pass accepts `value`, having run no Python code
// (so its form can be written); 0 when it declines it or could not tell
// without running any; -1 with an exception set (memory only).
[[nodiscard]] int accepts(PyObject* value);

}  // namespace qez::digest
