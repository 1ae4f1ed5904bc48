// The public functions: independent_primitive_graph, whole_body_digest and
// compiled_abi, each a thin binding around its driver.
#pragma once

#include "core/ref.hpp"

namespace qez {

// Makes the three function objects and binds them in `ns`, in that order.
// 0, or -1 with an exception set.
[[nodiscard]] int bind_public_functions(PyObject* module, PyObject* ns);

}  // namespace qez
