// What kind of value an object is, for every walk: one of the nine exact
// types the canonical form knows, or `other` (subclasses included). Every
// walk switches on kind_of() instead of testing types in its own order.
#pragma once

#include <cstdint>

#include "core/ref.hpp"

namespace qez {

enum class Kind : uint8_t {
    none,
    boolean,
    integer,
    floating,
    str,
    bytes,
    tuple,
    list,
    dict,
    other
};

// Exact types by pointer comparison, the kinds of parsed documents first;
// None by identity.
[[gnu::always_inline]] inline Kind kind_of(PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyUnicode_Type) return Kind::str;
    if (type == &PyLong_Type) return Kind::integer;
    if (type == &PyFloat_Type) return Kind::floating;
    if (value == Py_None) return Kind::none;
    if (type == &PyBool_Type) return Kind::boolean;
    if (type == &PyDict_Type) return Kind::dict;
    if (type == &PyList_Type) return Kind::list;
    if (type == &PyTuple_Type) return Kind::tuple;
    if (type == &PyBytes_Type) return Kind::bytes;
    return Kind::other;
}

// The three kinds that hold other values.
[[gnu::always_inline]] inline bool is_container(Kind kind) noexcept {
    return kind == Kind::tuple || kind == Kind::list || kind == Kind::dict;
}

// The children of `value`, of kind `kind`: a dict's entries, a list's or a
// tuple's elements, none for any other kind.
[[gnu::always_inline]] inline Py_ssize_t children_of(PyObject* value, Kind kind) noexcept {
    if (kind == Kind::dict) return PyDict_GET_SIZE(value);
    if (kind == Kind::list || kind == Kind::tuple) return Py_SIZE(value);
    return 0;
}

}  // namespace qez
