#include "globals.hpp"

#include <cmath>

#include "module.hpp"

namespace qez {

Ref lookup_global(PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(state.namespace_, name);
    if (found) return Ref::borrow(found);
    if (PyErr_Occurred()) return {};
    Ref builtins = Ref::borrow(state.builtins);
    found = PyDict_GetItemWithError(PyModule_GetDict(builtins.get()), name);
    if (found) return Ref::borrow(found);
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return {};
}

namespace globals {

namespace detail {
Watch watch;
}  // namespace detail

namespace {

using detail::watch;
Imported& seen = watch.seen;
int watcher = -1;

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    watch.changed = true;
    return 0;
}

// A lookup of an exact str in this dict compares keys by identity and by
// str equality alone: nothing else can run.
bool str_keys_only(PyObject* dict) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// What `dict` binds `name` to, read without running code (the dict holds
// exact-str keys only); nullptr for nothing.
PyObject* peek(PyObject* dict, PyObject* name) {
    PyObject* found = PyDict_GetItemWithError(dict, name);
    if (!found) PyErr_Clear();  // not for exact-str keys; a lookup at use says
    return found;
}

// Whether the namespace binds `name` to the plain module `module` whose
// dict, holding exact-str keys only, binds `attribute` to `function`.
bool module_as_seen(PyObject* ns, PyObject* name, PyObject* module, PyObject* attribute,
                    PyObject* function) {
    if (!module || !function || peek(ns, name) != module || !PyModule_CheckExact(module))
        return false;
    PyObject* dict = PyModule_GetDict(module);
    return str_keys_only(dict) && peek(dict, attribute) == function;
}

unsigned compute() {
    PyObject* ns = state.namespace_;
    watch.fallback = nullptr;
    if (!str_keys_only(ns)) return 0;
    unsigned found = 0;
    if (module_as_seen(ns, c.sys, seen.sys, c.getrecursionlimit, seen.getrecursionlimit) &&
        peek(PyModule_GetDict(seen.sys), c._getframe) == seen.getframe)
        found |= SYS;
    if (module_as_seen(ns, c.math, seen.math, c.isfinite, seen.isfinite)) found |= MATH;
    if (module_as_seen(ns, c.json, seen.json, c.dumps, seen.dumps)) found |= JSON;
    if (module_as_seen(ns, c.hashlib, seen.hashlib, c.sha256, seen.sha256)) found |= HASHLIB;
    if ((watch.fallback = peek(ns, c.FALLBACK))) found |= FALLBACK;
    return found;
}

// A module attribute as stored, without running any __getattr__ hook.
PyObject* stored(PyObject* module, PyObject* name) {
    if (!module || !PyModule_Check(module)) return nullptr;
    return PyDict_GetItemWithError(PyModule_GetDict(module), name);
}

void remember(PyObject** slot, PyObject* value) {
    if (!value) PyErr_Clear();
    *slot = Py_XNewRef(value);
}

}  // namespace

namespace detail {

unsigned recompute() noexcept {
    if (watcher < 0) return 0;
    watch.changed = false;
    watch.answer = compute();
    return watch.answer;
}

}  // namespace detail

void start(PyObject* ns) noexcept {
    if (watcher >= 0) return;
    // The import has just bound these; modules of other types are never
    // treated as seen.
    remember(&seen.math, PyDict_GetItemWithError(ns, c.math));
    remember(&seen.json, PyDict_GetItemWithError(ns, c.json));
    remember(&seen.hashlib, PyDict_GetItemWithError(ns, c.hashlib));
    remember(&seen.sys, PyDict_GetItemWithError(ns, c.sys));
    remember(&seen.isfinite, stored(seen.math, c.isfinite));
    remember(&seen.dumps, stored(seen.json, c.dumps));
    remember(&seen.sha256, stored(seen.hashlib, c.sha256));
    remember(&seen.getrecursionlimit, stored(seen.sys, c.getrecursionlimit));
    remember(&seen.getframe, stored(seen.sys, c._getframe));

    const int id = PyDict_AddWatcher(on_change);
    if (id < 0) {
        PyErr_Clear();  // every slot taken: the lookups are simply always made
        return;
    }
    bool ok = PyDict_Watch(id, ns) == 0;
    for (PyObject* module : {seen.sys, seen.math, seen.json, seen.hashlib}) {
        if (ok && module && PyModule_CheckExact(module))
            ok = PyDict_Watch(id, PyModule_GetDict(module)) == 0;
    }
    if (!ok) {
        PyErr_Clear();
        (void)PyDict_ClearWatcher(id);
        PyErr_Clear();
        return;
    }
    watcher = id;
    watch.changed = true;
}

}  // namespace globals

// ---------------------------------------------------------------------------
// Known

Known::Known() noexcept {
    if (globals::as_seen(globals::FALLBACK | globals::MATH)) {
        // Unchanged since it was found, so still bound.
        fallback_ = Ref::borrow(globals::detail::watch.fallback);
        fallback_known_ = true;
        isfinite_native_ = true;
        quiet_ = true;
    }
}

PyObject* Known::refresh() {
    Ref found;
    {
        PythonRuns runs(*this);
        found = lookup_global(c.FALLBACK);
        if (!found) return nullptr;
        // The sentinel read before may have a finaliser.
        fallback_ = std::move(found);
    }
    // What the lookup returned is bound now, whatever ran inside it.
    fallback_known_ = true;
    return fallback_.get();
}

int Known::finite(PyObject* item) {
    if (isfinite_native_) return std::isfinite(PyFloat_AS_DOUBLE(item)) ? 1 : 0;
    // The calls below may drop the value's last reference to the float.
    Ref held = Ref::borrow(item);
    Ref function;
    {
        PythonRuns runs(*this);
        Ref math = lookup_global(c.math);
        if (!math) return -1;
        function = Ref::steal(PyObject_GetAttr(math.get(), c.isfinite));
        if (!function) return -1;
    }
    int result;
    if (function.get() == globals::imported().isfinite) {
        // math.isfinite itself on an exact float runs no code of anyone's.
        result = std::isfinite(PyFloat_AS_DOUBLE(item)) ? 1 : 0;
    } else {
        PythonRuns runs(*this);
        Ref answer = Ref::steal(PyObject_CallOneArg(function.get(), item));
        result = answer ? PyObject_IsTrue(answer.get()) : -1;
        answer.reset();
        function.reset();
        held.reset();
    }
    return result;
}

void Known::drop(Ref& held) {
    if (!held) return;
    if (Py_REFCNT(held.get()) == 1) {
        PythonRuns runs(*this);
        held.reset();
    } else {
        held.reset();
    }
}

}  // namespace qez
