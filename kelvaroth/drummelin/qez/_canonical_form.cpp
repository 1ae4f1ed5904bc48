// _canonical_form: the typed canonical form written natively, the check that
// the pure-Python path asks before it walks a part of a value itself, the
// digest as bytes, and the cap on the threads a digest may use.
// The work is _primitive_walk's (form_api.hpp), reached through the library
// the interpreter loaded for it, so that its namespace stays as it is and
// both share one engine and one set of globals.

#include <dlfcn.h>

#include "form_api.hpp"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 12
#error "this module is written for the CPython 3.12 C API"
#endif

namespace {

// Set by the first successful execution, for the process's life.
const QezFormApi* api = nullptr;

PyObject* canonical_form(PyObject*, PyObject* value) { return api->canonical_form(value); }

PyObject* digest(PyObject*, PyObject* value) { return api->digest(value); }

PyObject* accepts(PyObject*, PyObject* value) {
    const int accepted = api->accepts(value);
    return accepted < 0 ? nullptr : PyBool_FromLong(accepted);
}

// -1 or a count; no other int is given by the package.
PyObject* set_thread_cap(PyObject*, PyObject* cap) {
    const long count = PyLong_AsLong(cap);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    api->set_thread_cap(count);
    Py_RETURN_NONE;
}

PyObject* thread_cap(PyObject*, PyObject*) { return PyLong_FromLong(api->thread_cap()); }

// The table of the _primitive_walk beside this module (same package), once
// that is imported. nullptr with ImportError set when it cannot be had.
const QezFormApi* find_api(PyObject* module) {
    PyObject* name = PyModule_GetNameObject(module);
    if (!name) return nullptr;
    const Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
    PyObject* sibling = nullptr;
    if (dot >= 0) {
        PyObject* package = PyUnicode_Substring(name, 0, dot);
        if (package) sibling = PyUnicode_FromFormat("%U._primitive_walk", package);
        Py_XDECREF(package);
    } else if (dot == -1) {
        sibling = PyUnicode_FromString("_primitive_walk");
    }
    Py_DECREF(name);
    if (!sibling) return nullptr;
    PyObject* primitive = PyImport_Import(sibling);
    Py_DECREF(sibling);
    if (!primitive) return nullptr;

    // The library the interpreter loaded for it: RTLD_NOLOAD, as a second
    // copy would have no module of its own behind it.
    const QezFormApi* table = nullptr;
    PyObject* spec = PyObject_GetAttrString(primitive, "__spec__");
    PyObject* origin = spec ? PyObject_GetAttrString(spec, "origin") : nullptr;
    Py_XDECREF(spec);
    PyObject* path = nullptr;
    if (origin && PyUnicode_Check(origin)) path = PyUnicode_EncodeFSDefault(origin);
    Py_XDECREF(origin);
    if (path) {
        void* library = dlopen(PyBytes_AS_STRING(path), RTLD_NOW | RTLD_NOLOAD);
        if (library) {
            auto* lend =
                reinterpret_cast<const QezFormApi* (*)(void)>(dlsym(library, qez::FORM_API_SYMBOL));
            if (lend) table = lend();
            // The interpreter keeps its own handle open for the process's life.
            dlclose(library);
        }
        Py_DECREF(path);
    }
    if (!PyErr_Occurred() &&
        (!table || table->version != qez::FORM_API_VERSION || table->module != primitive))
        PyErr_SetString(PyExc_ImportError,
                        "_canonical_form: the _primitive_walk beside it is not of the same build");
    if (PyErr_Occurred()) table = nullptr;
    Py_DECREF(primitive);  // the table's module holds itself for the process's life
    return table;
}

int exec_module(PyObject* module) {
    if (api) return 0;
    api = find_api(module);
    return api ? 0 : -1;
}

PyMethodDef methods[] = {
    {"canonical_form", canonical_form, METH_O,
     "canonical_form($module, value, /)\n--\n\n"
     "The typed canonical form of value as bytes, or None where the native\n"
     "walk declines value (the pure-Python path then writes it)."},
    {"accepts", accepts, METH_O,
     "accepts($module, value, /)\n--\n\n"
     "True when the native walk takes value whole, so that its form can be\n"
     "written; False when it declines it (which names no fault)."},
    {"digest", digest, METH_O,
     "digest($module, value, /)\n--\n\n"
     "_primitive_walk.whole_body_digest(value) as the digest's 32 bytes where\n"
     "the native engine hashed value; else what it returned, in a tuple of one\n"
     "(FALLBACK where it declines value)."},
    {"set_thread_cap", set_thread_cap, METH_O,
     "set_thread_cap($module, cap, /)\n--\n\n"
     "The most threads a digest may use, the calling thread among them (below\n"
     "2: none but the caller); -1: as many as the calling thread may run on.\n"
     "Lowering it below 2 ends the thread the digest keeps."},
    {"thread_cap", thread_cap, METH_NOARGS,
     "thread_cap($module, /)\n--\n\n"
     "The cap set_thread_cap set, or -1."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_canonical_form",
    "The typed canonical form written natively, beside _primitive_walk.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__canonical_form(void) { return PyModuleDef_Init(&definition); }
