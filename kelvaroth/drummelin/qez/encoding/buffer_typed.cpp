/*
 * Turns a Python value into typed canonical JSON text by recursion. write_typed starts write_item
 * at depth 0; scalars are written there, and every other object goes through write_container to
 * the sequence or mapping writer, which calls write_item again for its children one level deeper.
 * The sink is the state they share: pieces are appended in form order, so a failure leaves a
 * partial form behind in it. A negative result is passed up at once, with the Python exception
 * left set.
 */
#include "encoding/buffer_typed.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "encoding/scalar_text.hpp"
#include "encoding/unicode_json.hpp"
#include "module.hpp"

namespace qez::encoding {

namespace {

// The length comes from the array type, so this takes character arrays such as the opening
// constants, not plain pointers.
template <class Sink, size_t N>
[[nodiscard]] inline int write_text(Sink& out, const char (&text)[N]) {
    return out.literal(text, text_size(text));
}

template <class Sink>
[[nodiscard]] int write_long_int(Sink& out, PyObject* value) {
    // The opening goes first, as for every kind: the conversion below is
    // where the interpreter's int-to-str limit raises.
    if (write_text(out, INT_OPEN) < 0) return -1;
    Ref text = Ref::steal(PyObject_Str(value));
    if (!text) return -1;
    Py_ssize_t size = 0;
    // The digits point into a buffer owned by text, so text has to stay alive until literal has
    // taken them.
    const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!digits) return -1;
    if (out.literal(digits, size) < 0) return -1;
    return out.put(']');
}

// Compact ints are read directly, other ints that fit 64 bits go through the C API, and larger
// ones fall to write_long_int. Nothing is written before that choice, so the long path can start
// with its own opening.
template <class Sink>
[[nodiscard]] inline int write_int(Sink& out, PyObject* value) {
    auto* number = reinterpret_cast<PyLongObject*>(value);
    int64_t v;
    if (PyUnstable_Long_IsCompact(number)) {
        v = PyUnstable_Long_CompactValue(number);
    } else {
        int overflow = 0;
        const long long wide = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow) return write_long_int(out, value);
        // A result of -1 is also a legitimate value, so only a pending exception marks it as a
        // failure.
        if (wide == -1 && PyErr_Occurred()) return -1;
        v = wide;
    }
    constexpr Py_ssize_t open = text_size(INT_OPEN);
    // The bound covers the opening, the longest scalar text and the closing bracket; with that
    // much slack the number can be formatted in place without further checks.
    constexpr Py_ssize_t most = open + SCALAR_TEXT_MAX + 1;
    if (out.slack() >= most) {
        char* w = out.cursor();
        std::memcpy(w, INT_OPEN, open);
        const int n = int_text(v, w + open);
        w[open + n] = ']';
        // The sink advances by the bytes really used, not by the bound that was tested.
        out.skip(open + n + 1);
        return 0;
    }
    char form[most];
    std::memcpy(form, INT_OPEN, open);
    const int n = int_text(v, form + open);
    form[open + n] = ']';
    return out.literal(form, open + n + 1);
}

// float.hex() as a JSON string; the text never needs escaping.
template <class Sink>
[[nodiscard]] inline int write_float(Sink& out, PyObject* value) {
    const double x = PyFloat_AS_DOUBLE(value);
    constexpr Py_ssize_t open = text_size(FLOAT_OPEN);
    // Two bytes beyond the scalar text: the closing quote and the closing bracket.
    constexpr Py_ssize_t most = open + SCALAR_TEXT_MAX + 2;
    if (out.slack() >= most) {
        char* w = out.cursor();
        std::memcpy(w, FLOAT_OPEN, open);
        const int n = float_hex(x, w + open);
        w[open + n] = '"';
        w[open + n + 1] = ']';
        out.skip(open + n + 2);
        return 0;
    }
    char form[most];
    std::memcpy(form, FLOAT_OPEN, open);
    const int n = float_hex(x, form + open);
    form[open + n] = '"';
    form[open + n + 1] = ']';
    return out.literal(form, open + n + 2);
}

template <class Sink>
[[nodiscard]] inline int write_str(Sink& out, PyObject* value) {
    if (write_text(out, STR_OPEN) < 0) return -1;
    if (unicode_json(out, value) < 0) return -1;
    return out.put(']');
}

// Byte b has its two digits at offsets 2b and 2b + 1: for 0x2f, which is 47, offsets 94 and 95 get
// HEX_DIGITS[2] and HEX_DIGITS[15].
constexpr std::array<char, 512> make_hex_pairs() {
    std::array<char, 512> pairs{};
    for (int b = 0; b < 256; ++b) {
        pairs[2 * b] = HEX_DIGITS[b >> 4];
        pairs[2 * b + 1] = HEX_DIGITS[b & 15];
    }
    return pairs;
}

constexpr std::array<char, 512> hex_pairs = make_hex_pairs();

// Hex straight into the sink's free space: the same bytes and cut points as
// converting 4096-byte blocks through a scratch area, without the 8 KiB of
// stack per level.
template <class Sink>
[[nodiscard]] int write_bytes(Sink& out, PyObject* value) {
    if (write_text(out, BYTES_OPEN) < 0) return -1;
    const auto* raw = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value));
    Py_ssize_t left = PyBytes_GET_SIZE(value);
    while (left > 0) {
        const Py_ssize_t slack = out.slack();
        if (slack >= 2) {
            // Only whole pairs are placed. With 10 bytes left and a slack of 7, take is 3: six
            // characters are written, one free byte remains, and the next turn goes through
            // literal.
            const Py_ssize_t take = std::min(left, slack / 2);
            char* w = out.cursor();
            for (Py_ssize_t i = 0; i < take; ++i) std::memcpy(w + 2 * i, &hex_pairs[2 * raw[i]], 2);
            out.skip(2 * take);
            raw += take;
            left -= take;
        } else {
            // Fewer than two bytes are free, so literal has to find the room for this pair; the
            // loop then asks for the slack afresh.
            if (out.literal(&hex_pairs[2 * raw[0]], 2) < 0) return -1;
            ++raw;
            --left;
        }
    }
    return out.literal("\"]", 2);
}

template <class Sink>
[[nodiscard]] int write_container(Sink& out, PyObject* value, int depth);

// Kinds are matched by exact type, so a bool is not taken for an int, and an instance of a str or
// int subclass ends up in write_container. That call returns directly because write_container adds
// its own traceback entry; falling through would add a second one for the same failure.
template <class Sink>
[[nodiscard]] inline int write_item(Sink& out, PyObject* value, int depth) {
    PyTypeObject* kind = Py_TYPE(value);
    int result;
    if (kind == &PyUnicode_Type)
        result = write_str(out, value);
    else if (kind == &PyLong_Type)
        result = write_int(out, value);
    else if (kind == &PyFloat_Type)
        result = write_float(out, value);
    else if (value == Py_None)
        result = write_text(out, NONE_FORM);
    else if (kind == &PyBool_Type)
        result = value == Py_True ? write_text(out, TRUE_FORM) : write_text(out, FALSE_FORM);
    else if (kind == &PyBytes_Type)
        result = write_bytes(out, value);
    else
        return write_container(out, value, depth);
    if (result < 0 && Sink::trace) add_traceback(Sink::trace);
    return result;
}

template <class Sink>
[[nodiscard]] int write_sequence(Sink& out, PyObject* value, int depth) {
    const bool is_list = Py_IS_TYPE(value, &PyList_Type);
    if (is_list ? write_text(out, LIST_OPEN) < 0 : write_text(out, TUPLE_OPEN) < 0) return -1;
    // Sizes are re-read and each element held: a flush may change the list.
    for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
        Ref child =
            Ref::borrow(is_list ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i));
        if (i > 0 && out.put(',') < 0) return -1;
        if (write_item(out, child.get(), depth + 1) < 0) return -1;
    }
    return out.literal("]]", 2);
}

// Strong references to the keys of one dict, in ascending order.
class SortedKeys {
public:
    SortedKeys() = default;
    SortedKeys(const SortedKeys&) = delete;
    SortedKeys& operator=(const SortedKeys&) = delete;
    ~SortedKeys() {
        // Each stored key owns one reference, released here on every exit path. Copying is deleted
        // because a copy would release the same references again.
        for (PyObject* key : keys_) Py_DECREF(key);
    }

    // The keys of an exact dict whose keys are all exact str, sorted natively
    // (code point order, as str comparison gives): 1. When some key is not
    // an exact str: 0, and the caller sorts them the interpreter's way.
    int gather_str_keys(PyObject* dict) {
        keys_.reserve(static_cast<size_t>(PyDict_GET_SIZE(dict)));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* item;
        while (PyDict_Next(dict, &pos, &key, &item)) {
            // Keys gathered before this one stay in the vector and are released by the destructor.
            if (!Py_IS_TYPE(key, &PyUnicode_Type)) return 0;
            keys_.push_back(Py_NewRef(key));
        }
        std::sort(keys_.begin(), keys_.end(), str_less);
        return 1;
    }

    size_t size() const noexcept { return keys_.size(); }
    PyObject* operator[](size_t i) const noexcept { return keys_[i]; }

private:
    static bool str_less(PyObject* a, PyObject* b) {
        // One-byte strings hold a code point per byte, so memcmp gives code point order. When the
        // common part is equal the shorter sorts first: "ab" and "abc" tie over two bytes, then 2
        // < 3 decides.
        if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
            const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
            const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
            const int order = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                                          static_cast<size_t>(std::min(na, nb)));
            return order < 0 || (order == 0 && na < nb);
        }
        return PyUnicode_Compare(a, b) < 0;
    }
    std::vector<PyObject*> keys_;
};

template <class Sink>
[[nodiscard]] int write_entry(Sink& out, PyObject* value, PyObject* key, bool first, int depth) {
    if (!first && out.put(',') < 0) return -1;
    if (out.put('[') < 0) return -1;
    if (unicode_json(out, key) < 0) return -1;
    if (out.put(',') < 0) return -1;
    // The child is looked up when its turn comes, not when the keys were gathered. A value
    // replaced meanwhile is written as it now is, and a key removed from a dict meanwhile makes
    // the lookup fail.
    Ref child = Ref::steal(PyObject_GetItem(value, key));
    if (!child) return -1;
    if (write_item(out, child.get(), depth + 1) < 0) return -1;
    return out.put(']');
}

// The dict rule, which also takes every object of no other kind: its sorted
// keys (what iterating it yields) and what subscripting it gives for each.
template <class Sink>
[[nodiscard]] int write_mapping(Sink& out, PyObject* value, int depth) {
    if (write_text(out, DICT_OPEN) < 0) return -1;
    if (Py_IS_TYPE(value, &PyDict_Type)) {
        // Scoped to this block, so when gathering gives up, its references are dropped before the
        // general path begins. The opening is already written by then and serves both paths.
        SortedKeys keys;
        if (keys.gather_str_keys(value)) {
            for (size_t i = 0; i < keys.size(); ++i) {
                if (write_entry(out, value, keys[i], i == 0, depth) < 0) return -1;
            }
            return out.literal("]]", 2);
        }
    }
    // Reached by dicts with some key that is not an exact str and by objects of other types; an
    // object that cannot be iterated fails here with the exception set.
    Ref keys = Ref::steal(PySequence_List(value));
    if (!keys) return -1;
    if (PyList_Sort(keys.get()) < 0) return -1;
    // The list is reachable through the garbage collector: hold each key.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
        if (write_entry(out, value, key.get(), i == 0, depth) < 0) return -1;
    }
    return out.literal("]]", 2);
}

// The depth test comes before any output of the container and bounds the recursion. The root has
// depth 0, so containers at depths up to DEPTH + 1 are written and one at DEPTH + 2 raises;
// scalars are not tested.
template <class Sink>
int write_container(Sink& out, PyObject* value, int depth) {
    int result;
    if (depth > DEPTH + 1) {
        // Only a value changed under the writer nests this deep.
        PyErr_SetString(PyExc_RuntimeError, "value nested too deeply while it was written");
        result = -1;
    } else if (Py_IS_TYPE(value, &PyList_Type) || Py_IS_TYPE(value, &PyTuple_Type)) {
        result = write_sequence(out, value, depth);
    } else {
        result = write_mapping(out, value, depth);
    }
    if (result < 0 && Sink::trace) add_traceback(Sink::trace);
    return result;
}

}  // namespace

template <class Sink>
int write_typed(Sink& out, PyObject* value) {
    return write_item(out, value, 0);
}

// The helpers above have internal linkage and the template body is in this source file, so code
// elsewhere that uses these two sinks links against the instantiations made here.
template int write_typed<JsonSink>(JsonSink&, PyObject*);
template int write_typed<ExactSink>(ExactSink&, PyObject*);

}  // namespace qez::encoding
