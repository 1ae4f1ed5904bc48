// Reading the elements of an exact list or tuple in the walks' hot loops.
#pragma once

#include "core/ref.hpp"

namespace qez {

// The element array. A list's may move whenever Python code runs, so it is
// fetched again for every element.
inline PyObject* const* items_of(PyObject* sequence, bool is_list) noexcept {
    return is_list ? reinterpret_cast<PyListObject*>(sequence)->ob_item
                   : reinterpret_cast<PyTupleObject*>(sequence)->ob_item;
}

// Elements of a long list are scattered objects; asking for the header of
// one some places ahead hides most of the memory latency of the walk.
inline constexpr Py_ssize_t PREFETCH_AHEAD = 12;

inline void prefetch_ahead(PyObject* const* items, Py_ssize_t i, Py_ssize_t size) noexcept {
    if (i + PREFETCH_AHEAD < size) __builtin_prefetch(items[i + PREFETCH_AHEAD]);
}

}  // namespace qez
