// An exact str: its JSON string (see escape.hpp and unicode_json.hpp), tagged
// "str". The in-place JSON string also writes the keys of dicts.
#pragma once

#include "encoding/escape.hpp"
#include "encoding/kinds/form.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::encoding {

// Whether the JSON string of an exact str surely fits in `room` bytes.
inline bool json_string_fits(Py_ssize_t room, PyObject* text) {
    room -= 2;
    return room >= 0 && escapes_fitting(PyUnicode_KIND(text), room) >= PyUnicode_GET_LENGTH(text);
}

// Writes the JSON string of an exact str at w, where json_string_fits said
// it fits; returns the end.
inline char* json_string_write(char* w, PyObject* text) {
    *w = '"';
    w = escape_into(w + 1, PyUnicode_KIND(text), PyUnicode_DATA(text), PyUnicode_GET_LENGTH(text));
    *w = '"';
    return w + 1;
}

struct StrForm {
    static constexpr char OPEN[] = "[\"str\",";

    static uint64_t size(PyObject* item) { return text_size(OPEN) + escaped_size(item) + 1; }

    // One check for the opening, the JSON string and the closing.
    static char* at(char* w, const char* limit, PyObject* value) {
        if (!json_string_fits(limit - w - text_size(OPEN) - 1, value)) return nullptr;
        std::memcpy(w, OPEN, text_size(OPEN));
        w = json_string_write(w + text_size(OPEN), value);
        *w = ']';
        return w + 1;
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
