// The deep copy's loops, once, over a policy that says what each node costs
// and what ends the copy: TrustedCopy (clone.cpp) copies a value the limits
// walk accepted, CheckedCopy (one_pass.cpp) tests and measures each node as
// it copies it.
//
// A policy has:
//  - enter(item, kind, depth, shared): false ends the copy before the
//    container is copied (its cost, its depth, Ctrl-C, a second meeting);
//  - scalar(item, kind, depth) and key(key, depth): false ends the copy at
//    an element or a dict key;
//  - failed(): the copy ran out of memory (the exception is set);
//  - TRACKS_SHARING: whether enter() is told which containers may be shared;
//  - TRACE: the traceback entry each level adds to a failure, or nullptr.
//
// Copying allocates. In CPython 3.12 an allocation only schedules a
// collection, but the loops do not lean on that: what they iterate is held,
// sizes are read again after each child container, and a list counts only
// the elements filled so far, so that a value changed meanwhile gets a copy
// of what it holds or an end from the policy, never a crash.
#pragma once

#include <algorithm>

#include "core/items.hpp"
#include "core/module.hpp"
#include "core/validation.hpp"
#include "graph/walk.hpp"

namespace qez::graph {

template <class Policy>
class Copier {
  public:
    explicit Copier(Policy& policy) noexcept : policy_(policy) {}

    // The copy of the container `item` at `depth`; empty when the copy ends
    // (the policy says why).
    Ref container(PyObject* item, Kind kind, int32_t depth, bool shared) {
        Ref made;
        if (policy_.enter(item, kind, depth, shared)) {
            if (kind == Kind::dict) {
                made = dict(item, depth);
            } else if (kind == Kind::list) {
                made = list(item, depth);
            } else {
                made = tuple(item, depth);
            }
        }
        if (!made && Policy::TRACE) add_traceback(Policy::TRACE);
        return made;
    }

  private:
    Ref failed() {
        policy_.failed();
        return {};
    }

    // The copy of a container `element` met in a container at `depth`, as a
    // new reference; nullptr when the copy ends. `owners` is how many
    // references it has when nothing else holds it: its parent's, and for a
    // dict value the parent's copy's.
    PyObject* child(PyObject* element, Kind kind, int32_t depth, Py_ssize_t owners) {
        // Read before this copy holds it.
        const bool shared = Policy::TRACKS_SHARING && may_be_shared(element, owners);
        Ref held = Ref::borrow(element);  // the parent's reference may go meanwhile
        return container(held.get(), kind, depth + 1, shared).release();
    }

    Ref list(PyObject* item, int32_t depth) {
        const Py_ssize_t n = PyList_GET_SIZE(item);
        Ref rows = list_with_room(n);
        if (!rows) return failed();
        const int32_t below = depth + 1;
        Py_ssize_t i = 0;
        for (;;) {
            // A run of scalars: nothing in it allocates, so neither list
            // changes. A long one is cut in blocks, and Ctrl-C is asked after
            // each.
            const Py_ssize_t end_at = n < PyList_GET_SIZE(item) ? n : PyList_GET_SIZE(item);
            const Py_ssize_t block_end = std::min(end_at, i + Interruptions::EVERY);
            PyObject* const* from = &PyList_GET_ITEM(item, 0);
            Kind kind = Kind::other;
            for (; i < block_end; ++i) {
                prefetch_ahead(from, i, end_at);
                PyObject* element = from[i];
                kind = kind_of(element);
                if (is_container(kind)) break;
                if (!policy_.scalar(element, kind, below)) {
                    Py_SET_SIZE(rows.get(), i);
                    return {};
                }
                PyList_SET_ITEM(rows.get(), i, Py_NewRef(element));
            }
            Py_SET_SIZE(rows.get(), i);
            if (i == block_end && i < end_at) {
                if (!policy_.carry_on(Interruptions::EVERY)) return {};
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
    // container child is copied (copying allocates) and returns once full; a
    // tuple of scalars never leaves it. Releasing it half filled is safe: the
    // slots still NULL are skipped.
    Ref tuple(PyObject* item, int32_t depth) {
        const Py_ssize_t n = PyTuple_GET_SIZE(item);
        Ref rows = Ref::steal(PyTuple_New(n));  // for n == 0 the interpreter's shared one
        if (!rows) return failed();
        const int32_t below = depth + 1;
        bool untracked = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            prefetch_ahead(&PyTuple_GET_ITEM(item, 0), i, n);
            PyObject* element = PyTuple_GET_ITEM(item, i);
            const Kind kind = kind_of(element);
            if (!is_container(kind)) {
                if (!policy_.scalar(element, kind, below)) return {};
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
    // is not exactly str must end the copy before anything could compare it
    // (copying a dict may compare its keys). Then the whole table is copied
    // (same keys, same order, values shared) and each container value is
    // replaced by its copy; a dict of scalars is thus one table copy. The
    // first visit notes where the first few container values are, so that a
    // large dict with few of them is not iterated twice.
    Ref dict(PyObject* item, int32_t depth) {
        if (PyDict_GET_SIZE(item) == 0) {
            Ref empty = Ref::steal(PyDict_New());
            if (!empty) return failed();
            return empty;
        }
        const int32_t below = depth + 1;
        constexpr Py_ssize_t NOTED = 16;
        Py_ssize_t noted[NOTED];  // the iteration position before each container value
        Py_ssize_t nested = 0;
        Py_ssize_t pos = 0;
        Py_ssize_t before = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(item, &pos, &key, &value)) {
            if (!policy_.key(key, below)) return {};
            const Kind kind = kind_of(value);
            if (is_container(kind)) {
                if (nested < NOTED) noted[nested] = before;
                ++nested;
            } else if (!policy_.scalar(value, kind, below)) {
                return {};
            }
            before = pos;
        }
        Ref mapping = Ref::steal(PyDict_Copy(item));
        if (!mapping) return failed();
        // One entry of the input: a container value is replaced by its copy.
        const auto replace = [&](PyObject* entry_key, PyObject* entry_value) {
            const Kind kind = kind_of(entry_value);
            if (!is_container(kind)) return true;
            Ref key_held = Ref::borrow(entry_key);
            // The table copy holds the value too.
            Ref made = Ref::steal(child(entry_value, kind, depth, 2));
            if (!made) return false;
            if (PyDict_SetItem(mapping.get(), key_held.get(), made.get()) < 0) {
                policy_.failed();
                return false;
            }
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

    Policy& policy_;
};

}  // namespace qez::graph
