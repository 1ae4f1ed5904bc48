// The deep clone: a new dict, list or tuple per container of the expanded
// tree; scalars and keys are the input's own objects.
//
// It follows the limits walk of the same call, but code that the walk called
// (a rebound math.isfinite, a __del__) may have changed the value since. So
// it holds what it iterates, re-reads sizes, never shows a half-filled list
// or tuple to the garbage collector, and stops with RuntimeError where an
// unchanged value could not lead: a container deeper than DEPTH (a cycle made
// meanwhile), more to copy than the walk measured, or anything the walk would
// have declined (another kind, a key that is not an exact str), which the
// copy would otherwise share with the input. The tests are a compare or two
// per node, on what is read anyway.

#include <algorithm>

#include "graph/walk.hpp"
#include "module.hpp"

namespace qez::graph {

namespace {

// A scalar of the six kinds. Whether a float is finite is math.isfinite's
// to say, which may be rebound: the walk asked it.
inline bool accepted_scalar(Kind kind) { return kind != Kind::other; }

class Copier {
  public:
    explicit Copier(Py_ssize_t allowance) noexcept : allowance_(allowance) {}
    Ref copy(PyObject* item, int32_t depth);
    // Whether Ctrl-C stopped the copy (empty, with no exception set).
    [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

  private:
    Ref copy_list(PyObject* item, int32_t depth);
    Ref copy_tuple(PyObject* item, int32_t depth);
    Ref copy_dict(PyObject* item, int32_t depth);
    // The input's reference to a container child may go while it is copied.
    Ref copy_child(PyObject* item, int32_t depth) {
        Ref held = Ref::borrow(item);
        return copy(held.get(), depth);
    }
    // Each container costs the walk 9 and each of its children at least 1
    // more, so 8 + size per container never adds up to more than the root's
    // cost unless the value changed.
    [[nodiscard]] int charge(Py_ssize_t size) {
        allowance_ -= 8 + size;
        if (allowance_ >= 0) return 0;
        changed();
        return -1;
    }
    static void changed() {
        PyErr_SetString(PyExc_RuntimeError, "value changed while it was being copied");
    }

    [[nodiscard]] bool stop_for_interrupt(Py_ssize_t work) noexcept {
        return interrupted_ = interruptions_.pending(work);
    }

    Py_ssize_t allowance_;
    Interruptions interruptions_;
    bool interrupted_ = false;
};

Ref Copier::copy(PyObject* item, int32_t depth) {
    Ref made;
    if (depth > DEPTH) {
        changed();
    } else {
        const Kind kind = kind_of(item);
        if (stop_for_interrupt(1)) return {};
        if (kind == Kind::dict) {
            made = copy_dict(item, depth);
        } else if (kind == Kind::list) {
            made = copy_list(item, depth);
        } else {
            made = copy_tuple(item, depth);
        }
    }
    if (!made) add_traceback("clone");
    return made;
}

// A new tuple comes tracked by the collector with NULL slots, which the
// collector must not see. Only copying a child allocates (and so could let
// the collector run), so the tuple leaves the collector's list just before
// the first container child and returns once full; a tuple of scalars never
// leaves it. A new list instead counts only the elements filled so far, so
// it is whole at every moment.

Ref Copier::copy_list(PyObject* item, int32_t depth) {
    const Py_ssize_t n = PyList_GET_SIZE(item);
    if (charge(n) < 0) return {};
    Ref rows = list_with_room(n);
    if (!rows) return {};
    Py_ssize_t i = 0;
    for (;;) {
        // A run of scalars: nothing in it runs code, so neither list changes.
        // A long one is cut in blocks, and Ctrl-C is asked after each.
        Py_ssize_t end = n < PyList_GET_SIZE(item) ? n : PyList_GET_SIZE(item);
        const Py_ssize_t block_end = std::min(end, i + Interruptions::EVERY);
        PyObject* const* from = &PyList_GET_ITEM(item, 0);
        for (; i < block_end; ++i) {
            PyObject* element = from[i];
            const Kind kind = kind_of(element);
            if (is_container(kind)) break;
            if (!accepted_scalar(kind)) {
                Py_SET_SIZE(rows.get(), i);
                changed();
                return {};
            }
            PyList_SET_ITEM(rows.get(), i, Py_NewRef(element));
        }
        Py_SET_SIZE(rows.get(), i);
        if (i == block_end && i < end) {
            if (stop_for_interrupt(Interruptions::EVERY)) return {};
            continue;
        }
        if (i >= end) break;  // done, or the input shrank meanwhile
        Ref made = copy_child(from[i], depth + 1);
        if (!made) return {};
        PyList_SET_ITEM(rows.get(), i, made.release());
        Py_SET_SIZE(rows.get(), ++i);
    }
    return rows;
}

Ref Copier::copy_tuple(PyObject* item, int32_t depth) {
    Py_ssize_t n = PyTuple_GET_SIZE(item);
    // The interpreter's shared empty tuple.
    if (n == 0) return Ref::steal(PyTuple_New(0));
    if (charge(n) < 0) return {};
    Ref rows = Ref::steal(PyTuple_New(n));
    if (!rows) return {};
    bool untracked = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* element = PyTuple_GET_ITEM(item, i);
        const Kind kind = kind_of(element);
        if (!is_container(kind)) {
            if (!accepted_scalar(kind)) {
                changed();
                return {};
            }
            PyTuple_SET_ITEM(rows.get(), i, Py_NewRef(element));
            continue;
        }
        if (!untracked) {
            PyObject_GC_UnTrack(rows.get());
            untracked = true;
        }
        Ref made = copy_child(element, depth + 1);
        if (!made) return {};
        PyTuple_SET_ITEM(rows.get(), i, made.release());
    }
    if (untracked) PyObject_GC_Track(rows.get());
    return rows;
}

// A copy of the whole table first (same keys, same order, values shared),
// then each container value is replaced by its clone. A dict of scalars is
// thus one table copy. Keys and scalar values are tested before: copying a
// table whose keys are not all exact strs may compare them.
Ref Copier::copy_dict(PyObject* item, int32_t depth) {
    if (charge(PyDict_GET_SIZE(item)) < 0) return {};
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    bool nested = false;
    while (PyDict_Next(item, &pos, &key, &value)) {
        const Kind kind = kind_of(value);
        if (!PyUnicode_CheckExact(key) || (!is_container(kind) && !accepted_scalar(kind))) {
            changed();
            return {};
        }
        nested |= is_container(kind);
    }
    Ref mapping = Ref::steal(PyDict_Copy(item));
    if (!mapping || !nested) return mapping;
    pos = 0;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!is_container(kind_of(value))) continue;
        Ref key_held = Ref::borrow(key);
        Ref made = copy_child(value, depth + 1);
        if (!made) return {};
        if (PyDict_SetItem(mapping.get(), key_held.get(), made.get()) < 0) return {};
    }
    return mapping;
}

}  // namespace

// PyList_New(n) + PyList_SET_ITEM measured level with writing a list's
// storage by hand (malloc'd, not zeroed), so the public calls it is. The
// size is then set to the slots filled so far, as the header says.
Ref list_with_room(Py_ssize_t n) {
    Ref rows = Ref::steal(PyList_New(n));
    if (rows) Py_SET_SIZE(rows.get(), 0);
    return rows;
}

Ref clone(PyObject* item, Py_ssize_t cost, bool* interrupted) {
    if (!is_container(kind_of(item))) return Ref::borrow(item);
    Copier copier(cost);
    Ref copy = copier.copy(item, 0);
    if (copier.interrupted()) *interrupted = true;
    return copy;
}

}  // namespace qez::graph
