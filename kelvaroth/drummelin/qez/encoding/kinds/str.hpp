// An exact str: its JSON string (see escape.hpp and unicode_json.hpp), tagged
// "str". The in-place JSON string also writes the keys of dicts.
#pragma once

#include "encoding/escape.hpp"
#include "encoding/kinds/form.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::encoding {

// The JSON string of an exact str at w if it surely fits before `limit`.
inline char* json_string_at(char* w, const char* limit, PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const int kind = PyUnicode_KIND(text);
    const Py_ssize_t room = limit - w - 2;
    const Py_ssize_t fit = escapes_fitting(kind, room);
    if (room < 0 || fit < length) return nullptr;
    *w = '"';
    w = escape_into(w + 1, kind, PyUnicode_DATA(text), length);
    *w = '"';
    return w + 1;
}

struct StrForm {
    static constexpr char OPEN[] = "[\"str\",";

    static uint64_t size(PyObject* item) { return text_size(OPEN) + escaped_size(item) + 1; }

    static char* at(char* w, const char* limit, PyObject* value) {
        if (!(w = put_text(w, limit, OPEN))) return nullptr;
        if (!(w = json_string_at(w, limit, value))) return nullptr;
        return put_char(w, limit, ']');
    }

    // The caller holds `value`: a flush may run Python code.
    template <class Sink>
    [[nodiscard]] static int write(Sink& out, PyObject* value) {
        if (write_text(out, OPEN) < 0) return -1;
        if (unicode_json(out, value) < 0) return -1;
        return out.put(']');
    }

    static Ref typed(PyObject* item) { return typed_pair(type_name(item), Ref::borrow(item)); }
};

}  // namespace qez::encoding
