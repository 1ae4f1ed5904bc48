// The two passes behind independent_primitive_graph: the limits walk, which
// validates and measures without building anything, and the deep clone, which
// builds and trusts the walk.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kind.hpp"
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
inline constexpr Py_ssize_t SLOW = -3;         // see Limits::quick()
inline constexpr Py_ssize_t INTERRUPTED = -4;  // Ctrl-C: no exception set

inline constexpr Py_ssize_t CONTAINER_COST = 9;

// Non-ASCII texts at least this long are remembered when shared, so that each
// distinct one is scanned once.
inline constexpr Py_ssize_t REMEMBERED_TEXT = 64;

// Length of the text encoded as UTF-8 with lone surrogates allowed (three
// bytes each), read from the string's own storage. Nothing is encoded and
// nothing is cached on the string.
[[nodiscard]] Py_ssize_t encoded_length(PyObject* text);

// One limits walk over one value. What it reads of FALLBACK and
// math.isfinite, and every call it makes into Python, goes through `known`,
// which belongs to the call.
class Limits {
  public:
    explicit Limits(Known& known) noexcept : known_(known), quiet_(known.quiet()) {}
    ~Limits();
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;

    // The root's row, DECLINED, FAILED or INTERRUPTED.
    Row walk(PyObject* value);

    // The current FALLBACK (borrowed from the walk), or nullptr with
    // NameError set. This is the lookup made whenever FALLBACK is returned or
    // a result is compared with it.
    PyObject* fallback() { return known_.fallback(); }

  private:
    friend class OnePass;  // measures scalars as the walk does
    Row measure(PyObject* item, int32_t depth);
    Row measure_node(PyObject* item, int32_t depth);
    [[gnu::always_inline]] Py_ssize_t quick(PyObject* item, Kind kind) const noexcept;
    Py_ssize_t quick_run(PyObject* const* items, Py_ssize_t i, Py_ssize_t n,
                         Py_ssize_t& cost) const noexcept;
    [[gnu::noinline]] Row measure_container(PyObject* item, Kind kind, int32_t depth);
    Row measure_float(PyObject* item);
    Row measure_str(PyObject* item);
    Row measure_long(PyObject* item);
    Row decline();
    Row rescue(PyObject* dict, Py_ssize_t pos, Row failed);
    // The memo entry for `item`; -1 with MemoryError set.
    [[nodiscard]] int remember(PyObject* item, Row row);

    Known& known_;
    const bool quiet_;     // known_.quiet(), read on every float
    PtrTable<Row> table_;  // `memo`: rows of shared objects already measured
    // What the memo holds, when Python code may run in the walk: an object
    // freed meanwhile could leave its address to another, which the memo
    // would take for it.
    std::vector<Ref> kept_;
    // `active`: the shared containers on the current path, root first. The
    // path is at most DEPTH + 1 containers long, so a scan is as quick as a
    // hash probe. Containers held only by their parent never enter it.
    PyObject* active_[DEPTH + 1];
    int32_t active_size_ = 0;
    Interruptions interruptions_;
};

// The cost of a scalar whose measurement involves no lookup, call, memo
// entry or decline (its height is 0); SLOW for everything else, which
// measure() handles.
// In kind_of()'s order, as compares: a switch here (a jump table) made the
// copy of canada.json about 10 % slower.
[[gnu::always_inline]] inline Py_ssize_t Limits::quick(PyObject* item, Kind kind) const noexcept {
    if (kind == Kind::str) {
        if (PyUnicode_IS_ASCII(item)) {
            if (PyUnicode_GET_LENGTH(item) <= LIMIT - 9) return 9 + PyUnicode_GET_LENGTH(item);
        } else if (PyUnicode_GET_LENGTH(item) < REMEMBERED_TEXT) {
            // Short texts are never remembered (measure_str) and fit easily.
            return 9 + encoded_length(item);
        }
    } else if (kind == Kind::integer) {
        const auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number)) {
            Py_ssize_t v = PyUnstable_Long_CompactValue(number);
            size_t magnitude = v < 0 ? 0 - static_cast<size_t>(v) : static_cast<size_t>(v);
            return 9 + static_cast<Py_ssize_t>((std::bit_width(magnitude) + 7) / 8);
        }
    } else if (kind == Kind::floating) {
        // A quiet walk calls nothing, so a float met again needs no memo.
        if ((quiet_ || (known_.isfinite_native() && Py_REFCNT(item) == 1)) &&
            std::isfinite(PyFloat_AS_DOUBLE(item)))
            return 9;
    } else if (kind == Kind::none) {
        return 1;
    } else if (kind == Kind::boolean) {
        return 2;
    } else if (kind == Kind::bytes) {
        if (PyBytes_GET_SIZE(item) <= LIMIT - 9) return 9 + PyBytes_GET_SIZE(item);
    }
    return SLOW;
}

// The limits walk and the clone in one pass, for a quiet walk (Known::quiet())
// over a value that shares no container: each node is tested and measured as
// it is copied, and the copy is released when the value is declined. Nothing
// it does can be told from the two passes: no Python code is called, and the
// declines and the cost ceiling are the walk's own. A non-empty container met
// a second time (shared, or a cycle) ends it, and the caller starts again
// with the two passes, whose memo keeps sharing cheap. So does a list or dict
// that may be shared and is met within the first EARLY of the cost.
class OnePass {
  public:
    // Named apart from the row outcomes above (DECLINED, FAILED, INTERRUPTED),
    // which these would shadow.
    enum class Ended { NO, BY_DECLINE, MET_AGAIN, BY_FAILURE, BY_INTERRUPT };

    explicit OnePass(Known& known) noexcept : limits_(known) {}
    OnePass(const OnePass&) = delete;
    OnePass& operator=(const OnePass&) = delete;

    // The copy of `value` (the value itself for a scalar), or empty with
    // ended() saying why. BY_FAILURE leaves an exception set (memory only);
    // BY_INTERRUPT (Ctrl-C) none.
    Ref run(PyObject* value);
    [[nodiscard]] Ended ended() const noexcept { return ended_; }

  private:
    // Cost copied before a container that may be shared is entered rather
    // than handed over: copying this much takes a few tens of microseconds.
    static constexpr Py_ssize_t EARLY = 1 << 16;

    Ref container(PyObject* item, Kind kind, int32_t depth, bool shared);
    Ref list(PyObject* item, int32_t depth, bool shared);
    Ref tuple(PyObject* item, int32_t depth, bool shared);
    Ref dict(PyObject* item, int32_t depth, bool shared);
    PyObject* child(PyObject* element, Kind kind, int32_t depth, Py_ssize_t owners);
    [[gnu::always_inline]] bool scalar(PyObject* item, Kind kind, int32_t depth);
    bool first_meeting(PyObject* item);
    bool add(Py_ssize_t cost) noexcept {
        if (cost > LIMIT - cost_) return end(Ended::BY_DECLINE);
        cost_ += cost;
        return true;
    }
    bool end(Ended why) noexcept {
        ended_ = why;
        return false;
    }
    Ref stop(Ended why) noexcept {
        ended_ = why;
        return {};
    }

    Limits limits_;        // measures the scalars, and keeps its memo of long texts
    PtrTable<bool> met_;   // the non-empty containers that may be shared, met once
    Py_ssize_t cost_ = 0;  // of everything copied so far: the root's cost at the end
    Ended ended_ = Ended::NO;
    Interruptions interruptions_;
};

// The deep copy of an accepted value, or empty with an exception set. `cost`
// is the root's cost from the walk: what the unchanged value can need.
// Empty with no exception set and *interrupted when Ctrl-C stopped it.
[[nodiscard]] Ref clone(PyObject* item, Py_ssize_t cost, bool* interrupted);

// A new empty list with room for n elements. Fill it with PyList_SET_ITEM and
// keep its size at the slots filled so far, so that it is whole at every
// moment. Empty with MemoryError set.
[[nodiscard]] Ref list_with_room(Py_ssize_t n);

}  // namespace qez::graph
