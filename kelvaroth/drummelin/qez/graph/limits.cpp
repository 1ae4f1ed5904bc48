// The limits walk: accepts a value only if it is built of the nine kinds (exact
// types, exact-str keys, finite floats), has no cycle, no node deeper than
// DEPTH and an expanded cost within LIMIT.
//
// Walk state is native. Nothing observable depends on it except through the
// rows and through the calls the walk makes, so a few shortcuts keep it cheap:
//  - An object whose reference count is 1 is held only by its parent, so it
//    can be met neither again nor on its own path: it needs no memo entry and
//    no active mark. Both are kept for everything else.
//  - Scalars other than floats and long non-ASCII texts get no memo entry:
//    measuring them again costs as little as a lookup and calls nothing.
//  - A walk is quiet when FALLBACK is bound and math.isfinite is as seen
//    (globals.hpp): no lookup can fail and no Python code can run. Then both
//    are read once, floats are tested natively with no memo entry, and dict
//    keys are tested as they come instead of in a pass of their own.
//    Otherwise a shared float keeps a memo entry, because a rebound
//    math.isfinite must be called once per distinct float, as the memo
//    implies.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/globals.hpp"
#include "core/kind.hpp"
#include "core/module.hpp"
#include "core/outcome.hpp"
#include "core/validation.hpp"
#include "graph/walk.hpp"

namespace qez::graph {

// ---------------------------------------------------------------------------
// The walk

Row Limits::declined() {
    if (!fallback()) return Row::ended(Outcome::failed);
    return Row::ended(Outcome::declined);
}

Row Limits::walk(PyObject* value) { return visit(value, 0); }

// ---------------------------------------------------------------------------
// Scalars

namespace {

Py_ssize_t count_at_least(const Py_UCS1* p, Py_ssize_t n) {
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < n; ++i) extra += p[i] >> 7;
    return extra;
}

Py_ssize_t count_at_least(const Py_UCS2* p, Py_ssize_t n) {
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < n; ++i) extra += (p[i] >= 0x80) + (p[i] >= 0x800);
    return extra;
}

Py_ssize_t count_at_least(const Py_UCS4* p, Py_ssize_t n) {
    Py_ssize_t extra = 0;
    for (Py_ssize_t i = 0; i < n; ++i)
        extra += (p[i] >= 0x80) + (p[i] >= 0x800) + (p[i] >= 0x10000);
    return extra;
}

}  // namespace

Py_ssize_t encoded_length(PyObject* text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) return n;
    // A cached UTF-8 form exists only for texts without surrogates.
    const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(text);
    if (compact->utf8) return compact->utf8_length;
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            return n + count_at_least(static_cast<const Py_UCS1*>(data), n);
        case PyUnicode_2BYTE_KIND:
            return n + count_at_least(static_cast<const Py_UCS2*>(data), n);
        default:
            return n + count_at_least(static_cast<const Py_UCS4*>(data), n);
    }
}

Row Limits::measure_str(PyObject* item) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(item);
    // Each code point takes at least one byte, and at most four, so the sums
    // below cannot overflow once this holds.
    if (n > PAYLOAD_MAX) return declined();
    if (PyUnicode_IS_ASCII(item)) return {PAYLOAD_COST + n, 0};
    const bool remember = n >= REMEMBERED_TEXT && may_be_shared(item, 1);
    if (remember) {
        if (const Row* slot = sharing_.memo().find(item)) return {slot->cost, slot->height};
    }
    Py_ssize_t bytes = encoded_length(item);
    if (bytes > PAYLOAD_MAX) return declined();
    if (remember && sharing_.memo().enter(item, Row{PAYLOAD_COST + bytes, 0}) < 0)
        return Row::ended(Outcome::failed);
    return {PAYLOAD_COST + bytes, 0};
}

Row Limits::measure_long(PyObject* item) {
    const auto* number = reinterpret_cast<PyLongObject*>(item);
    if (PyUnstable_Long_IsCompact(number))
        return {compact_int_cost(PyUnstable_Long_CompactValue(number)), 0};
    // Its bit length, read from its digits: the top one is never zero.
    const auto digits = static_cast<size_t>(int_digits(item));
    if (digits > static_cast<size_t>(LIMIT) / PyLong_SHIFT * 8) return declined();
    const size_t bits =
        (digits - 1) * PyLong_SHIFT +
        static_cast<size_t>(std::bit_width(number->long_value.ob_digit[digits - 1]));
    size_t bytes = bits / 8 + (bits % 8 != 0);
    if (bytes > static_cast<size_t>(PAYLOAD_MAX)) return declined();
    return {PAYLOAD_COST + static_cast<Py_ssize_t>(bytes), 0};
}

Row Limits::floating(PyObject* item) {
    const bool shared = !quiet_ && may_be_shared(item, 1);
    if (shared && sharing_.memo().find(item)) return {PAYLOAD_COST, 0};
    const int finite = known_.finite(item);
    if (finite < 0) return Row::ended(Outcome::failed);
    if (!finite) return declined();
    if (shared && sharing_.memo().enter(item, Row{PAYLOAD_COST, 0}) < 0)
        return Row::ended(Outcome::failed);
    return {PAYLOAD_COST, 0};
}

// ---------------------------------------------------------------------------
// Nodes and containers

Row Limits::scalar(PyObject* item, Kind kind) {
    switch (kind) {
        case Kind::str:
            return measure_str(item);
        case Kind::integer:
            return measure_long(item);
        case Kind::none:
            return {NONE_COST, 0};
        case Kind::boolean:
            return {BOOL_COST, 0};
        case Kind::bytes: {
            const Py_ssize_t n = PyBytes_GET_SIZE(item);
            if (n > PAYLOAD_MAX) return declined();
            return {PAYLOAD_COST + n, 0};
        }
        default:
            return declined();  // not a scalar kind: never asked
    }
}

// Adds the costs of the quick scalars from items[i] on to `cost`, up to the
// first element that is not one or whose cost would pass LIMIT (which the
// caller measures the usual way); returns that element's index, or n.
Py_ssize_t Limits::quick_run(PyObject* const* items, Py_ssize_t i, Py_ssize_t n,
                             Py_ssize_t& cost) const noexcept {
    Py_ssize_t total = cost;
    for (; i < n; ++i) {
        Py_ssize_t quick_cost = quick(items[i], kind_of(items[i]));
        if (quick_cost == SLOW || quick_cost > LIMIT - total) break;
        total += quick_cost;
    }
    cost = total;
    return i;
}

// A quiet walk fails only for want of memory. Had the keys been tested first,
// a key further on that is not exactly str would have declined the dict
// before that failure.
Row Limits::rescue(PyObject* dict, Py_ssize_t pos, Row failed) {
    if (keys_accepted(dict, pos) || !forget_memory_error()) return failed;
    return declined();
}

Row Limits::container(PyObject* item, Kind kind, int32_t depth) {
    // The walk holds nothing of its own while it reaches a child: only the
    // parent's reference is accounted for.
    const bool shared = may_be_shared(item, 1);
    if (shared) {
        const Row* slot = nullptr;
        const auto met = sharing_.meet(item, depth, &slot);
        if (met == Sharing<Row>::Met::declined) return declined();
        if (met == Sharing<Row>::Met::again) return {slot->cost, slot->height};
    }
    if (interruptions_.pending()) return Row::ended(Outcome::interrupted);
    // Keys are tested before any child is measured. A quiet walk tests each
    // key as it comes instead: measuring the children before it has no effect
    // that could show, and rescue() keeps a failure from showing.
    if (kind == Kind::dict && !quiet_ && !keys_accepted(item)) return declined();
    const ActivePath::Mark mark(sharing_.path(), shared ? item : nullptr);
    // Code run by a rebound math.isfinite may drop the container from the value.
    Known::Hold held(known_, item);

    Py_ssize_t cost = CONTAINER_COST;
    int32_t maximum = -1;
    Row ended{0, 0};
    // Adds one child's row; false when the container's measurement ends with
    // `ended` instead.
    auto add = [&](Row row) -> bool {
        if (row.outcome == Outcome::failed || row.outcome == Outcome::interrupted) {
            ended = row;
            return false;
        }
        // A row is no Python object: the lookup is all the comparison does.
        if (const Outcome answer =
                child_declines<false>(known_, row.outcome == Outcome::declined, row.height);
            answer != Outcome::accepted) {
            ended = answer == Outcome::failed ? Row::ended(Outcome::failed) : row;
            return false;
        }
        if (row.cost > LIMIT - cost) {
            ended = declined();
            return false;
        }
        cost += row.cost;
        if (row.height > maximum) maximum = row.height;
        return true;
    };

    const int32_t below = depth + 1;
    // Most children are scalars measured on the spot: no lookup and no call,
    // so while FALLBACK is still the one read last, comparing with it needs
    // no new lookup either. A child at depth 33 is declined whatever it is,
    // which visit() does.
    const bool scalars_quick = !beyond_depth(below);
    auto child = [&](PyObject* element) -> Row {
        Py_ssize_t quick_cost = scalars_quick ? quick(element, kind_of(element)) : SLOW;
        return quick_cost == SLOW ? visit(element, below) : Row{quick_cost, 0};
    };
    // The elements of a list or tuple: runs of quick scalars in a tight loop,
    // each other element on its own. Size and storage are read again after
    // each slow element: code it called may have changed a list.
    auto elements = [&](PyObject* container, PyObject* const* (*storage)(PyObject*),
                        Py_ssize_t start) -> bool {
        for (Py_ssize_t i = start; i < Py_SIZE(container);) {
            if (scalars_quick && known_.fallback_known()) {
                // In blocks, asking for Ctrl-C after each.
                const Py_ssize_t block_end = std::min(Py_SIZE(container), i + Interruptions::EVERY);
                Py_ssize_t end = quick_run(storage(container), i, block_end, cost);
                if (end > i && maximum < 0) maximum = 0;
                i = end;
                if (i >= Py_SIZE(container)) break;
                if (i == block_end) {
                    if (!interruptions_.pending(Interruptions::EVERY)) continue;
                    ended = Row::ended(Outcome::interrupted);
                    return false;
                }
            }
            if (!add(visit(storage(container)[i], below))) return false;
            ++i;
        }
        return true;
    };
    if (kind == Kind::list) {
        auto storage = [](PyObject* list) -> PyObject* const* { return &PyList_GET_ITEM(list, 0); };
        if (!elements(item, storage, 0)) return ended;
    } else if (kind == Kind::tuple) {
        auto storage = [](PyObject* tuple) -> PyObject* const* {
            return &PyTuple_GET_ITEM(tuple, 0);
        };
        if (!elements(item, storage, 0)) return ended;
    } else {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(item, &pos, &key, &value)) {
            // A quiet walk tests each key here. Otherwise the key and the
            // comparison of its row with FALLBACK may run code (a key that is
            // not an exact str got here through a change made by called code;
            // the lookup of FALLBACK may compare with __eq__), which may drop
            // the value from the dict.
            if (quiet_ && !key_accepted(key)) return declined();
            Known::Hold value_held(known_, quiet_ ? nullptr : value);
            if (!add(child(key)) || !add(child(value))) {
                return quiet_ && ended.outcome == Outcome::failed ? rescue(item, pos, ended)
                                                                  : ended;
            }
        }
    }

    const int32_t height = maximum + 1;
    // Only a shared object can be met again; the root cannot be met at all
    // once its walk is over.
    if (shared && depth > 0 && sharing_.memo().enter(item, Row{cost, height}) < 0)
        return Row::ended(Outcome::failed);
    return {cost, height};
}

}  // namespace qez::graph
