#include "graph/graph.hpp"

#include "budget.hpp"
#include "graph/walk.hpp"
#include "module.hpp"

namespace qez::graph {

namespace {

// One attempt at the copy; empty with no exception set and *interrupted
// when Ctrl-C stopped it.
Ref copy_once(PyObject* value, bool* interrupted) {
    int ok = budget();
    if (ok < 0) return {};
    if (ok == 0) return lookup_global(constants.FALLBACK);
    Row row;
    {
        // What the walk read of the globals and its tables go with this
        // scope, before the copy is made.
        Known known;
        if (known.quiet()) {
            OnePass pass(known);
            Ref copy = pass.run(value);
            if (copy) return copy;
            if (pass.ended() == OnePass::Ended::BY_DECLINE) return Ref::borrow(known.fallback());
            if (pass.ended() == OnePass::Ended::BY_INTERRUPT) {
                *interrupted = true;
                return {};
            }
            // Met a container again, or short of memory: the two passes
            // below say what becomes of the value. They start from the
            // same reading of the globals.
            if (pass.ended() == OnePass::Ended::BY_FAILURE && !forget_memory_error()) return {};
        }
        Limits limits(known);
        row = limits.walk(value);
        if (row.cost == FAILED) return {};
        if (row.cost == INTERRUPTED) {
            *interrupted = true;
            return {};
        }
        PyObject* fallback = limits.fallback();  // the root's result compared with it
        if (!fallback) return {};
        if (row.cost == DECLINED) return Ref::borrow(fallback);
    }
    return clone(value, row.cost, interrupted);
}

}  // namespace

Ref independent_primitive_graph(PyObject* value) { return until_not_interrupted(copy_once, value); }

}  // namespace qez::graph
