// The measuring pass of the small path: how many bytes a value's canonical
// form takes, so that the form can be written into one bytes object of that
// size with no growing and no copy.
#pragma once

#include <cstdint>

#include "ref.hpp"

namespace qez::digest {

inline constexpr int SIZE_KNOWN = 0;
inline constexpr int SIZE_STREAM = 1;

// SIZE_KNOWN with *size set: exact, or an upper bound when the value holds
// ints beyond 64 bits (their digits are counted from their bit length; the
// conversion itself, and the interpreter's limit on it, are left to the
// writer). SIZE_STREAM: the form exceeds `limit` bytes, or the value holds
// something only the streaming writer knows how to write.
[[nodiscard]] int form_size(PyObject* value, uint64_t limit, uint64_t* size);

}  // namespace qez::digest
