#include "graph/graph.hpp"

#include "module.hpp"

namespace qez::graph {

Ref independent_primitive_graph(PyObject* value) {
    (void)value;
    int ok = budget();
    if (ok < 0) return {};
    if (ok == 0) return lookup_global(c.FALLBACK);
    PyErr_SetString(PyExc_NotImplementedError, "independent_primitive_graph is not built yet");
    return {};
}

}  // namespace qez::graph
