// The module definition and its two phases: creation, which makes (or hands
// back) the one module object of the process, and execution, which fills its
// namespace. What it makes is process state, under the lifetime rule of
// process_state.hpp.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/allocation.hpp"
#include "core/globals.hpp"
#include "core/module.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "encoding/json_buffer.hpp"
#include "form_api.hpp"
#include "functions.hpp"

#if PY_MAJOR_VERSION != 3 || PY_MINOR_VERSION != 12
#error "this module is written for the CPython 3.12 C API"
#endif

// getattr(obj, name, None) of the C API: _PyObject_LookupAttr in 3.12,
// PyObject_GetOptionalAttr from 3.13 on, where the first is gone. Both are
// weak, so that this build still loads under a later interpreter (with its
// version warning); one of them is always there.
#pragma weak _PyObject_LookupAttr
extern "C" [[gnu::weak]] int PyObject_GetOptionalAttr(PyObject*, PyObject*, PyObject**);

namespace qez {

namespace {

// 1 with *found, 0 (*found null) where `object` lacks the attribute, -1 with
// an exception set for anything else its lookup raised.
int optional_attribute(PyObject* object, PyObject* name, PyObject** found) {
    // Weak functions: the address is null where the interpreter lacks one.
    auto* lookup =
        &_PyObject_LookupAttr != nullptr ? &_PyObject_LookupAttr : &PyObject_GetOptionalAttr;
    return lookup(object, name, found);
}

// ---------------------------------------------------------------------------
// Creation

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
        Ref from = Ref::steal(PyUnicode_InternFromString(copy.from));
        if (!from) return nullptr;
        // As getattr(spec, name, None): an attribute the spec lacks is no
        // error, and nothing else that its lookup raises is hidden.
        PyObject* found = nullptr;
        if (optional_attribute(spec, from.get(), &found) < 0) return nullptr;
        Ref v = Ref::steal(found);
        if (!v) continue;
        if (v.get() == Py_None && !copy.keep_none) continue;
        if (PyDict_SetItemString(ns, copy.to, v.get()) < 0) return nullptr;
    }
    return module.release();
}

// ---------------------------------------------------------------------------
// Execution

// What execution was doing when it failed. A failure once the constants
// exist gets the module's own traceback entry.
enum class Phase {
    taking_builtins,
    checking_version,
    making_constants,
    registering_module,
    binding_builtins,
    readying_json_buffer,
    importing_modules,
    making_fallback,
    binding_functions,
    binding_test_hook,
};

int intern(PyObject** slot, const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) return -1;
    Py_XSETREF(*slot, s);
    // A failure to hash shows now rather than in a call.
    return PyObject_Hash(s) == -1 ? -1 : 0;
}

// The texts (names interned) and the one integer the module uses.
int make_constants() {
    struct Text {
        PyObject** slot;
        const char* text;
    };
    const Text texts[] = {
        {&constants.math, "math"},
        {&constants.json, "json"},
        {&constants.hashlib, "hashlib"},
        {&constants.sys, "sys"},
        {&constants.FALLBACK, "FALLBACK"},
        {&constants.isfinite, "isfinite"},
        {&constants.dumps, "dumps"},
        {&constants.sha256, "sha256"},
        {&constants.update, "update"},
        {&constants.hexdigest, "hexdigest"},
        {&constants.getrecursionlimit, "getrecursionlimit"},
        {&constants._getframe, "_getframe"},
        {&constants.f_back, "f_back"},
        {&constants.hex, "hex"},
        {&constants.encode, "encode"},
        {&constants.name, "__name__"},
        {&constants.value, "value"},
        {&constants.digest, "digest"},
        {&constants.separators, "separators"},
        {&constants.allow_nan, "allow_nan"},
        {&constants.tag_float64, "float64"},
        {&constants.tag_bytes, "bytes"},
        {&constants.tag_dict, "dict"},
        {&constants.abi_tag, "qez-exact-primitives-v1"},
        {&constants.comma, ","},
        {&constants.colon, ":"},
    };
    for (const Text& t : texts) {
        if (intern(t.slot, t.text) < 0) return -1;
    }
    PyObject* limit = PyLong_FromLong(512);
    if (!limit) return -1;
    Py_XSETREF(constants.int_512, limit);
    return 0;
}

// The builtins namespace of the module, straight from the import machinery:
// PyImport_ImportModule would call whatever builtins.__import__ currently is.
int take_builtins(PyObject* module) {
    PyObject* builtins = PyImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0);
    if (!builtins) return -1;
    // Later lookups read its dict; a non-module here fails the import instead.
    if (!PyModule_GetDict(builtins)) {
        Py_DECREF(builtins);
        return -1;
    }
    Py_XSETREF(state.builtins, builtins);
    return PyObject_SetAttrString(module, "__builtins__", builtins);
}

// A warning only: patch levels are not compared, and a warning turned into
// an error fails the import.
int check_version() {
    const unsigned long built = (3UL << 8) | 12UL;
    const unsigned long running = Py_Version >> 16;
    if (running == built) return 0;
    return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                            "compile time Python version %d.%d of module '%.100s' %s runtime "
                            "version %d.%d",
                            3, 12, MODULE_NAME, "does not match", static_cast<int>(running >> 8),
                            static_cast<int>(running & 0xff));
}

// An existing sys.modules entry under the full name, whatever it holds,
// stays as it is.
int register_module(PyObject* module) {
    PyObject* modules = PyImport_GetModuleDict();
    Ref full_name = Ref::steal(PyUnicode_FromString(MODULE_NAME));
    if (!full_name) return -1;
    const int present = PySequence_Contains(modules, full_name.get());
    if (present < 0) return -1;
    if (present) return 0;
    return PyObject_SetItem(modules, full_name.get(), module);
}

// `object` and `id` are bound once; rebinding them later changes nothing.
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

// The builtins, then the tuples the writers pass to json.dumps.
int bind_builtins() {
    if (bind_builtin(&state.object, "object") < 0) return -1;
    if (bind_builtin(&state.id, "id") < 0) return -1;
    PyObject* separators = PyTuple_Pack(2, constants.comma, constants.colon);
    if (!separators) return -1;
    Py_XSETREF(constants.separators_value, separators);
    PyObject* kwnames = PyTuple_Pack(2, constants.separators, constants.allow_nan);
    if (!kwnames) return -1;
    Py_XSETREF(constants.dumps_kwnames, kwnames);
    return 0;
}

// `import math` (and so on) at module level. The machinery takes the
// sys.modules entry when there is one and, like the statement, raises
// ModuleNotFoundError for an entry that is None.
int import_into_namespace(PyObject* ns, PyObject* name) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    Ref module = Ref::steal(PyImport_ImportModuleLevelObject(name, ns, locals.get(), nullptr, 0));
    if (!module) return -1;
    return PyDict_SetItem(ns, name, module.get());
}

int import_modules(PyObject* ns) {
    for (PyObject* name : {constants.math, constants.json, constants.hashlib, constants.sys}) {
        if (import_into_namespace(ns, name) < 0) return -1;
    }
    return 0;
}

int make_fallback(PyObject* ns) {
    Ref fallback = Ref::steal(PyObject_CallNoArgs(state.object));
    if (!fallback) return -1;
    return PyDict_SetItem(ns, constants.FALLBACK, fallback.get());
}

int bind_test_hook(PyObject* ns) {
    Ref test = Ref::steal(PyDict_New());
    if (!test) return -1;
    return PyDict_SetItemString(ns, "__test__", test.get());
}

// The steps of execution, in order. Each fills part of the namespace of
// `module` (its dict, `ns`); the phase says which, should it fail.
struct Step {
    Phase phase;
    int (*run)(PyObject* module, PyObject* ns);
};

constexpr Step steps[] = {
    {Phase::taking_builtins, [](PyObject* module, PyObject*) { return take_builtins(module); }},
    {Phase::checking_version, [](PyObject*, PyObject*) { return check_version(); }},
    {Phase::making_constants, [](PyObject*, PyObject*) { return make_constants(); }},
    {Phase::registering_module,
     [](PyObject* module, PyObject*) { return register_module(module); }},
    {Phase::binding_builtins, [](PyObject*, PyObject*) { return bind_builtins(); }},
    {Phase::readying_json_buffer,
     [](PyObject* module, PyObject*) { return encoding::ready_json_buffer(module); }},
    {Phase::importing_modules, [](PyObject*, PyObject* ns) { return import_modules(ns); }},
    {Phase::making_fallback, [](PyObject*, PyObject* ns) { return make_fallback(ns); }},
    {Phase::binding_functions, bind_public_functions},
    {Phase::binding_test_hook, [](PyObject*, PyObject* ns) { return bind_test_hook(ns); }},
};

// The table follows the phases' own order, which exec_module compares.
consteval bool in_phase_order() {
    for (size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].phase != static_cast<Phase>(i)) return false;
    }
    return true;
}
static_assert(in_phase_order());

// Runs the steps, keeping *phase at the one in hand, then starts the watch
// and lends the form table. LIMIT and DEPTH are compile-time constants of the
// walks.
int execute(PyObject* module, Phase* phase) {
    Py_XSETREF(state.namespace_, Py_NewRef(PyModule_GetDict(module)));
    PyObject* ns = state.namespace_;
    for (const Step& step : steps) {
        *phase = step.phase;
        if (step.run(module, ns) < 0) return -1;
    }
    globals::start(ns);
    lend_form_api(module);
    return 0;
}

int exec_module(PyObject* module) {
    // Executing the module already recorded does nothing; another one is
    // refused, and the recorded one stays.
    if (state.module) {
        if (state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module '_primitive_walk' has already been imported. Re-initialisation is "
                        "not supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    Phase phase = Phase::taking_builtins;
    const int result = bad_alloc_as_memory_error(-1, [&] { return execute(module, &phase); });
    if (result == 0) return 0;
    if (phase > Phase::making_constants) add_init_traceback();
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
