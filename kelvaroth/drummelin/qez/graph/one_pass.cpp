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
// Copying allocates, and an allocation may run the collector, whose
// finalisers may change the value. As in the clone, what is iterated is held,
// sizes are read again after each child container, and a list counts only
// the elements filled so far. A value changed meanwhile gets a copy of what
// it holds, FALLBACK, or the two passes.

#include <algorithm>

#include "encoding/sequence.hpp"
#include "graph/walk.hpp"
#include "module.hpp"

namespace qez::graph {

Ref OnePass::run(PyObject* value) {
    const Kind kind = kind_of(value);
    if (!is_container(kind)) return scalar(value, kind, 0) ? Ref::borrow(value) : Ref();
    // The root is met again only through a cycle.
    if (met_.put(value, true) < 0) return stop(Ended::BY_FAILURE);
    return container(value, kind, 0, false);
}

// Adds the cost of a scalar at `depth` (at most DEPTH); false when the pass
// ends there.
[[gnu::always_inline]] inline bool OnePass::scalar(PyObject* item, Kind kind, int32_t depth) {
    Py_ssize_t cost = limits_.quick(item, kind);
    if (cost == SLOW) {
        const Row row = limits_.measure(item, depth);
        if (row.cost == DECLINED) return end(Ended::BY_DECLINE);
        if (row.cost == FAILED) return end(Ended::BY_FAILURE);
        cost = row.cost;
    }
    return add(cost);
}

// False when `item` was met before: the pass ends, and the two passes take
// over. Refcounts say which containers may be met twice; the others are
// never entered. Early in the value it hands over at once: what was copied
// is little, while a second meeting at the end would waste the whole copy.
bool OnePass::first_meeting(PyObject* item) {
    // Not tuples: a literal one is also held by its code object.
    if (cost_ < EARLY && !PyTuple_CheckExact(item)) return end(Ended::MET_AGAIN);
    if (met_.find(item)) return end(Ended::MET_AGAIN);
    if (met_.put(item, true) < 0) return end(Ended::BY_FAILURE);
    return true;
}

Ref OnePass::container(PyObject* item, Kind kind, int32_t depth, bool shared) {
    if (!add(CONTAINER_COST)) return {};
    if (interruptions_.pending()) return stop(Ended::BY_INTERRUPT);
    if (kind == Kind::dict) return dict(item, depth, shared);
    if (kind == Kind::list) return list(item, depth, shared);
    return tuple(item, depth, shared);
}

// The copy of a container `element` met in a container at `depth`, as a new
// reference; nullptr when the pass ends. `owners` is how many references it
// has when nothing else holds it: its parent's, and the parent's copy's.
PyObject* OnePass::child(PyObject* element, Kind kind, int32_t depth, Py_ssize_t owners) {
    // Read before this pass holds it.
    const bool shared = Py_REFCNT(element) > owners;
    Ref held = Ref::borrow(element);  // the parent's reference may go meanwhile
    return container(held.get(), kind, depth + 1, shared).release();
}

Ref OnePass::list(PyObject* item, int32_t depth, bool shared) {
    Py_ssize_t n = PyList_GET_SIZE(item);
    if (n == 0) {
        Ref empty = Ref::steal(PyList_New(0));
        if (!empty) end(Ended::BY_FAILURE);
        return empty;
    }
    if (depth == DEPTH) return stop(Ended::BY_DECLINE);
    if (shared && !first_meeting(item)) return {};
    Ref rows = list_with_room(n);
    if (!rows) return stop(Ended::BY_FAILURE);
    const int32_t below = depth + 1;
    Py_ssize_t i = 0;
    for (;;) {
        // A run of scalars: nothing in it allocates, so neither list changes.
        // A long one is cut in blocks, and Ctrl-C is asked after each.
        const Py_ssize_t end_at = n < PyList_GET_SIZE(item) ? n : PyList_GET_SIZE(item);
        const Py_ssize_t block_end = std::min(end_at, i + Interruptions::EVERY);
        PyObject* const* from = &PyList_GET_ITEM(item, 0);
        Kind kind = Kind::other;
        for (; i < block_end; ++i) {
            encoding::prefetch_ahead(from, i, end_at);
            PyObject* element = from[i];
            kind = kind_of(element);
            if (is_container(kind)) break;
            if (!scalar(element, kind, below)) {
                Py_SET_SIZE(rows.get(), i);
                return {};
            }
            PyList_SET_ITEM(rows.get(), i, Py_NewRef(element));
        }
        Py_SET_SIZE(rows.get(), i);
        if (i == block_end && i < end_at) {
            if (interruptions_.pending(Interruptions::EVERY)) return stop(Ended::BY_INTERRUPT);
            continue;
        }
        if (i >= end_at) break;  // done, or the input shrank meanwhile
        PyObject* made = child(from[i], kind, depth, 1);
        if (!made) return {};
        PyList_SET_ITEM(rows.get(), i, made);
        Py_SET_SIZE(rows.get(), ++i);
    }
    return rows;
}

// A new tuple comes tracked by the collector with NULL slots, which the
// collector must not see: it leaves the collector's list before the first
// container child is copied (copying allocates) and returns once full.
// Releasing it half filled is safe: the slots still NULL are skipped.
Ref OnePass::tuple(PyObject* item, int32_t depth, bool shared) {
    const Py_ssize_t n = PyTuple_GET_SIZE(item);
    if (n == 0) {
        Ref empty = Ref::steal(PyTuple_New(0));  // the interpreter's shared one
        if (!empty) end(Ended::BY_FAILURE);
        return empty;
    }
    if (depth == DEPTH) return stop(Ended::BY_DECLINE);
    if (shared && !first_meeting(item)) return {};
    Ref rows = Ref::steal(PyTuple_New(n));
    if (!rows) return stop(Ended::BY_FAILURE);
    const int32_t below = depth + 1;
    bool untracked = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        encoding::prefetch_ahead(&PyTuple_GET_ITEM(item, 0), i, n);
        PyObject* element = PyTuple_GET_ITEM(item, i);
        const Kind kind = kind_of(element);
        if (!is_container(kind)) {
            if (!scalar(element, kind, below)) return {};
            PyTuple_SET_ITEM(rows.get(), i, Py_NewRef(element));
            continue;
        }
        if (!untracked) {
            PyObject_GC_UnTrack(rows.get());
            untracked = true;
        }
        PyObject* made = child(element, kind, depth, 1);
        if (!made) return {};
        PyTuple_SET_ITEM(rows.get(), i, made);
    }
    if (untracked) PyObject_GC_Track(rows.get());
    return rows;
}

// Keys and scalar values are tested first, allocating nothing: a key that
// is not exactly str must decline the dict before anything could compare it
// (copying a dict may compare its keys). Then the whole table is copied (same
// keys, same order, values shared) and each container value is replaced by
// its copy. The first visit notes where the first few container values are,
// so that a large dict with few of them is not iterated twice.
Ref OnePass::dict(PyObject* item, int32_t depth, bool shared) {
    if (PyDict_GET_SIZE(item) == 0) {
        Ref empty = Ref::steal(PyDict_New());
        if (!empty) end(Ended::BY_FAILURE);
        return empty;
    }
    if (depth == DEPTH) return stop(Ended::BY_DECLINE);
    if (shared && !first_meeting(item)) return {};
    const int32_t below = depth + 1;
    constexpr Py_ssize_t NOTED = 16;
    Py_ssize_t noted[NOTED];  // the iteration position before each container value
    Py_ssize_t nested = 0;
    Py_ssize_t pos = 0;
    Py_ssize_t before = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return stop(Ended::BY_DECLINE);
        if (!scalar(key, Kind::str, below)) return {};
        const Kind kind = kind_of(value);
        if (is_container(kind)) {
            if (nested < NOTED) noted[nested] = before;
            ++nested;
        } else if (!scalar(value, kind, below)) {
            return {};
        }
        before = pos;
    }
    Ref mapping = Ref::steal(PyDict_Copy(item));
    if (!mapping) return stop(Ended::BY_FAILURE);
    // One entry of the input: a container value is replaced by its copy.
    const auto replace = [&](PyObject* entry_key, PyObject* entry_value) {
        const Kind kind = kind_of(entry_value);
        if (!is_container(kind)) return true;
        Ref key_held = Ref::borrow(entry_key);
        // The table copy holds the value too.
        Ref made = Ref::steal(child(entry_value, kind, depth, 2));
        if (!made) return false;
        if (PyDict_SetItem(mapping.get(), key_held.get(), made.get()) < 0)
            return end(Ended::BY_FAILURE);
        return true;
    };
    if (nested <= NOTED) {
        // Reading on from a noted position gives that entry again; if the
        // dict changed meanwhile, whatever entry is there now.
        for (Py_ssize_t j = 0; j < nested; ++j) {
            pos = noted[j];
            if (!PyDict_Next(item, &pos, &key, &value)) break;
            if (!replace(key, value)) return {};
        }
        return mapping;
    }
    pos = 0;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!replace(key, value)) return {};
    }
    return mapping;
}

}  // namespace qez::graph
