#include "encoding/unicode_json.hpp"

#include <cstdint>
#include <cstring>

#include "core/globals.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "encoding/escape.hpp"

namespace qez::encoding {

namespace {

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

}  // namespace

Ref json_dumps(PyObject* value) {
    Ref json = lookup_global(constants.json);
    if (!json) return {};
    Ref dumps = Ref::steal(PyObject_GetAttr(json.get(), constants.dumps));
    if (!dumps) return {};
    PyObject* args[] = {value, constants.separators_value, Py_False};
    return Ref::steal(PyObject_Vectorcall(dumps.get(), args, 1, constants.dumps_kwnames));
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

}  // namespace qez::encoding
