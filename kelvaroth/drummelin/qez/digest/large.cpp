#include "digest/large.hpp"

#include "core/kind.hpp"

namespace qez::digest {

namespace {

constexpr Py_ssize_t LARGE_ELEMENTS = 256;
constexpr int LARGE_DICT_LEVELS = 2;  // dicts at depths 0 to 2 are looked into

// Runs no Python code and allocates nothing, so borrowed references suffice.
bool large_at(PyObject* value, int depth) {
    switch (kind_of(value)) {
        case Kind::tuple:
        case Kind::list:
            return Py_SIZE(value) > LARGE_ELEMENTS;
        case Kind::dict:
            if (depth <= LARGE_DICT_LEVELS) {
                Py_ssize_t pos = 0;
                PyObject* key;
                PyObject* child;
                while (PyDict_Next(value, &pos, &key, &child)) {
                    if (large_at(child, depth + 1)) return true;
                }
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

bool large(PyObject* value) { return large_at(value, 0); }

bool large_root_value(PyObject* child) { return large_at(child, 1); }

}  // namespace qez::digest
