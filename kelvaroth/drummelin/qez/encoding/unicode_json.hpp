// The string escaper: one value written as JSON text. An exact str is
// escaped straight from its storage (ASCII-only output: short escapes for
// the quote, the backslash and five controls, \uXXXX with lower-case digits
// for everything else outside 0x20..0x7E, surrogate pairs above U+FFFF);
// anything else goes through the module's json.dumps.
#pragma once

#include <cstdint>

#include "core/module.hpp"
#include "core/ref.hpp"
#include "encoding/escape.hpp"

namespace qez::encoding {

// Writes `value` as JSON text. 0, or -1 with an exception set (then part of
// the text may have been written). The caller keeps `value` alive.
template <class Sink>
[[nodiscard]] int unicode_json(Sink& out, PyObject* value);

// json.dumps(value, separators=(",", ":"), allow_nan=False) with the module's
// json as looked up now; empty with an exception set.
[[nodiscard]] Ref json_dumps(PyObject* value);

// Bytes the escaping path writes for an exact str, both quotes included.
[[nodiscard]] uint64_t escaped_size(PyObject* text);

namespace unicode_detail {

// Escapes a string of one storage kind through the sink: as many code points
// at a time as surely fit in its free space, and near the end of a 64 KiB
// block one at a time through literal(), which cuts the stream exactly at the
// block boundary.
template <class Char, class Sink>
int escape(Sink& out, const Char* chars, Py_ssize_t length) {
    constexpr Py_ssize_t width = ESCAPE_WIDTH<Char>;
    Py_ssize_t i = 0;
    while (i < length) {
        const Py_ssize_t fit = out.slack() / width;
        if (fit > 0) {
            const Py_ssize_t take = fit < length - i ? fit : length - i;
            char* const start = out.cursor();
            out.skip(escape_into(start, chars + i, take) - start);
            i += take;
            continue;
        }
        char one[ESCAPE_MAX];
        const Char code = chars[i++];
        char* end = one;
        if (plain(code))
            *end++ = static_cast<char>(code);
        else
            end = write_escape(one, code);
        if (out.literal(one, end - one) < 0) return -1;
    }
    return 0;
}

// Anything that is not an exact str: what json.dumps writes for it.
template <class Sink>
int serialised(Sink& out, PyObject* value) {
    Ref text = json_dumps(value);
    if (!text) return -1;
    Ref encoded = Ref::steal(PyObject_CallMethodNoArgs(text.get(), constants.encode));
    if (!encoded) return -1;
    if (!PyBytes_CheckExact(encoded.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "bytes",
                     Py_TYPE(encoded.get())->tp_name);
        return -1;
    }
    return out.literal(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
}

}  // namespace unicode_detail

template <class Sink>
int unicode_json(Sink& out, PyObject* value) {
    int result;
    if (Py_IS_TYPE(value, &PyUnicode_Type)) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(value);
        const void* data = PyUnicode_DATA(value);
        result = out.put('"');
        if (result == 0) {
            switch (PyUnicode_KIND(value)) {
                case PyUnicode_1BYTE_KIND:
                    result = unicode_detail::escape(out, static_cast<const Py_UCS1*>(data), length);
                    break;
                case PyUnicode_2BYTE_KIND:
                    result = unicode_detail::escape(out, static_cast<const Py_UCS2*>(data), length);
                    break;
                default:
                    result = unicode_detail::escape(out, static_cast<const Py_UCS4*>(data), length);
                    break;
            }
        }
        if (result == 0) result = out.put('"');
    } else {
        result = unicode_detail::serialised(out, value);
    }
    // A sink off the interpreter's threads fails with nothing raised.
    if constexpr (!requires { Sink::OFF_THREAD; }) {
        if (result < 0) add_traceback("unicode_json");
    }
    return result;
}

}  // namespace qez::encoding
