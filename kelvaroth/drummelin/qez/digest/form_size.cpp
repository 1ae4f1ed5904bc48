#include "digest/form_size.hpp"

#include <cstdint>

#include "core/globals.hpp"
#include "core/kind.hpp"
#include "core/module.hpp"
#include "core/ptr_table.hpp"
#include "encoding/kinds/dict.hpp"

namespace qez::digest {

namespace {

// Runs no Python code and makes no Python object, so nothing can change the
// value under it and borrowed references suffice.
class Measure {
  public:
    bool size_of(PyObject* item, int depth, uint64_t* size) {
        const Kind kind = kind_of(item);
        switch (kind) {
            case Kind::tuple:
            case Kind::list:
            case Kind::dict:
                return container_size(item, depth, kind, size);
            case Kind::other:
                return false;
            default:
                *size = scalar_form_size(item, kind);
                return true;
        }
    }

  private:
    bool container_size(PyObject* item, int depth, Kind kind, uint64_t* size) {
        if (depth > DEPTH + 1) return false;
        // Only a container held more than once can recur in the value, so
        // only those are remembered; that keeps shared structures linear.
        const bool shared = Py_REFCNT(item) > 1;
        if (const uint64_t* known = shared ? memo_.find(item) : nullptr) {
            *size = *known;
            return true;
        }
        uint64_t total;
        uint64_t child;
        if (kind == Kind::dict) {
            total = container_form_size(kind, PyDict_GET_SIZE(item));
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (PyDict_Next(item, &pos, &key, &value)) {
                if (!Py_IS_TYPE(key, &PyUnicode_Type)) return false;
                if (!size_of(value, depth + 1, &child)) return false;
                total = size_sum(total, encoding::DictForm::entry_size(key, child));
            }
        } else {
            const bool is_list = kind == Kind::list;
            const Py_ssize_t n = Py_SIZE(item);
            total = container_form_size(kind, n);
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* element = is_list ? PyList_GET_ITEM(item, i) : PyTuple_GET_ITEM(item, i);
                if (!size_of(element, depth + 1, &child)) return false;
                total = size_sum(total, child);
            }
        }
        if (shared && memo_.put(item, total) < 0) {
            // Streaming needs no size; the table raises nothing but this.
            (void)forget_memory_error();
            return false;
        }
        *size = total;
        return true;
    }

    PtrTable<uint64_t> memo_;
};

}  // namespace

bool form_size(PyObject* value, uint64_t* size) {
    Measure measure;
    return measure.size_of(value, 0, size);
}

}  // namespace qez::digest
