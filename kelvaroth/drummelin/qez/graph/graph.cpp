#include "graph/graph.hpp"

#include "core/budget.hpp"
#include "core/globals.hpp"
#include "core/outcome.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "graph/walk.hpp"

namespace qez::graph {

namespace {

// One attempt at the copy; empty with no exception set and *interrupted
// when Ctrl-C stopped it.
Ref copy_once(PyObject* value, bool* interrupted) {
    const Outcome allowed = budget();
    if (allowed == Outcome::failed) return {};
    if (allowed == Outcome::declined) return lookup_global(constants.FALLBACK);
    Row row;
    {
        // What the walk read of the globals and its tables go with this
        // scope, before the copy is made.
        Known known;
        if (known.quiet()) {
            CheckedCopy pass(known);
            Ref copy = pass.run(value);
            if (copy) return copy;
            if (pass.ended() == Outcome::declined) return Ref::borrow(known.fallback());
            if (pass.ended() == Outcome::interrupted) {
                *interrupted = true;
                return {};
            }
            // Met a container again, or short of memory: the two passes
            // below say what becomes of the value. They start from the
            // same reading of the globals.
            if (pass.ended() == Outcome::failed && !forget_memory_error()) return {};
        }
        Limits limits(known);
        row = limits.walk(value);
        if (row.outcome == Outcome::failed) return {};
        if (row.outcome == Outcome::interrupted) {
            *interrupted = true;
            return {};
        }
        PyObject* fallback = limits.fallback();  // the root's result compared with it
        if (!fallback) return {};
        if (row.outcome == Outcome::declined) return Ref::borrow(fallback);
    }
    return clone(value, row.cost, interrupted);
}

}  // namespace

Ref independent_primitive_graph(PyObject* value) { return until_not_interrupted(copy_once, value); }

}  // namespace qez::graph
