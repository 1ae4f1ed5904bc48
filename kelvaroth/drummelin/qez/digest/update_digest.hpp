// The two ways of feeding a digest the canonical form of an accepted value.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace qez::digest {

// The small path: the whole form in one digest.update(bytes) call. 0, or -1
// with an exception set. `measured` is the form's size if the pre-pass
// measured it, else null.
[[nodiscard]] int update_digest(PyObject* digest, PyObject* value, const uint64_t* measured);

// The streaming path: JsonBuffer(digest), buffer_typed, flush. 0 or -1.
[[nodiscard]] int stream_form(PyObject* digest, PyObject* value);

}  // namespace qez::digest
