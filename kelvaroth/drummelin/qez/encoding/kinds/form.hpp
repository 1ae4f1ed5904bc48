// What every kind's file builds on: fixed texts and their sizes, writing them
// in place (checked against the end of the room) or through a sink, the
// saturating sum of form sizes, and the [tag, payload] list of a typed object.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/module.hpp"
#include "core/ref.hpp"

namespace qez::encoding {

// Sizes saturate here, far above any form that is built whole, so that sums
// of shared structure cannot overflow.
inline constexpr uint64_t SIZE_CAP = uint64_t{1} << 62;

inline uint64_t size_sum(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;  // both at most SIZE_CAP
    return sum < SIZE_CAP ? sum : SIZE_CAP;
}

template <size_t N>
constexpr Py_ssize_t text_size(const char (&)[N]) {
    return static_cast<Py_ssize_t>(N - 1);
}

// In place: each write takes the room it has, [w, limit), and gives the end
// of what it wrote, or nullptr when that does not fit (then the caller writes
// the value through the sink instead).
template <size_t N>
inline char* put_text(char* w, const char* limit, const char (&text)[N]) {
    if (limit - w < text_size(text)) return nullptr;
    std::memcpy(w, text, N - 1);
    return w + (N - 1);
}

// Through the sink; copied in place, at a fixed size, when it fits.
template <class Sink, size_t N>
[[nodiscard]] [[gnu::always_inline]] inline int write_text(Sink& out, const char (&text)[N]) {
    if (out.slack() >= text_size(text)) {
        std::memcpy(out.cursor(), text, N - 1);
        out.skip(text_size(text));
        return 0;
    }
    return out.literal(text, text_size(text));
}

// A strong reference to `value` while it is written, where writing can run
// Python code; a validating pass runs none, and holds nothing, so that
// reference counts stay as the value has them.
template <bool Validates>
inline Ref hold(PyObject* value) {
    if constexpr (Validates)
        return {};
    else
        return Ref::borrow(value);
}

// [tag, payload], both already made, so the new list is never seen half full.
inline Ref typed_pair(Ref tag, Ref payload) {
    if (!tag || !payload) return {};
    PyObject* list = PyList_New(2);
    if (!list) return {};
    PyList_SET_ITEM(list, 0, tag.release());
    PyList_SET_ITEM(list, 1, payload.release());
    return Ref::steal(list);
}

// The tag of the kinds named after their type.
inline Ref type_name(PyObject* item) {
    return Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(item)), constants.name));
}

}  // namespace qez::encoding
