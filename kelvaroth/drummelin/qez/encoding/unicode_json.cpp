#include "encoding/unicode_json.hpp"

#include <array>

#include "encoding/scalar_text.hpp"
#include "module.hpp"

namespace qez::encoding {

namespace {

// Longest escape of one code point: a surrogate pair, "\ud83d\ude00".
constexpr Py_ssize_t ESCAPE_MAX = 12;

struct Tables {
    std::array<uint8_t, 256> size{};  // bytes written for a code point below 256
    std::array<char, 128> letter{};   // the letter of a two-byte escape, or 0
};

constexpr Tables make_tables() {
    Tables t;
    for (int c = 0; c < 256; ++c) t.size[c] = (c >= 0x20 && c <= 0x7e) ? 1 : 6;
    const std::pair<int, char> short_escapes[] = {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'},
                                                  {'\t', 't'}, {'\n', 'n'},  {'\f', 'f'},
                                                  {'\r', 'r'}};
    for (auto [c, letter] : short_escapes) {
        t.size[c] = 2;
        t.letter[c] = letter;
    }
    return t;
}

constexpr Tables tables = make_tables();

template <class Char>
inline bool plain(Char code) {
    return code < 0x80 && tables.size[code] == 1;
}

inline char* write_u(char* w, unsigned unit) {
    w[0] = '\\';
    w[1] = 'u';
    w[2] = HEX_DIGITS[(unit >> 12) & 15];
    w[3] = HEX_DIGITS[(unit >> 8) & 15];
    w[4] = HEX_DIGITS[(unit >> 4) & 15];
    w[5] = HEX_DIGITS[unit & 15];
    return w + 6;
}

// The escape of a code point that is not written as itself.
inline char* write_escape(char* w, Py_UCS4 code) {
    if (code < 0x80 && tables.letter[code]) {
        w[0] = '\\';
        w[1] = tables.letter[code];
        return w + 2;
    }
    if (code < 0x10000) return write_u(w, code);
    w = write_u(w, 0xD800 + ((code - 0x10000) >> 10));
    return write_u(w, 0xDC00 | (code & 0x3FF));
}

// Escapes `length` code points of one storage kind. Where the sink has room
// the output is written in place, a run of plain characters at a time; near
// the end of a 64 KiB block each code point goes through literal(), which
// cuts the stream exactly at the block boundary.
template <class Char, class Sink>
int escape(Sink& out, const Char* chars, Py_ssize_t length) {
    Py_ssize_t i = 0;
    while (i < length) {
        const Py_ssize_t slack = out.slack();
        if (slack < ESCAPE_MAX) {
            char one[ESCAPE_MAX];
            const Char code = chars[i++];
            char* end = one;
            if (plain(code))
                *end++ = static_cast<char>(code);
            else
                end = write_escape(one, code);
            if (out.literal(one, end - one) < 0) return -1;
            continue;
        }
        char* const start = out.cursor();
        char* w = start;
        char* const stop = start + slack - ESCAPE_MAX;  // each step writes at most ESCAPE_MAX
        while (i < length && w <= stop) {
            const Char code = chars[i];
            if (plain(code)) {
                Py_ssize_t run_end = i + (stop - w) + 1;
                if (run_end > length) run_end = length;
                do {
                    *w++ = static_cast<char>(chars[i++]);
                } while (i < run_end && plain(chars[i]));
            } else {
                w = write_escape(w, code);
                ++i;
            }
        }
        out.skip(w - start);
    }
    return 0;
}

template <class Char>
uint64_t escaped_chars_size(const Char* chars, Py_ssize_t length) {
    uint64_t size = 0;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Char code = chars[i];
        if constexpr (sizeof(Char) == 1) {
            size += tables.size[code];
        } else {
            size += code < 0x100 ? tables.size[code] : code < 0x10000 ? 6 : ESCAPE_MAX;
        }
    }
    return size;
}

// Anything that is not an exact str: what json.dumps writes for it.
template <class Sink>
int serialised(Sink& out, PyObject* value) {
    Ref json = lookup_global(c.json);
    if (!json) return -1;
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), c.dumps));
    if (!dumps) return -1;
    PyObject* args[] = {value, c.separators_value, Py_False};
    Ref text = Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, c.dumps_kwnames));
    if (!text) return -1;
    Ref encoded = Ref::steal(PyObject_CallMethodNoArgs(text.get(), c.encode));
    if (!encoded) return -1;
    if (!PyBytes_CheckExact(encoded.get())) {
        PyErr_Format(PyExc_TypeError, "Expected %.42s, got %.200s", "bytes",
                     Py_TYPE(encoded.get())->tp_name);
        return -1;
    }
    return out.literal(PyBytes_AS_STRING(encoded.get()), PyBytes_GET_SIZE(encoded.get()));
}

}  // namespace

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
                    result = escape(out, static_cast<const Py_UCS1*>(data), length);
                    break;
                case PyUnicode_2BYTE_KIND:
                    result = escape(out, static_cast<const Py_UCS2*>(data), length);
                    break;
                default:
                    result = escape(out, static_cast<const Py_UCS4*>(data), length);
                    break;
            }
        }
        if (result == 0) result = out.put('"');
    } else {
        result = serialised(out, value);
    }
    if (result < 0) add_traceback("unicode_json");
    return result;
}

uint64_t escaped_size(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND:
            if (PyUnicode_IS_ASCII(text)) {
                // Only the quote, the backslash and controls grow.
                uint64_t size = 2 + static_cast<uint64_t>(length);
                const auto* chars = static_cast<const Py_UCS1*>(data);
                for (Py_ssize_t i = 0; i < length; ++i) size += tables.size[chars[i]] - 1u;
                return size;
            }
            return 2 + escaped_chars_size(static_cast<const Py_UCS1*>(data), length);
        case PyUnicode_2BYTE_KIND:
            return 2 + escaped_chars_size(static_cast<const Py_UCS2*>(data), length);
        default:
            return 2 + escaped_chars_size(static_cast<const Py_UCS4*>(data), length);
    }
}

template int unicode_json<JsonSink>(JsonSink&, PyObject*);
template int unicode_json<ExactSink>(ExactSink&, PyObject*);

}  // namespace qez::encoding
