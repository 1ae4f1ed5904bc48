#include "digest/shape.hpp"

#include <cmath>
#include <cstdint>

#include "digest/ptr_table.hpp"
#include "encoding/held.hpp"
#include "encoding/sequence.hpp"
#include "module.hpp"

namespace qez::digest {

int fallback_height(PyObject* fallback) {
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

namespace {

constexpr int8_t WALKING = -1;

// One walk. `memo` and `active` are a single table: a container is absent,
// being walked (WALKING: meeting it again is a cycle) or done (its height).
// A declined or failed walk ends at once, so a WALKING entry left behind by
// one is never read.
//
// The globals the walk reads (FALLBACK, math, math.isfinite) are resolved at
// the first place they are needed and kept until Python code next runs; only
// a rebound math.isfinite runs Python code here.
class Walk {
public:
    int visit(PyObject* item, int depth) {
        PyTypeObject* kind = Py_TYPE(item);
        int result;
        if (depth > DEPTH)
            result = declined();
        else if (item == Py_None || kind == &PyBool_Type || kind == &PyLong_Type ||
                 kind == &PyUnicode_Type || kind == &PyBytes_Type)
            return 0;
        else if (kind == &PyFloat_Type)
            result = visit_float(item);
        else if (kind == &PyTuple_Type || kind == &PyList_Type || kind == &PyDict_Type)
            result = visit_container(item, depth, kind);
        else
            result = declined();
        if (result == SHAPE_ERROR) add_traceback("shape");
        return result;
    }

private:
    int resolve_fallback() {
        if (fallback_known_) return 0;
        Ref fallback = lookup_global(c.FALLBACK);
        if (!fallback) return -1;
        fallback_height_ = fallback_height(fallback.get());
        fallback_known_ = true;
        return 0;
    }

    // `return FALLBACK`: reading the name can fail.
    int declined() { return resolve_fallback() < 0 ? SHAPE_ERROR : SHAPE_DECLINED; }

    void python_ran() {
        fallback_known_ = false;
        native_isfinite_ = false;
    }

    int visit_float(PyObject* item) {
        if (!native_isfinite_) {
            Ref math = lookup_global(c.math);
            if (!math) return SHAPE_ERROR;
            if (math.get() == state.seen_math && Py_IS_TYPE(math.get(), &PyModule_Type)) {
                PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(math.get()), c.isfinite);
                if (!found && PyErr_Occurred()) return SHAPE_ERROR;
                native_isfinite_ = found && found == state.seen_isfinite;
            }
            if (!native_isfinite_) return call_isfinite(math.get(), item);
        }
        return std::isfinite(PyFloat_AS_DOUBLE(item)) ? 0 : declined();
    }

    int call_isfinite(PyObject* math, PyObject* item) {
        Ref isfinite = Ref::steal(PyObject_GetAttr(math, c.isfinite));
        python_ran();
        if (!isfinite) return SHAPE_ERROR;
        Ref answer = Ref::steal(PyObject_CallOneArg(isfinite.get(), item));
        python_ran();
        if (!answer) return SHAPE_ERROR;
        const int finite = PyObject_IsTrue(answer.get());
        python_ran();
        if (finite < 0) return SHAPE_ERROR;
        return finite ? 0 : declined();
    }

    // visit() of an element. Scalars that need no Python code are judged in
    // place; anything else is held while it is visited, since a rebound
    // isfinite may drop the container's reference to it.
    int child_height(PyObject* child, int child_depth, bool held = false) {
        if (child_depth <= DEPTH) {
            PyTypeObject* kind = Py_TYPE(child);
            if (child == Py_None || kind == &PyLong_Type || kind == &PyUnicode_Type ||
                kind == &PyBool_Type || kind == &PyBytes_Type)
                return 0;
            if (kind == &PyFloat_Type && native_isfinite_ && std::isfinite(PyFloat_AS_DOUBLE(child)))
                return 0;
        }
        if (held) return visit(child, child_depth);
        Ref hold = Ref::borrow(child);
        return visit(hold.get(), child_depth);
    }

    // What the parent does with a child's result: FALLBACK (by identity) ends
    // the container's walk, anything else is a height.
    int child_declines(int height) {
        if (height == SHAPE_DECLINED) return 1;
        if (resolve_fallback() < 0) return -1;
        return height == fallback_height_;
    }

    // `item` is held once by the walk itself (the driver's reference to the
    // argument, child_height's to an element). A container with no other
    // reference than the one it was reached through can be met only once,
    // and every cycle passes through a container with two, so only those with
    // more are entered in the table: a parsed document needs no table at all.
    int visit_container(PyObject* item, int depth, PyTypeObject* kind) {
        const bool shared = Py_REFCNT(item) > 2;
        if (int8_t* entry = shared ? seen_.find(item) : nullptr) {
            if (*entry == WALKING) return declined();
            const int cached = *entry;
            return depth + cached <= DEPTH ? cached : declined();
        }
        if (kind == &PyDict_Type) return visit_dict(item, depth, shared);
        if (shared) seen_.insert(item, WALKING);
        int maximum = -1;
        {
            const bool is_list = kind == &PyList_Type;
            for (Py_ssize_t i = 0; i < Py_SIZE(item); ++i) {
                PyObject* const* items = encoding::items_of(item, is_list);
                encoding::prefetch_ahead(items, i, Py_SIZE(item));
                const int height = child_height(items[i], depth + 1);
                if (height == SHAPE_ERROR) return SHAPE_ERROR;
                const int declines = child_declines(height);
                if (declines) return declines < 0 ? SHAPE_ERROR : declined();
                if (height > maximum) maximum = height;
            }
        }
        return done(item, shared, maximum + 1);
    }

    // A dict's keys are all tested before anything else happens to it; the
    // values, gathered (and held) in the same pass, are walked after.
    int visit_dict(PyObject* item, int depth, bool shared) {
        const Py_ssize_t size = PyDict_GET_SIZE(item);
        Held values;
        values.reserve(static_cast<size_t>(size));
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(item, &pos, &key, &value)) {
            if (!Py_IS_TYPE(key, &PyUnicode_Type)) return declined();
            if (values.push(value)) Py_INCREF(value);
        }
        if (shared) seen_.insert(item, WALKING);
        int maximum = -1;
        for (PyObject* child : values) {
            const int height = child_height(child, depth + 1, true);
            if (height == SHAPE_ERROR) return SHAPE_ERROR;
            const int declines = child_declines(height);
            if (declines) return declines < 0 ? SHAPE_ERROR : declined();
            // What iterating a changed dict would say; only a rebound
            // isfinite can change it.
            if (PyDict_GET_SIZE(item) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return SHAPE_ERROR;
            }
            if (height > maximum) maximum = height;
        }
        return done(item, shared, maximum + 1);
    }

    int done(PyObject* item, bool shared, int height) {
        if (!shared) return height;
        if (int8_t* entry = seen_.find(item))
            *entry = static_cast<int8_t>(height);
        else
            seen_.insert(item, static_cast<int8_t>(height));
        return height;
    }

    // Strong references to a dict's values while they are walked.
    class Held : public encoding::Slots<PyObject*, 16> {
    public:
        ~Held() {
            for (PyObject* object : *this) Py_DECREF(object);
        }
    };

    PtrTable<int8_t> seen_;
    bool fallback_known_ = false;
    int fallback_height_ = -1;
    bool native_isfinite_ = false;
};

}  // namespace

int shape(PyObject* value) {
    Ref hold = Ref::borrow(value);  // the walk's own reference, as for every element
    Walk walk;
    return walk.visit(hold.get(), 0);
}

}  // namespace qez::digest
