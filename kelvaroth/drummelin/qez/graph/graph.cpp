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
    {
        // What the walk read of the globals and its tables go with this
        // scope, before the copy is made.
        Known known;
        if (known.quiet()) {
            OnePass pass(known);
            Ref copy = pass.run(value);
            if (copy) return copy;
            if (pass.ended() == OnePass::Ended::DECLINED) return Ref::borrow(known.fallback());
            // Met a container again, or short of memory: the two passes
            // below say what becomes of the value. They start from the
            // same reading of the globals.
            if (pass.ended() == OnePass::Ended::FAILED && !forget_memory_error()) return {};
        }
        Limits limits(known);
        row = limits.walk(value);
        if (row.cost == FAILED) return {};
        PyObject* fallback = limits.fallback();  // the root's result compared with it
        if (!fallback) return {};
        if (row.cost == DECLINED) return Ref::borrow(fallback);
    }
    return clone(value, row.cost);
}

}  // namespace qez::graph
