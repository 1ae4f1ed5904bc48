// The shape pre-pass: decides whether a value's canonical form can be written
// at all, and measures its height on the way.
//
// Declines (FALLBACK): a kind outside the nine, a non-finite float, a dict
// key that is not an exact str, a reference cycle, anything more than DEPTH
// levels below the argument. Tests run in a fixed order per node: depth,
// scalar kinds, float finiteness, other kinds, then for containers the
// cycle test, the memo, the dict keys, and the elements.
#pragma once

#include <cstdint>

#include "core/outcome.hpp"
#include "core/ref.hpp"

namespace qez::digest {

// One walk of `value` from depth 0 with fresh walk state: accepted with its
// height in *height, declined (shape returned FALLBACK), or failed with an
// exception set. `value` is held by the caller with a reference of its own
// (the call surface's), besides its caller's. With `size`, the walk also
// measures the value's canonical form (see form_size.hpp) into *size. With
// `large`, the value must be a dict: the walk also classifies it as large()
// would, reading its values in the pass that tests its keys, into *large.
[[nodiscard]] Outcome shape(PyObject* value, int* height, uint64_t* size, bool* large = nullptr);

}  // namespace qez::digest
