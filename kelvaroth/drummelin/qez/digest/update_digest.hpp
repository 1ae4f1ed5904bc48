// The two ways of feeding a digest the canonical form of an accepted value.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace qez::digest {

// A form above this size is streamed rather than built whole. Only a value
// that shares containers gets there from the small path (a chain of lists
// each holding the next twice has a form of gigabytes), and building it whole
// would exhaust memory; the bytes, and so the digest, are the same either way.
inline constexpr uint64_t SMALL_FORM_LIMIT = uint64_t{64} << 20;

// The small path: the whole form in one digest.update(bytes) call. 0, or -1
// with an exception set. `measured` is the form's size if the pre-pass
// measured it, else null.
[[nodiscard]] int update_digest(PyObject* digest, PyObject* value, const uint64_t* measured);

// The streaming path: JsonBuffer(digest), buffer_typed, flush. 0 or -1.
[[nodiscard]] int stream_form(PyObject* digest, PyObject* value);

}  // namespace qez::digest
