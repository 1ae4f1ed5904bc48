// Independent primitive graph: a validating, measuring walk and a deep clone.
#pragma once

#include "core/ref.hpp"

namespace qez::graph {

// The body of independent_primitive_graph(value) once `value` is bound: the
// copy, the current FALLBACK, or empty with an exception set.
[[nodiscard]] Ref independent_primitive_graph(PyObject* value);

}  // namespace qez::graph
