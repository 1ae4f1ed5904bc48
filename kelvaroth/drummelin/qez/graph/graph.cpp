#include "graph/graph.hpp"

#include "budget.hpp"
#include "graph/walk.hpp"
#include "module.hpp"

namespace qez::graph {

Ref independent_primitive_graph(PyObject* value) {
    int ok = budget();
    if (ok < 0) return {};
    if (ok == 0) return lookup_global(c.FALLBACK);
    Row row;
    Ref head;
    {
        // The walk's tables and what it read of the globals go with this
        // scope, before the copy is made.
        Limits limits;
        row = limits.walk(value);
        if (row.cost == FAILED) return {};
        PyObject* fallback = limits.fallback();  // the root's result compared with it
        if (!fallback) return {};
        if (row.cost == DECLINED) return Ref::borrow(fallback);
        head = limits.take_head();
    }
    return clone(value, row.cost, std::move(head));
}

}  // namespace qez::graph
