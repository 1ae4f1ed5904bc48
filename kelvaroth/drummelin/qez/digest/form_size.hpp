// Sizes of canonical forms, so that the small path can write a form into one
// bytes object of its size with no growing and no copy. The pre-pass measures
// as it walks when the value looks small; form_size() measures on its own
// when it did not.
#pragma once

#include <cstdint>

#include "encoding/buffer_typed.hpp"
#include "encoding/scalar_text.hpp"
#include "encoding/unicode_json.hpp"
#include "kind.hpp"
#include "ref.hpp"

namespace qez::digest {

// Sizes saturate here, far above any form that is built whole, so that sums
// of shared structure cannot overflow.
inline constexpr uint64_t SIZE_CAP = uint64_t{1} << 62;

inline uint64_t size_sum(uint64_t a, uint64_t b) {
    const uint64_t sum = a + b;  // both at most SIZE_CAP
    return sum < SIZE_CAP ? sum : SIZE_CAP;
}

// Digits of an int: exact up to 64 bits, beyond that an upper bound from the
// bit length (the conversion itself, and the interpreter's limit on it, are
// left to the writer).
inline uint64_t int_text_bound(PyObject* item) {
    auto* number = reinterpret_cast<PyLongObject*>(item);
    if (PyUnstable_Long_IsCompact(number))
        return encoding::int_text_size(PyUnstable_Long_CompactValue(number));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (!overflow) return encoding::int_text_size(v);
    // Below 2**bits, so at most floor(bits * log10(2)) + 1 digits; 1234 / 4096
    // lies just above log10(2).
    const uint64_t bits = _PyLong_NumBits(item);
    return (overflow < 0 ? 1 : 0) + ((bits * 1234) >> 12) + 1;
}

// The form size of a scalar of one of the six scalar kinds.
inline uint64_t scalar_form_size(PyObject* item, Kind kind) {
    using encoding::text_size;
    switch (kind) {
        case Kind::str:
            return text_size(encoding::STR_OPEN) + encoding::escaped_size(item) + 1;
        case Kind::integer:
            return text_size(encoding::INT_OPEN) + int_text_bound(item) + 1;
        case Kind::floating:
            return text_size(encoding::FLOAT_OPEN) +
                   encoding::float_hex_size(PyFloat_AS_DOUBLE(item)) + 2;
        case Kind::none:
            return text_size(encoding::NONE_FORM);
        case Kind::boolean:
            return item == Py_True ? text_size(encoding::TRUE_FORM)
                                   : text_size(encoding::FALSE_FORM);
        default:
            return size_sum(text_size(encoding::BYTES_OPEN) + 2,
                            2 * uint64_t(PyBytes_GET_SIZE(item)));
    }
}

// The fixed part of a container's form: its opening, its closing and the
// separators between its n elements (for a dict, "[", "," and "]" of each
// entry are counted with the entry).
inline uint64_t container_form_size(Kind kind, Py_ssize_t n) {
    using encoding::text_size;
    const uint64_t open = kind == Kind::tuple  ? text_size(encoding::TUPLE_OPEN)
                          : kind == Kind::list ? text_size(encoding::LIST_OPEN)
                                               : text_size(encoding::DICT_OPEN);
    return open + 2 + static_cast<uint64_t>(n > 0 ? n - 1 : 0);
}

// The form size of one dict entry: "[", the key's JSON string, ",", the
// value's form, "]".
inline uint64_t entry_form_size(PyObject* key, uint64_t value_size) {
    return size_sum(3 + encoding::escaped_size(key), value_size);
}

inline constexpr int SIZE_KNOWN = 0;
inline constexpr int SIZE_STREAM = 1;

// SIZE_KNOWN with *size set (exact, or an upper bound when the value holds
// ints beyond 64 bits), or SIZE_STREAM when the value holds something only
// the streaming writer knows how to write.
[[nodiscard]] int form_size(PyObject* value, uint64_t* size);

}  // namespace qez::digest
