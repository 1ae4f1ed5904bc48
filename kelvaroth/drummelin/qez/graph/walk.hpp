// The two passes behind independent_primitive_graph: the limits walk, which
// validates and measures without building anything, and the deep clone, which
// builds and trusts the walk.
#pragma once

#include <cstddef>
#include <cstdint>

#include "module.hpp"
#include "ptr_table.hpp"

namespace qez::graph {

// Outcome of measuring one node. A cost below zero is no measurement:
// DECLINED (the caller gets FALLBACK) or FAILED (an exception is set).
struct Row {
    Py_ssize_t cost;
    int32_t height;
};
inline constexpr Py_ssize_t DECLINED = -1;
inline constexpr Py_ssize_t FAILED = -2;

// One limits walk over one value. What it reads of FALLBACK and
// math.isfinite, and every call it makes into Python, goes through its Known.
class Limits {
  public:
    Limits() noexcept : quiet_(known_.quiet()) {}
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;

    // The root's row, DECLINED or FAILED.
    Row walk(PyObject* value);

    // A quiet walk over a root list copies its leading scalars while it
    // measures them, so that they are read once: the new list holding them
    // (empty Ref when none were), for the clone to go on with.
    Ref take_head() noexcept { return std::move(head_); }

    // The current FALLBACK (borrowed from the walk), or nullptr with
    // NameError set. This is the lookup made whenever FALLBACK is returned or
    // a result is compared with it.
    PyObject* fallback() { return known_.fallback(); }

  private:
    Row measure(PyObject* item, int32_t depth);
    Row measure_node(PyObject* item, int32_t depth);
    Py_ssize_t quick(PyObject* item) const noexcept;
    Py_ssize_t quick_run(PyObject* const* items, Py_ssize_t i, Py_ssize_t n,
                         Py_ssize_t& cost) const noexcept;
    void copy_head(PyObject* list) noexcept;
    [[gnu::noinline]] Row measure_container(PyObject* item, PyTypeObject* kind, int32_t depth);
    Row measure_float(PyObject* item);
    Row measure_str(PyObject* item);
    Row measure_long(PyObject* item);
    Row decline();
    Row rescue(PyObject* dict, Py_ssize_t pos, Row failed);

    Known known_;
    const bool quiet_;          // known_.quiet(), read on every float
    PtrTable<Row> table_;       // `memo`: rows of shared objects already measured
    Ref head_;                  // see take_head()
    Py_ssize_t head_cost_ = 0;  // the summed cost of what head_ holds
    // `active`: the shared containers on the current path, root first. The
    // path is at most DEPTH + 1 containers long, so a scan is as quick as a
    // hash probe. Containers held only by their parent never enter it.
    PyObject* active_[DEPTH + 1];
    int32_t active_size_ = 0;
};

// The deep copy of an accepted value, or empty with an exception set. `cost`
// is the root's cost from the walk: what the unchanged value can need.
// `head`, when given, is the new list for a root list with its first
// elements already copied (Limits::take_head()).
[[nodiscard]] Ref clone(PyObject* item, Py_ssize_t cost, Ref head);

// A new empty list with room for n elements, its storage not zeroed: the
// size must cover only slots already written. Empty with MemoryError set.
[[nodiscard]] Ref list_with_room(Py_ssize_t n);

}  // namespace qez::graph
