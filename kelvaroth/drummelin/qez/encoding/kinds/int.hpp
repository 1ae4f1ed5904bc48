// An exact int: its decimal text natively when it fits in 64 bits, else
// str() of it (where the interpreter's limit on int-to-str conversion
// raises). The form size is exact up to 64 bits and an upper bound beyond.
#pragma once

#include "encoding/kinds/form.hpp"
#include "encoding/scalar_text.hpp"

namespace qez::encoding {

struct IntForm {
    static constexpr char OPEN[] = "[\"int\",";
    // The longest form written natively, around "-9223372036854775808".
    static constexpr Py_ssize_t NATIVE_MAX = text_size(OPEN) + 20 + 1;

    // The value if it fits in 64 bits, or false.
    static bool small(PyObject* value, int64_t* v) {
        auto* number = reinterpret_cast<PyLongObject*>(value);
        if (PyUnstable_Long_IsCompact(number)) {
            *v = PyUnstable_Long_CompactValue(number);
            return true;
        }
        int overflow = 0;
        const long long wide = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow) return false;
        *v = wide;
        return true;
    }

    static uint64_t size(PyObject* item) { return text_size(OPEN) + text_bound(item) + 1; }

    // Room is checked for the longest native form: near the end of the
    // room a short int goes through the sink too. A compact int (the ints
    // of parsed documents) has its own path.
    [[gnu::always_inline]] static char* at(char* w, const char* limit, PyObject* value) {
        if (limit - w < NATIVE_MAX) return nullptr;
        auto* number = reinterpret_cast<PyLongObject*>(value);
        if (PyUnstable_Long_IsCompact(number))
            return compact_at(w, PyUnstable_Long_CompactValue(number));
        int64_t v;
        if (!small(value, &v)) return nullptr;
        return native_at(w, v);
    }

    template <bool Validates, class Sink>
    [[nodiscard]] static int write(Sink& out, PyObject* value) {
        int64_t v;
        if (!small(value, &v)) {
            if (PyErr_Occurred()) return -1;
            return write_long<Validates>(out, value);
        }
        char form[NATIVE_MAX];
        return out.literal(form, native_at(form, v) - form);
    }

    static Ref typed(PyObject* item) { return typed_pair(type_name(item), Ref::borrow(item)); }

  private:
    // The form of a compact int v, below 2**30 in magnitude, at w, which has
    // NATIVE_MAX bytes of room. The opening goes as one word with its NUL,
    // which the sign or the first digit then covers.
    static char* compact_at(char* w, Py_ssize_t v) {
        static_assert(sizeof OPEN == 8);
        std::memcpy(w, OPEN, sizeof OPEN);
        w += text_size(OPEN);
        *w = '-';
        w += v < 0;
        w += compact_text(static_cast<uint32_t>(v < 0 ? -v : v), w);
        *w = ']';
        return w + 1;
    }

    // Writes the form of v at w, which has NATIVE_MAX bytes of room.
    static char* native_at(char* w, int64_t v) {
        std::memcpy(w, OPEN, text_size(OPEN));
        w += text_size(OPEN);
        w += int_text(v, w);
        *w = ']';
        return w + 1;
    }

    template <bool Validates, class Sink>
    [[nodiscard]] static int write_long(Sink& out, PyObject* value) {
        Ref held = hold<Validates>(value);
        if (int_text_runs_code(value)) out.python_may_run();
        // The opening goes first, as for every kind: the conversion below is
        // where the interpreter's int-to-str limit raises.
        if (write_text(out, OPEN) < 0) return -1;
        Ref text = Ref::steal(PyObject_Str(value));
        if (!text) return -1;
        Py_ssize_t size = 0;
        const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &size);
        if (!digits) return -1;
        if (out.literal(digits, size) < 0) return -1;
        return out.put(']');
    }

    // Digits of an int: exact up to 64 bits, beyond that an upper bound from
    // the bit length (the conversion itself, and the interpreter's limit on
    // it, are left to the writer).
    static uint64_t text_bound(PyObject* item) {
        auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number))
            return int_text_size(PyUnstable_Long_CompactValue(number));
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (!overflow) return int_text_size(v);
        // Below 2**bits, so at most floor(bits * log10(2)) + 1 digits; 1234 /
        // 4096 lies just above log10(2).
        const uint64_t bits = _PyLong_NumBits(item);
        return (overflow < 0 ? 1 : 0) + ((bits * 1234) >> 12) + 1;
    }
};

}  // namespace qez::encoding
