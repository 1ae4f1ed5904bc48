#include "digest/form_size.hpp"

#include "digest/ptr_table.hpp"
#include "encoding/buffer_typed.hpp"
#include "encoding/scalar_text.hpp"
#include "encoding/unicode_json.hpp"
#include "module.hpp"

namespace qez::digest {

namespace {

using encoding::text_size;

// Runs no Python code and makes no Python object, so nothing can change the
// value under it and borrowed references suffice.
class Measure {
public:
    explicit Measure(uint64_t limit) : limit_(limit) {}

    // SIZE_KNOWN or SIZE_STREAM.
    int size_of(PyObject* item, int depth, uint64_t* size) {
        PyTypeObject* kind = Py_TYPE(item);
        if (kind == &PyUnicode_Type) {
            *size = text_size(encoding::STR_OPEN) + encoding::escaped_size(item) + 1;
        } else if (kind == &PyLong_Type) {
            *size = text_size(encoding::INT_OPEN) + int_digits(item) + 1;
        } else if (kind == &PyFloat_Type) {
            *size = text_size(encoding::FLOAT_OPEN) +
                    encoding::float_hex_size(PyFloat_AS_DOUBLE(item)) + 2;
        } else if (item == Py_None) {
            *size = text_size(encoding::NONE_FORM);
        } else if (kind == &PyBool_Type) {
            *size = item == Py_True ? text_size(encoding::TRUE_FORM)
                                    : text_size(encoding::FALSE_FORM);
        } else if (kind == &PyBytes_Type) {
            *size = text_size(encoding::BYTES_OPEN) + 2 * uint64_t(PyBytes_GET_SIZE(item)) + 2;
        } else if (kind == &PyList_Type || kind == &PyTuple_Type || kind == &PyDict_Type) {
            return container_size(item, depth, kind, size);
        } else {
            return SIZE_STREAM;
        }
        return *size > limit_ ? SIZE_STREAM : SIZE_KNOWN;
    }

private:
    static uint64_t int_digits(PyObject* item) {
        auto* number = reinterpret_cast<PyLongObject*>(item);
        if (PyUnstable_Long_IsCompact(number))
            return encoding::int_text_size(PyUnstable_Long_CompactValue(number));
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (!overflow) return encoding::int_text_size(v);
        // Below 2**bits, so at most floor(bits * log10(2)) + 1 digits;
        // 1234 / 4096 lies just above log10(2).
        const uint64_t bits = _PyLong_NumBits(item);
        return (overflow < 0 ? 1 : 0) + ((bits * 1234) >> 12) + 1;
    }

    int container_size(PyObject* item, int depth, PyTypeObject* kind, uint64_t* size) {
        if (depth > DEPTH + 1) return SIZE_STREAM;
        // Only a container held more than once can recur in the value, so
        // only those are remembered; that keeps shared structures linear.
        const bool shared = Py_REFCNT(item) > 1;
        if (shared) {
            if (const uint64_t* known = memo_.find(item)) {
                *size = *known;
                return SIZE_KNOWN;
            }
        }
        uint64_t total;
        if (kind == &PyDict_Type) {
            const Py_ssize_t entries = PyDict_GET_SIZE(item);
            total = text_size(encoding::DICT_OPEN) + 2 + (entries > 0 ? entries - 1 : 0);
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(item, &pos, &key, &value)) {
                if (!Py_IS_TYPE(key, &PyUnicode_Type)) return SIZE_STREAM;
                uint64_t child;
                if (size_of(value, depth + 1, &child) != SIZE_KNOWN) return SIZE_STREAM;
                total += 3 + encoding::escaped_size(key) + child;
                if (total > limit_) return SIZE_STREAM;
            }
        } else {
            const bool is_list = kind == &PyList_Type;
            const Py_ssize_t n = Py_SIZE(item);
            total = (is_list ? text_size(encoding::LIST_OPEN) : text_size(encoding::TUPLE_OPEN)) +
                    2 + (n > 0 ? n - 1 : 0);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* element = is_list ? PyList_GET_ITEM(item, i) : PyTuple_GET_ITEM(item, i);
                uint64_t child;
                if (size_of(element, depth + 1, &child) != SIZE_KNOWN) return SIZE_STREAM;
                total += child;
                if (total > limit_) return SIZE_STREAM;
            }
        }
        if (total > limit_) return SIZE_STREAM;
        if (shared) memo_.insert(item, total);
        *size = total;
        return SIZE_KNOWN;
    }

    PtrTable<uint64_t> memo_;
    uint64_t limit_;
};

}  // namespace

int form_size(PyObject* value, uint64_t limit, uint64_t* size) {
    Measure measure(limit);
    return measure.size_of(value, 0, size);
}

}  // namespace qez::digest
