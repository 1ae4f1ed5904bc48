// The rules that decide whether a value is accepted, written once for every
// walk that validates: the digest's pre-pass (shape), the copy's limits walk,
// the validating writer and the one-pass copy. Each walk keeps its own loops
// and what it measures; the tests below are the only place they are stated.
//
// The kinds are kind_of()'s (kind.hpp), floats are tested through Known
// (globals.hpp), and what a walk remembers of shared objects is a Memo
// (memo.hpp). Nothing here runs Python code or fails.
#pragma once

#include <cstdint>

#include "core/module.hpp"
#include "core/ref.hpp"

namespace qez {

// Depth: the argument is at depth 0, and nothing more than DEPTH levels
// below it is accepted.
[[nodiscard]] [[gnu::always_inline]] inline bool beyond_depth(int32_t depth) noexcept {
    return depth > DEPTH;
}

// Whether a container at `depth` with `size` children has a child beyond
// DEPTH: a walk that declines it here need not look at the children.
[[nodiscard]] [[gnu::always_inline]] inline bool children_beyond_depth(int32_t depth,
                                                                       Py_ssize_t size) noexcept {
    return depth >= DEPTH && size > 0;
}

// A memo hit: a container measured once with height `height`, met again at
// `depth`, is accepted there only if its deepest node stays within DEPTH.
[[nodiscard]] [[gnu::always_inline]] inline bool memo_hit_accepted(int32_t depth,
                                                                   int32_t height) noexcept {
    return depth + height <= DEPTH;
}

// Dict keys are exact str. Every key of a dict is tested before anything
// else happens to it or to its values.
[[nodiscard]] [[gnu::always_inline]] inline bool key_accepted(PyObject* key) noexcept {
    return Py_IS_TYPE(key, &PyUnicode_Type);
}

// The key pass on its own, for a walk that measures the values after it.
[[nodiscard]] inline bool keys_accepted(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!key_accepted(key)) return false;
    }
    return true;
}

// Sharing: `owners` is how many references `item` has when nothing but the
// walk's own path reaches it (its parent's, and whatever the walk itself
// holds). Only an object with more can be met a second time or lie on a
// cycle, so only those need a memo entry or a place on the active path.
[[nodiscard]] [[gnu::always_inline]] inline bool may_be_shared(PyObject* item,
                                                               Py_ssize_t owners) noexcept {
    return Py_REFCNT(item) > owners;
}

// The shared containers on the current path, root first: a container met
// on its own path is a cycle. The path is at most DEPTH + 1 containers long,
// so a scan is as quick as a hash probe.
class ActivePath {
  public:
    ActivePath() = default;
    ActivePath(const ActivePath&) = delete;
    ActivePath& operator=(const ActivePath&) = delete;

    [[nodiscard]] bool contains(PyObject* item) const noexcept {
        for (int32_t i = 0; i < size_; ++i) {
            if (path_[i] == item) return true;
        }
        return false;
    }

    // Keeps a container on the path while its children are walked, and takes
    // it off however that ends; marks nothing for nullptr.
    class Mark {
      public:
        Mark(ActivePath& path, PyObject* item) noexcept : path_(item ? &path : nullptr) {
            if (path_) path_->path_[path_->size_++] = item;
        }
        Mark(const Mark&) = delete;
        Mark& operator=(const Mark&) = delete;
        ~Mark() {
            if (path_) --path_->size_;
        }

      private:
        ActivePath* path_;
    };

  private:
    PyObject* path_[DEPTH + 1] = {};
    int32_t size_ = 0;
};

// FALLBACK compared with a result. A height is a Python int compared with
// FALLBACK by identity, so after `FALLBACK = 0` every height 0 counts as
// FALLBACK. fallback_height() is the height h when `fallback` is the
// interpreter's own int object for h (0 to DEPTH), else -1.
[[nodiscard]] inline int fallback_height(PyObject* fallback) noexcept {
    if (!PyLong_CheckExact(fallback)) return -1;
    auto* number = reinterpret_cast<PyLongObject*>(fallback);
    if (!PyUnstable_Long_IsCompact(number)) return -1;
    const Py_ssize_t v = PyUnstable_Long_CompactValue(number);
    if (v < 0 || v > DEPTH) return -1;
    // Small ints are preallocated: this neither allocates nor fails.
    PyObject* own = PyLong_FromSsize_t(v);
    const int height = own == fallback ? static_cast<int>(v) : -1;
    Py_XDECREF(own);
    return height;
}

// Whether the height `height` (never negative) is FALLBACK itself.
[[nodiscard]] inline bool height_is_fallback(int height, PyObject* fallback) noexcept {
    return height == fallback_height(fallback);
}

}  // namespace qez
