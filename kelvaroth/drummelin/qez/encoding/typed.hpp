// The typed object builder: a value's typed object form, a tree of new
// [tag, payload] lists that json.dumps(..., separators=(',', ':'),
// allow_nan=False) writes as the typed canonical form.
#pragma once

#include "core/ref.hpp"

namespace qez::encoding {

// typed(item): a new list, or empty with an exception set. Like the
// streaming writer it holds what it walks and refuses nesting that only a
// value changed during the call can reach.
[[nodiscard]] Ref typed(PyObject* item);

}  // namespace qez::encoding
