// The module frame: definition, two-phase initialisation, the call surface of
// the public functions and the recursion budget.

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>


#include "digest/digest.hpp"
#include "encoding/json_buffer.hpp"
#include "graph/graph.hpp"
#include "module.hpp"

#include <frameobject.h>  // PyFrame_New, PyFrame_GetBack: after Python.h

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 12
#error "this module is written for the CPython 3.12 C API"
#endif

namespace qez {

Constants c;
State state;

namespace {

// One code object per function name, made on first use; traceback entries
// are only added on error paths, so this stays small.
PyCodeObject* traceback_code(const char* qualified) {
    static std::unordered_map<std::string, PyCodeObject*>* codes = nullptr;
    if (!codes) codes = new (std::nothrow) std::unordered_map<std::string, PyCodeObject*>();
    if (!codes) return nullptr;
    try {
        auto it = codes->find(qualified);
        if (it != codes->end()) return it->second;
        PyCodeObject* code = PyCode_NewEmpty("_primitive_walk.cpp", qualified, 0);
        if (!code) return nullptr;
        codes->emplace(qualified, code);
        return code;
    } catch (...) {
        return nullptr;
    }
}

void add_traceback_entry(const char* qualified) {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    PyObject* globals = state.namespace_;
    Ref fallback_globals;
    if (!globals) {
        fallback_globals = Ref::steal(PyDict_New());
        globals = fallback_globals.get();
    }
    PyCodeObject* code = globals ? traceback_code(qualified) : nullptr;
    PyFrameObject* frame = code ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    // Failing to decorate the traceback must not replace the real error.
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (frame) {
        (void)PyTraceBack_Here(frame);
        Py_DECREF(frame);
    }
}

}  // namespace

void add_traceback(const char* function) {
    // No heap string here: this runs on error paths outside any try block,
    // and a std::bad_alloc must never reach the interpreter.
    char qualified[160];
    std::snprintf(qualified, sizeof qualified, "%s.%s", MODULE_NAME, function);
    add_traceback_entry(qualified);
}

// ---------------------------------------------------------------------------
// Recursion budget

namespace {

constexpr int BUDGET_FRAMES = 64;
constexpr long BUDGET_LIMIT = 512;

Ref get_attr(PyObject* owner, PyObject* name) { return Ref::steal(PyObject_GetAttr(owner, name)); }

// 1 when the limit read from sys is below 512, 0 when not, -1 on error.
int limit_too_low(PyObject* limit) {
    if (PyLong_CheckExact(limit)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(limit, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow) return overflow < 0;
        return v < BUDGET_LIMIT;
    }
    Ref less = Ref::steal(PyObject_RichCompare(limit, c.int_512, Py_LT));
    if (!less) return -1;
    return PyObject_IsTrue(less.get());
}

// The frame walk over what sys._getframe() returned, by attribute reads.
int count_frames(Ref frame) {
    if (frame.get() == Py_None) return 1;
    int frames = 0;
    for (;;) {
        Ref back = get_attr(frame.get(), c.f_back);
        if (!back) return -1;
        if (back.get() == Py_None) return frames < BUDGET_FRAMES;
        if (frames >= BUDGET_FRAMES) return 0;
        ++frames;
        frame = std::move(back);
    }
}

// The same walk over the interpreter's own frames, for when `sys._getframe`
// is still the function seen at import: the same frames, the same audit event.
// Every frame on the calling thread's stack keeps its frame object alive
// while it runs, and nothing here runs Python code, so the walk can hold
// each frame borrowed; PyFrame_GetBack still makes a missing frame object,
// as reading f_back does.
int count_native_frames(PyFrameObject* start) {
    if (PySys_Audit("sys._getframe", "(O)", reinterpret_cast<PyObject*>(start)) < 0) return -1;
    // A hook may have run Python code; the starting frame is still running.
    PyFrameObject* frame = start;
    for (int frames = 0;; ++frames) {
        PyFrameObject* back = PyFrame_GetBack(frame);
        if (!back) {
            if (PyErr_Occurred()) return -1;
            return frames < BUDGET_FRAMES;
        }
        Py_DECREF(back);  // its own frame still holds it
        if (frames >= BUDGET_FRAMES) return 0;
        frame = back;
    }
}

int budget_impl() {
    if (globals::as_seen() & globals::SYS) {
        // Both lookups of sys and both attribute reads would find the
        // functions seen at import, which the path below then runs natively.
        if (Py_GetRecursionLimit() < BUDGET_LIMIT) return 0;
        if (PyFrameObject* start = PyEval_GetFrame()) return count_native_frames(start);
    }
    Ref sys = lookup_global(c.sys);
    if (!sys) return -1;
    Ref getrecursionlimit = get_attr(sys.get(), c.getrecursionlimit);
    if (!getrecursionlimit) return -1;
    int low;
    if (getrecursionlimit.get() == globals::imported().getrecursionlimit) {
        low = Py_GetRecursionLimit() < BUDGET_LIMIT;
    } else {
        Ref limit = Ref::steal(PyObject_CallNoArgs(getrecursionlimit.get()));
        if (!limit) return -1;
        low = limit_too_low(limit.get());
    }
    if (low != 0) return low < 0 ? -1 : 0;

    sys = lookup_global(c.sys);
    if (!sys) return -1;
    Ref getframe = get_attr(sys.get(), c._getframe);
    if (!getframe) return -1;
    if (getframe.get() == globals::imported().getframe) {
        // PyEval_GetFrame() gives no frame both when there is none and when
        // making its object failed (it clears that error); the call below
        // then raises what sys._getframe() itself would.
        if (PyFrameObject* start = PyEval_GetFrame()) return count_native_frames(start);
    }
    Ref frame = Ref::steal(PyObject_CallNoArgs(getframe.get()));
    if (!frame) return -1;
    return count_frames(std::move(frame));
}

}  // namespace

int budget() {
    int result = budget_impl();
    if (result < 0) add_traceback("budget");
    return result;
}

// ---------------------------------------------------------------------------
// Call surface

namespace {

int count_error(const char* function, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "exactly", static_cast<Py_ssize_t>(1), "", given);
    return -1;
}

// Binds the single `value` parameter the way the interpreter's own argument
// parsing does. Sets *value to a borrowed argument; -1 with TypeError set.
int bind_value(const char* function, PyObject* const* args, Py_ssize_t nargsf,
               PyObject* kwnames, PyObject** value) {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (n != 1) return count_error(function, n);
        *value = args[0];
        return 0;
    }
    if (n > 1) return count_error(function, n);
    PyObject* bound = n == 1 ? args[0] : nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
            return -1;
        }
        if (name == c.value || PyUnicode_Compare(name, c.value) == 0) {
            if (bound) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             function, name);
                return -1;
            }
            bound = args[n + i];
            continue;
        }
        if (PyErr_Occurred()) return -1;
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     name);
        return -1;
    }
    if (!bound) return count_error(function, n);
    *value = bound;
    return 0;
}

using Driver = Ref (*)(PyObject*);

PyObject* call_walker(const char* function, Driver driver, PyObject* const* args,
                      Py_ssize_t nargsf, PyObject* kwnames) {
    PyObject* borrowed = nullptr;
    if (bind_value(function, args, nargsf, kwnames, &borrowed) < 0) {
        add_traceback(function);
        return nullptr;
    }
    Ref value = Ref::borrow(borrowed);
    Ref result;
    try {
        result = driver(value.get());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected native exception");
    }
    if (!result) {
        add_traceback(function);
        return nullptr;
    }
    return result.release();
}

PyObject* py_independent_primitive_graph(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                                         PyObject* kwnames) {
    return call_walker("independent_primitive_graph", graph::independent_primitive_graph, args,
                       nargsf, kwnames);
}

PyObject* py_whole_body_digest(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                               PyObject* kwnames) {
    return call_walker("whole_body_digest", digest::whole_body_digest, args, nargsf, kwnames);
}

PyObject* py_compiled_abi(PyObject*, PyObject* const*, Py_ssize_t nargsf, PyObject* kwnames) {
    Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", "compiled_abi", "takes no keyword arguments");
    } else if (n != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", "compiled_abi",
                     "takes no arguments", n);
    } else {
        // Fixed at build time: the headers' version and the target's word size.
        constexpr long major = PY_MAJOR_VERSION;
        constexpr long minor = PY_MINOR_VERSION;
        constexpr unsigned long bits = sizeof(void*) * CHAR_BIT;
        Ref v0 = Ref::steal(PyLong_FromLong(major));
        Ref v1 = Ref::steal(PyLong_FromLong(minor));
        Ref v2 = Ref::steal(PyLong_FromUnsignedLong(bits));
        if (v0 && v1 && v2) {
            PyObject* result = PyTuple_Pack(4, v0.get(), v1.get(), v2.get(), c.abi_tag);
            if (result) return result;
        }
    }
    add_traceback("compiled_abi");
    return nullptr;
}

// The text signatures give inspect.signature() its answer while __doc__
// stays None (nothing follows the "--" marker).
PyMethodDef public_functions[] = {
    {"independent_primitive_graph", reinterpret_cast<PyCFunction>(
                                        reinterpret_cast<void (*)()>(py_independent_primitive_graph)),
     METH_FASTCALL | METH_KEYWORDS, "independent_primitive_graph($module, /, value)\n--\n\n"},
    {"whole_body_digest",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_whole_body_digest)),
     METH_FASTCALL | METH_KEYWORDS, "whole_body_digest($module, /, value)\n--\n\n"},
    {"compiled_abi", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_compiled_abi)),
     METH_FASTCALL | METH_KEYWORDS, "compiled_abi($module, /)\n--\n\n"},
};

// ---------------------------------------------------------------------------
// Creation phase

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    int64_t id = PyInterpreterState_GetID(PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (id == -1) return nullptr;
    if (state.interpreter == -1) {
        state.interpreter = id;
    } else if (state.interpreter != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (state.module) return Py_NewRef(state.module);

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* ns = PyModule_GetDict(module.get());
    struct Copy {
        const char* from;
        const char* to;
        bool keep_none;
    };
    static const Copy copies[] = {{"loader", "__loader__", true},
                                  {"origin", "__file__", true},
                                  {"parent", "__package__", true},
                                  {"submodule_search_locations", "__path__", false}};
    for (const Copy& copy : copies) {
        Ref v = Ref::steal(PyObject_GetAttrString(spec, copy.from));
        if (!v) {
            if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                continue;
            }
            return nullptr;
        }
        if (v.get() == Py_None && !copy.keep_none) continue;
        if (PyDict_SetItemString(ns, copy.to, v.get()) < 0) return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Execution phase

int intern(PyObject** slot, const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) return -1;
    Py_XSETREF(*slot, s);
    return PyObject_Hash(s) == -1 ? -1 : 0;
}

int small_int(PyObject** slot, long v) {
    PyObject* i = PyLong_FromLong(v);
    if (!i) return -1;
    Py_XSETREF(*slot, i);
    return 0;
}

// Step 5: texts, byte strings and small integers.
int make_constants() {
    struct Text {
        PyObject** slot;
        const char* text;
    };
    const Text texts[] = {
        {&c.math, "math"},
        {&c.json, "json"},
        {&c.hashlib, "hashlib"},
        {&c.sys, "sys"},
        {&c.FALLBACK, "FALLBACK"},
        {&c.isfinite, "isfinite"},
        {&c.dumps, "dumps"},
        {&c.sha256, "sha256"},
        {&c.update, "update"},
        {&c.hexdigest, "hexdigest"},
        {&c.getrecursionlimit, "getrecursionlimit"},
        {&c._getframe, "_getframe"},
        {&c.f_back, "f_back"},
        {&c.hex, "hex"},
        {&c.encode, "encode"},
        {&c.name, "__name__"},
        {&c.value, "value"},
        {&c.digest, "digest"},
        {&c.separators, "separators"},
        {&c.allow_nan, "allow_nan"},
        {&c.utf8, "utf8"},
        {&c.surrogatepass, "surrogatepass"},
        {&c.tag_float64, "float64"},
        {&c.tag_bytes, "bytes"},
        {&c.tag_dict, "dict"},
        {&c.abi_tag, "qez-exact-primitives-v1"},
        {&c.comma, ","},
        {&c.colon, ":"},
    };
    for (const Text& t : texts) {
        if (intern(t.slot, t.text) < 0) return -1;
    }
    struct Small {
        PyObject** slot;
        long value;
    };
    const Small ints[] = {{&c.int_0, 0}, {&c.int_minus_1, -1}, {&c.int_1, 1}, {&c.int_7, 7},
                          {&c.int_8, 8}, {&c.int_9, 9},       {&c.int_512, 512}};
    for (const Small& s : ints) {
        if (small_int(s.slot, s.value) < 0) return -1;
    }
    return 0;
}

// Step 7: the builtins bound once.
int bind_builtin(PyObject** slot, const char* text) {
    Ref name = Ref::steal(PyUnicode_InternFromString(text));
    if (!name) return -1;
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(state.builtins), name.get());
    if (!found) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
        return -1;
    }
    Py_XSETREF(*slot, Py_NewRef(found));
    return 0;
}

// Step 7, continued: the tuples the writers pass to json.dumps.
int make_tuples() {
    PyObject* separators = PyTuple_Pack(2, c.comma, c.colon);
    if (!separators) return -1;
    Py_XSETREF(c.separators_value, separators);
    PyObject* kwnames = PyTuple_Pack(2, c.separators, c.allow_nan);
    if (!kwnames) return -1;
    Py_XSETREF(c.dumps_kwnames, kwnames);
    return 0;
}

// Step 9: `import math` (and so on) at module level. The machinery takes
// the sys.modules entry when there is one and, like the statement, raises
// ModuleNotFoundError for an entry that is None.
int import_into_namespace(PyObject* ns, PyObject* name) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(name, ns, locals.get(), nullptr, 0));
    if (!module) return -1;
    return PyDict_SetItem(ns, name, module.get());
}

int make_functions(PyObject* module, PyObject* ns) {
    Ref module_name = Ref::steal(PyUnicode_FromString(MODULE_NAME));
    if (!module_name) return -1;
    for (PyMethodDef& def : public_functions) {
        Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!function) return -1;
        if (PyDict_SetItemString(ns, def.ml_name, function.get()) < 0) return -1;
    }
    return 0;
}

int exec_steps(PyObject* module, int* step) {
    // 3
    *step = 3;
    Py_XSETREF(state.namespace_, Py_NewRef(PyModule_GetDict(module)));
    PyObject* ns = state.namespace_;
    // Straight from the import machinery: PyImport_ImportModule would call
    // whatever builtins.__import__ currently is.
    PyObject* builtins = PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0);
    if (!builtins) return -1;
    // Later lookups read its dict; a non-module here fails the import instead.
    if (!PyModule_GetDict(builtins)) {
        Py_DECREF(builtins);
        return -1;
    }
    Py_XSETREF(state.builtins, builtins);
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return -1;

    // 4
    *step = 4;
    const unsigned long built = (3UL << 8) | 12UL;
    const unsigned long running = Py_Version >> 16;
    if (running != built) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime "
                             "version %d.%d",
                             3, 12, MODULE_NAME, "does not match",
                             static_cast<int>(running >> 8), static_cast<int>(running & 0xff)) < 0)
            return -1;
    }

    // 5
    *step = 5;
    if (make_constants() < 0) return -1;

    // 6
    *step = 6;
    {
        PyObject* modules = PyImport_GetModuleDict();
        Ref full_name = Ref::steal(PyUnicode_FromString(MODULE_NAME));
        if (!full_name) return -1;
        int present = PySequence_Contains(modules, full_name.get());
        if (present < 0) return -1;
        if (!present && PyObject_SetItem(modules, full_name.get(), module) < 0) return -1;
    }

    // 7
    *step = 7;
    if (bind_builtin(&state.object, "object") < 0) return -1;
    if (bind_builtin(&state.id, "id") < 0) return -1;
    if (make_tuples() < 0) return -1;

    // 8
    *step = 8;
    if (encoding::ready_json_buffer(module) < 0) return -1;

    // 9
    *step = 9;
    if (import_into_namespace(ns, c.math) < 0) return -1;
    if (import_into_namespace(ns, c.json) < 0) return -1;
    if (import_into_namespace(ns, c.hashlib) < 0) return -1;
    if (import_into_namespace(ns, c.sys) < 0) return -1;

    // 10
    *step = 10;
    {
        Ref fallback = Ref::steal(PyObject_CallNoArgs(state.object));
        if (!fallback) return -1;
        if (PyDict_SetItem(ns, c.FALLBACK, fallback.get()) < 0) return -1;
    }

    // 11: LIMIT and DEPTH are compile-time constants of the walks.
    *step = 11;

    // 12
    *step = 12;
    if (make_functions(module, ns) < 0) return -1;

    // 13
    *step = 13;
    {
        Ref test = Ref::steal(PyDict_New());
        if (!test) return -1;
        if (PyDict_SetItemString(ns, "__test__", test.get()) < 0) return -1;
    }
    globals::start(ns);
    return 0;
}

int exec_module(PyObject* module) {
    // 1
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_primitive_walk' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    // 2
    state.module = Py_NewRef(module);
    int step = 2;
    int result;
    try {
        result = exec_steps(module, &step);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        result = -1;
    }
    if (result == 0) return 0;
    if (step > 5) add_traceback_entry("init kelvaroth.drummelin.qez._primitive_walk");
    // Forget the module so that a later import starts afresh.
    Py_CLEAR(state.module);
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_primitive_walk",  // m_name
    nullptr,            // m_doc
    0,                  // m_size
    no_methods,         // m_methods
    slots,              // m_slots
    nullptr,            // m_traverse
    nullptr,            // m_clear
    nullptr,            // m_free
};

}  // namespace
}  // namespace qez

PyMODINIT_FUNC PyInit__primitive_walk(void) { return PyModuleDef_Init(&qez::definition); }
