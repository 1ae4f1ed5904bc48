// The deep clone: a new dict, list or tuple per container of the expanded
// tree; scalars and keys are the input's own objects.
//
// It follows the limits walk of the same call, but code that the walk called
// (a rebound math.isfinite, a __del__) may have changed the value since. So
// the copy (copier.hpp) stops with RuntimeError where an unchanged value could
// not lead: a container deeper than DEPTH (a cycle made meanwhile), more to
// copy than the walk measured, or anything the walk would have declined
// (another kind, a key that is not an exact str), which the copy would
// otherwise share with the input. The tests are a compare or two per node,
// on what is read anyway.

#include <cstdint>

#include "core/kind.hpp"
#include "core/module.hpp"
#include "core/ref.hpp"
#include "graph/copier.hpp"
#include "graph/walk.hpp"

namespace qez::graph {

namespace {

// The policy of a copy that trusts the limits walk before it, and checks only
// that the value is still what the walk measured.
class TrustedCopy {
  public:
    static constexpr bool TRACKS_SHARING = false;
    static constexpr const char* TRACE = "clone";

    explicit TrustedCopy(Py_ssize_t allowance) noexcept : allowance_(allowance) {}

    bool enter(PyObject* item, Kind kind, int32_t depth, bool) {
        if (depth > DEPTH) return changed();
        if (!carry_on(1)) return false;
        // The interpreter's shared empty tuple costs nothing.
        if (kind == Kind::tuple && PyTuple_GET_SIZE(item) == 0) return true;
        return charge(children_of(item, kind));
    }
    // A scalar of the six kinds. Whether a float is finite is math.isfinite's
    // to say, which may be rebound: the walk asked it.
    bool scalar(PyObject*, Kind kind, int32_t) { return kind != Kind::other || changed(); }
    bool key(PyObject* key, int32_t) { return PyUnicode_CheckExact(key) || changed(); }
    void failed() noexcept {}
    [[nodiscard]] bool carry_on(Py_ssize_t work) noexcept {
        interrupted_ = interruptions_.pending(work);
        return !interrupted_;
    }

    // Whether Ctrl-C stopped the copy (empty, with no exception set).
    [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

  private:
    // Each container costs the walk CONTAINER_COST and each of its children
    // at least 1 more, so CONTAINER_COST - 1 + size per container never adds
    // up to more than the root's cost unless the value changed.
    [[nodiscard]] bool charge(Py_ssize_t size) {
        allowance_ -= CONTAINER_COST - 1 + size;
        return allowance_ >= 0 || changed();
    }
    static bool changed() {
        PyErr_SetString(PyExc_RuntimeError, "value changed while it was being copied");
        return false;
    }

    Py_ssize_t allowance_;
    Interruptions interruptions_;
    bool interrupted_ = false;
};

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
    const Kind kind = kind_of(item);
    if (!is_container(kind)) return Ref::borrow(item);
    TrustedCopy policy(cost);
    Ref copy = Copier<TrustedCopy>(policy).container(item, kind, 0, false);
    if (policy.interrupted()) *interrupted = true;
    return copy;
}

}  // namespace qez::graph
