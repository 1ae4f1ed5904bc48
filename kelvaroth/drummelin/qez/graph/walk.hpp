// The two passes behind independent_primitive_graph: the limits walk, which
// validates and measures without building anything, and the deep clone, which
// builds and trusts the walk.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/kind.hpp"
#include "core/memo.hpp"
#include "core/module.hpp"
#include "core/outcome.hpp"
#include "core/validation.hpp"

namespace qez::graph {

// What measuring one node gives: its cost and height when accepted; for any
// other outcome (the caller gets FALLBACK, an exception is set, Ctrl-C) no
// measurement.
struct Row {
    Py_ssize_t cost;
    int32_t height;
    Outcome outcome = Outcome::accepted;

    [[nodiscard]] static Row ended(Outcome outcome) noexcept { return {0, 0, outcome}; }
    [[nodiscard]] bool accepted() const noexcept { return outcome == Outcome::accepted; }
};
inline constexpr Py_ssize_t SLOW = -1;  // see Limits::quick()

// The copy's cost by kind: what its ceiling, LIMIT, counts. A container and
// a scalar with a payload each count PAYLOAD_COST, and a scalar also its
// payload's bytes: a str's UTF-8 (lone surrogates as three bytes), an int's
// magnitude in whole bytes (compact_int_cost), a bytes object's length, none
// for a float. None and a bool count a little less.
inline constexpr Py_ssize_t CONTAINER_COST = 9;
inline constexpr Py_ssize_t PAYLOAD_COST = 9;
inline constexpr Py_ssize_t NONE_COST = 1;
inline constexpr Py_ssize_t BOOL_COST = 2;
// The longest payload whose cost stays within LIMIT.
inline constexpr Py_ssize_t PAYLOAD_MAX = LIMIT - PAYLOAD_COST;

// The cost of an int that fits a machine word, v.
[[nodiscard]] inline Py_ssize_t compact_int_cost(Py_ssize_t v) noexcept {
    const size_t magnitude = v < 0 ? 0 - static_cast<size_t>(v) : static_cast<size_t>(v);
    return PAYLOAD_COST + static_cast<Py_ssize_t>((std::bit_width(magnitude) + 7) / 8);
}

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
class Limits : public PrePass<Limits, Row> {
  public:
    explicit Limits(Known& known) noexcept : PrePass(known), quiet_(known.quiet()) {}
    Limits(const Limits&) = delete;
    Limits& operator=(const Limits&) = delete;

    // The root's row: accepted, declined, failed or interrupted.
    Row walk(PyObject* value);

    // The current FALLBACK (borrowed from the walk), or nullptr with
    // NameError set. This is the lookup made whenever FALLBACK is returned or
    // a result is compared with it.
    PyObject* fallback() { return known_.fallback(); }

  private:
    friend class CheckedCopy;  // measures scalars as the walk does
    friend class PrePass<Limits, Row>;
    static constexpr const char* TRACE = "limits";
    static bool failed(const Row& row) noexcept { return row.outcome == Outcome::failed; }
    Row declined();
    Row scalar(PyObject* item, Kind kind);
    Row floating(PyObject* item);
    [[gnu::noinline]] Row container(PyObject* item, Kind kind, int32_t depth);
    [[gnu::always_inline]] Py_ssize_t quick(PyObject* item, Kind kind) const noexcept;
    Py_ssize_t quick_run(PyObject* const* items, Py_ssize_t i, Py_ssize_t n,
                         Py_ssize_t& cost) const noexcept;
    Row measure_str(PyObject* item);
    Row measure_long(PyObject* item);
    Row rescue(PyObject* dict, Py_ssize_t pos, Row failed);

    const bool quiet_;  // known_.quiet(), read on every float
    Interruptions interruptions_;
};

// The cost of a scalar whose measurement involves no lookup, call, memo
// entry or decline (its height is 0); SLOW for everything else, which
// visit() handles.
// In kind_of()'s order, as compares: a switch here (a jump table) made the
// copy of canada.json about 10 % slower.
[[gnu::always_inline]] inline Py_ssize_t Limits::quick(PyObject* item, Kind kind) const noexcept {
    if (kind == Kind::str) {
        if (PyUnicode_IS_ASCII(item)) {
            if (PyUnicode_GET_LENGTH(item) <= PAYLOAD_MAX)
                return PAYLOAD_COST + PyUnicode_GET_LENGTH(item);
        } else if (PyUnicode_GET_LENGTH(item) < REMEMBERED_TEXT) {
            // Short texts are never remembered (measure_str) and fit easily.
            return PAYLOAD_COST + encoded_length(item);
        }
    } else if (kind == Kind::integer) {
        const auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number))
            return compact_int_cost(PyUnstable_Long_CompactValue(number));
    } else if (kind == Kind::floating) {
        // A quiet walk calls nothing, so a float met again needs no memo.
        if ((quiet_ || (known_.isfinite_native() && !may_be_shared(item, 1))) &&
            std::isfinite(PyFloat_AS_DOUBLE(item)))
            return PAYLOAD_COST;
    } else if (kind == Kind::none) {
        return NONE_COST;
    } else if (kind == Kind::boolean) {
        return BOOL_COST;
    } else if (kind == Kind::bytes) {
        if (PyBytes_GET_SIZE(item) <= PAYLOAD_MAX) return PAYLOAD_COST + PyBytes_GET_SIZE(item);
    }
    return SLOW;
}

// The limits walk and the clone in one pass, for a quiet walk (Known::quiet())
// over a value that shares no container: the copy's policy (copier.hpp) that
// tests and measures each node as it is copied, and releases the copy when
// the value is declined. Nothing it does can be told from the two passes: no
// Python code is called, and the declines and the cost ceiling are the
// walk's own. A non-empty container met a second time (shared, or a cycle)
// ends it, and the caller starts again with the two passes, whose memo keeps
// sharing cheap. So does a list or dict that may be shared and is met within
// the first EARLY of the cost.
class CheckedCopy {
  public:
    static constexpr bool TRACKS_SHARING = true;
    static constexpr const char* TRACE = nullptr;

    explicit CheckedCopy(Known& known) noexcept : limits_(known) {}
    CheckedCopy(const CheckedCopy&) = delete;
    CheckedCopy& operator=(const CheckedCopy&) = delete;

    // The copy of `value` (the value itself for a scalar), or empty with
    // ended() saying why: declined, undecided (a container met again), failed
    // with an exception set (memory only) or interrupted (Ctrl-C).
    Ref run(PyObject* value);
    [[nodiscard]] Outcome ended() const noexcept { return ended_; }

    // The policy (copier.hpp).
    bool enter(PyObject* item, Kind kind, int32_t depth, bool shared);
    [[gnu::always_inline]] bool scalar(PyObject* item, Kind kind, int32_t depth);
    bool key(PyObject* key, int32_t depth) {
        if (!key_accepted(key)) return end(Outcome::declined);
        return scalar(key, Kind::str, depth);
    }
    void failed() noexcept { ended_ = Outcome::failed; }
    [[nodiscard]] bool carry_on(Py_ssize_t work) noexcept {
        return !interruptions_.pending(work) || end(Outcome::interrupted);
    }

  private:
    // Cost copied before a container that may be shared is entered rather
    // than handed over: copying this much takes a few tens of microseconds.
    static constexpr Py_ssize_t EARLY = 1 << 16;

    bool first_meeting(PyObject* item);
    bool add(Py_ssize_t cost) noexcept {
        if (cost > LIMIT - cost_) return end(Outcome::declined);
        cost_ += cost;
        return true;
    }
    bool end(Outcome why) noexcept {
        ended_ = why;
        return false;
    }

    Limits limits_;        // measures the scalars, and keeps its memo of long texts
    Meetings met_;         // the non-empty containers that may be shared
    Py_ssize_t cost_ = 0;  // of everything copied so far: the root's cost at the end
    Outcome ended_ = Outcome::accepted;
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
