// An exact float: float.hex() of it as a JSON string, tagged "float64".
// Whether a non-finite float is declined is the walk's question, not this
// file's.
#pragma once

#include "encoding/kinds/form.hpp"
#include "encoding/scalar_text.hpp"

namespace qez::encoding {

struct FloatForm {
    static constexpr char OPEN[] = "[\"float64\",\"";
    // The longest form, around "-0x1.fffffffffffffp-1022".
    static constexpr Py_ssize_t MAX = text_size(OPEN) + SCALAR_TEXT_MAX + 2;

    static uint64_t size(PyObject* item) {
        return text_size(OPEN) + float_hex_size(PyFloat_AS_DOUBLE(item)) + 2;
    }

    // Room is checked for the longest form.
    static char* at(char* w, const char* limit, PyObject* value) {
        if (limit - w < MAX) return nullptr;
        return hex_at(w, PyFloat_AS_DOUBLE(value));
    }

    template <class Sink>
    [[nodiscard]] static int write(Sink& out, PyObject* value) {
        char form[MAX];
        return out.literal(form, hex_at(form, PyFloat_AS_DOUBLE(value)) - form);
    }

    static Ref typed(PyObject* item) {
        return typed_pair(Ref::borrow(constants.tag_float64),
                          Ref::steal(PyObject_CallMethodNoArgs(item, constants.hex)));
    }

  private:
    // Writes the form of x at w, which has MAX bytes of room.
    static char* hex_at(char* w, double x) {
        std::memcpy(w, OPEN, text_size(OPEN));
        w += text_size(OPEN);
        w += float_hex(x, w);
        w[0] = '"';
        w[1] = ']';
        return w + 2;
    }
};

}  // namespace qez::encoding
