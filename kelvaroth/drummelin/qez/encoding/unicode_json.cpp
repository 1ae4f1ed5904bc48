#include "encoding/unicode_json.hpp"

#include <cstring>

#include "encoding/escape.hpp"
#include "module.hpp"

namespace qez::encoding {

namespace {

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

// Words of plain ASCII (eight one-byte code points) and of code points that
// all take a \uXXXX escape (four two-byte ones at U+0080 or above) are
// counted whole.
template <class Char>
uint64_t escaped_chars_size(const Char* chars, Py_ssize_t length) {
    uint64_t size = 0;
    Py_ssize_t i = 0;
    if constexpr (sizeof(Char) == 1) {
        for (; length - i >= 8; i += 8) {
            uint64_t word;
            std::memcpy(&word, chars + i, 8);
            if (plain8(word)) {
                size += 8;
                continue;
            }
            for (Py_ssize_t j = i; j < i + 8; ++j) size += escaped_width(chars[j]);
        }
    } else if constexpr (sizeof(Char) == 2) {
        // Every two-byte code point from U+0080 up takes one \uXXXX escape;
        // without branches, since such text mixes both kinds at random.
        for (; i < length; ++i) {
            const Char code = chars[i];
            size += code < 0x80 ? escape_tables.size[code & 0x7f] : 6;
        }
    }
    for (; i < length; ++i) size += escaped_width(chars[i]);
    return size;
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

}  // namespace

Ref json_dumps(PyObject* value) {
    Ref json = lookup_global(constants.json);
    if (!json) return {};
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), constants.dumps));
    if (!dumps) return {};
    PyObject* args[] = {value, constants.separators_value, Py_False};
    return Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, constants.dumps_kwnames));
}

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
            return 2 + escaped_chars_size(static_cast<const Py_UCS1*>(data), length);
        case PyUnicode_2BYTE_KIND:
            return 2 + escaped_chars_size(static_cast<const Py_UCS2*>(data), length);
        default:
            return 2 + escaped_chars_size(static_cast<const Py_UCS4*>(data), length);
    }
}

template int unicode_json<JsonSink>(JsonSink&, PyObject*);
template int unicode_json<ExactSink>(ExactSink&, PyObject*);
template int unicode_json<digest::HashSink>(digest::HashSink&, PyObject*);
template int unicode_json<digest::CheckingSink>(digest::CheckingSink&, PyObject*);
template int unicode_json<digest::WholeFormSink>(digest::WholeFormSink&, PyObject*);
template int unicode_json<BytesSink<false>>(BytesSink<false>&, PyObject*);
template int unicode_json<BytesSink<true>>(BytesSink<true>&, PyObject*);

}  // namespace qez::encoding
