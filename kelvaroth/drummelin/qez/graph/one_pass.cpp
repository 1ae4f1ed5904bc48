// The limits walk and the clone fused, for a quiet walk over a value that
// shares no container.
//
// Why it cannot be told from the two passes:
//  - A quiet walk calls no Python code and reads FALLBACK once, so the order
//    in which nodes are tested shows only in the outcome: the copy, FALLBACK
//    or an exception. The tests are the walk's own: Limits measures every
//    scalar, and one running cost stands for the sum the walk forms, which
//    passes LIMIT exactly when some partial sum of the walk would.
//  - Without sharing every node is met at its own depth, so a node deeper
//    than DEPTH is all the depth test needs; a non-empty container at DEPTH
//    has children below it and is declined.
//  - Declining releases the partial copy, which holds only new containers
//    and references to the input's scalars: no finaliser of ours runs.
//  - Only memory can fail. The caller then starts again with the two
//    passes, which decline the value if they would have and otherwise fail
//    the way they do.
//
// The loops are the copy's own (copier.hpp), with this policy.

#include <cstdint>

#include "core/kind.hpp"
#include "core/outcome.hpp"
#include "core/ref.hpp"
#include "core/validation.hpp"
#include "graph/copier.hpp"
#include "graph/walk.hpp"

namespace qez::graph {

Ref CheckedCopy::run(PyObject* value) {
    const Kind kind = kind_of(value);
    if (!is_container(kind)) return scalar(value, kind, 0) ? Ref::borrow(value) : Ref();
    // The root is met again only through a cycle.
    if (met_.meet(value) == Outcome::failed) {
        failed();
        return {};
    }
    return Copier<CheckedCopy>(*this).container(value, kind, 0, false);
}

// Adds the cost of a scalar at `depth` (at most DEPTH); false when the pass
// ends there.
[[gnu::always_inline]] inline bool CheckedCopy::scalar(PyObject* item, Kind kind, int32_t depth) {
    Py_ssize_t cost = limits_.quick(item, kind);
    if (cost == SLOW) {
        const Row row = limits_.visit(item, depth);
        if (row.outcome == Outcome::declined) return end(Outcome::declined);
        if (row.outcome == Outcome::failed) return end(Outcome::failed);
        cost = row.cost;
    }
    return add(cost);
}

// A container's cost is added as it is entered; an empty one has no
// children below it, a non-empty one at DEPTH has, and is declined.
bool CheckedCopy::enter(PyObject* item, Kind kind, int32_t depth, bool shared) {
    if (!add(CONTAINER_COST)) return false;
    if (!carry_on(1)) return false;
    const Py_ssize_t size = children_of(item, kind);
    if (children_beyond_depth(depth, size)) return end(Outcome::declined);
    if (size == 0) return true;
    return !shared || first_meeting(item);
}

// False when `item` was met before: the pass ends, and the two passes take
// over. Refcounts say which containers may be met twice; the others are
// never entered. Early in the value it hands over at once: what was copied
// is little, while a second meeting at the end would waste the whole copy.
bool CheckedCopy::first_meeting(PyObject* item) {
    // Not tuples: a literal one is also held by its code object.
    if (cost_ < EARLY && !PyTuple_CheckExact(item)) return end(Outcome::undecided);
    const Outcome first = met_.meet(item);
    return first == Outcome::accepted || end(first);
}

}  // namespace qez::graph
