// The rules that decide whether a value is accepted, written once for every
// walk that validates: the digest's pre-pass (shape), the copy's limits walk,
// the validating writer and the one-pass copy. Each walk keeps its own loops
// and what it measures; the tests they make are stated here: depth, the key
// rule and the key pass, the sharing rule, the active path and the memo's
// depth test (Sharing, for the walks that measure first), the second meeting
// (Meetings, for the one-pass walks), the comparison with FALLBACK, and the
// order of a node's tests in the walks that measure first (PrePass).
//
// The kinds are kind_of()'s (kind.hpp), floats are tested through Known
// (globals.hpp), and a walk's memo is a Memo (memo.hpp). Nothing here runs
// Python code but the lookup of FALLBACK in child_declines().
#pragma once

#include <cstdint>

#include "core/globals.hpp"
#include "core/kind.hpp"
#include "core/memo.hpp"
#include "core/module.hpp"
#include "core/outcome.hpp"
#include "core/ptr_table.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"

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

// The key pass: every key of `dict`, from the PyDict_Next position `pos`
// on, is tested before anything else happens to the dict or its values;
// each(key, value) sees each entry as the pass goes, and must run no Python
// code. False at the first key that is not accepted.
template <class Each>
[[nodiscard]] [[gnu::always_inline]] inline bool key_pass(PyObject* dict, Each each,
                                                          Py_ssize_t pos = 0) {
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!key_accepted(key)) return false;
        each(key, value);
    }
    return true;
}

// The key pass on its own, for a walk that reads the values after it.
[[nodiscard]] inline bool keys_accepted(PyObject* dict, Py_ssize_t pos = 0) noexcept {
    return key_pass(dict, [](PyObject*, PyObject*) noexcept {}, pos);
}

// Sharing: `owners` is how many references `item` has when nothing but the
// walk's own path reaches it (its parent's, and whatever the walk itself
// holds). Only an object with more can be met a second time or lie on a
// cycle, so only those need a memo entry or a place on the active path.
[[nodiscard]] [[gnu::always_inline]] inline bool may_be_shared(PyObject* item,
                                                               Py_ssize_t owners) noexcept {
    return Py_REFCNT(item) > owners;
}

// The shared containers on the current path, outermost first: a container
// met on its own path is a cycle. A walk marks at most one per depth, 0 to
// DEPTH, so the path is at most DEPTH + 1 long and a scan is as quick as a
// hash probe.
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

// What a walk knows of the objects that may be shared: the memo of those it
// has measured, and the active path. Both walks that measure a value before
// anything is made of it (the digest's pre-pass, the copy's limits walk)
// keep theirs here; Entry has the object's `height`.
template <class Entry>
class Sharing {
  public:
    explicit Sharing(Known& known) noexcept : memo_(known) {}

    enum class Met : uint8_t {
        first,     // not met before: the walk goes inside
        declined,  // on its own path (a cycle), or too deep where met again
        again,     // measured before, and accepted here: its entry stands
    };

    // A container that may be shared, met at `depth`, before the walk looks
    // inside it; for `again`, *entry is its memo entry (valid until the next
    // entry is made).
    [[nodiscard]] Met meet(PyObject* item, int32_t depth, const Entry** entry) noexcept {
        if (path_.contains(item)) return Met::declined;
        const Entry* found = memo_.find(item);
        if (!found) return Met::first;
        if (!memo_hit_accepted(depth, found->height)) return Met::declined;
        *entry = found;
        return Met::again;
    }

    [[nodiscard]] Memo<Entry>& memo() noexcept { return memo_; }
    [[nodiscard]] ActivePath& path() noexcept { return path_; }

  private:
    Memo<Entry> memo_;
    ActivePath path_;
};

// The containers that may be shared which a one-pass walk has met (the
// validating writer, the one-pass copy). Such a walk keeps no memo, so it
// cannot tell a container met again from a cycle: meeting one a second time
// ends it, undecided, and the walks with a memo decide.
class Meetings {
  public:
    // Accepted the first time `item` is met, undecided after that; failed
    // with MemoryError set.
    [[nodiscard]] Outcome meet(PyObject* item) noexcept {
        if (met_.find(item)) return Outcome::undecided;
        return met_.put(item, 1) < 0 ? Outcome::failed : Outcome::accepted;
    }

  private:
    PtrTable<char> met_;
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

// What a parent does with a child's result once the child is done: it
// compares the result with FALLBACK, read now (the lookup may fail). Failed
// with NameError set; declined when the child declined, or when the walk's
// results are heights (Heights) and this one is FALLBACK itself; else
// accepted, and the parent goes on. A decline the caller then returns reads
// FALLBACK again, which costs nothing: no Python code ran since this lookup.
template <bool Heights>
[[nodiscard]] [[gnu::always_inline]] inline Outcome child_declines(Known& known, bool declined,
                                                                   int height) {
    PyObject* fallback = known.fallback();
    if (!fallback) return Outcome::failed;
    if (declined) return Outcome::declined;
    if constexpr (Heights) {
        if (height_is_fallback(height, fallback)) return Outcome::declined;
    }
    return Outcome::accepted;
}

// A walk that measures a value before anything is made of it: the digest's
// pre-pass (height and form size) and the copy's limits walk (cost and
// height). It holds what such a walk knows: its Known, through which it reads
// FALLBACK and math.isfinite and makes every call into Python, and its
// Sharing, whose memo has an Entry per shared object measured. Each node is
// tested in one order, depth first, then its kind; `Measure` (the walk
// itself, deriving from PrePass<Measure, Entry>) says what each kind gives,
// and `out...` (where a walk's results beside the returned one go) is handed
// on:
//   Result declined();                          FALLBACK, read now (may fail)
//   Result scalar(item, kind, out...);          None, bool, int, str, bytes
//   Result floating(item, out...);              finite through Known, or not
//   Result container(item, kind, depth, out...);
//   static bool failed(const Result&);          an exception is set
//   static constexpr const char* TRACE;         the traceback entry it adds
// What is measured, the sharing threshold and where a memo entry is made stay
// each walk's own: they are what the two walks answer differently.
template <class Measure, class Entry>
class PrePass {
  public:
    PrePass(const PrePass&) = delete;
    PrePass& operator=(const PrePass&) = delete;

    // One node at `depth`, held by the walk or by its parent.
    template <class... Out>
    auto visit(PyObject* item, int32_t depth, Out... out) {
        Measure& walk = static_cast<Measure&>(*this);
        auto result = node(walk, item, depth, out...);
        if (Measure::failed(result)) add_traceback(Measure::TRACE);
        return result;
    }

  protected:
    Known& known_;
    Sharing<Entry> sharing_;

  private:
    friend Measure;
    // `known` belongs to the call and outlives the walk: the memo drops what
    // it holds through it.
    explicit PrePass(Known& known) noexcept : known_(known), sharing_(known) {}

    template <class... Out>
    [[gnu::always_inline]] static auto node(Measure& walk, PyObject* item, int32_t depth,
                                            Out... out) {
        if (beyond_depth(depth)) return walk.declined();
        switch (const Kind kind = kind_of(item)) {
            case Kind::none:
            case Kind::boolean:
            case Kind::integer:
            case Kind::str:
            case Kind::bytes:
                return walk.scalar(item, kind, out...);
            case Kind::floating:
                return walk.floating(item, out...);
            case Kind::tuple:
            case Kind::list:
            case Kind::dict:
                return walk.container(item, kind, depth, out...);
            case Kind::other:
                break;
        }
        return walk.declined();
    }
};

}  // namespace qez
