#include "core/globals.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/process_state.hpp"
#include "core/ref.hpp"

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

bool str_keys_only(PyObject* dict) noexcept {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

namespace globals {

namespace {

using detail::watch;
Imported& seen = watch.seen;

int on_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    watch.changed = true;
    return 0;
}

// What `dict` binds `name` to, read without running code (the dict holds
// exact-str keys only, so the lookup cannot fail); nullptr for nothing.
PyObject* peek(PyObject* dict, PyObject* name) { return PyDict_GetItemWithError(dict, name); }

// Whether the namespace binds `name` to the plain module `module` whose
// dict, holding exact-str keys only, binds `attribute` to `function`.
bool module_as_seen(PyObject* ns, PyObject* name, PyObject* module, PyObject* attribute,
                    PyObject* function) {
    if (!module || !function || peek(ns, name) != module || !PyModule_CheckExact(module))
        return false;
    PyObject* dict = PyModule_GetDict(module);
    return str_keys_only(dict) && peek(dict, attribute) == function;
}

// What json.dumps(tree, separators=(',', ':'), allow_nan=False) reads for a
// typed tree (lists of lists, str and int, None and bools; the top a list),
// as it was at import. The native form stands for the call only while all of
// it is unchanged:
//  - dumps: code and defaults (its keyword defaults pick the path it takes),
//    and its global JSONEncoder, which it calls;
//  - the classes called, JSONEncoder and json.encoder.c_make_encoder: their
//    dict entries (the methods, the separators, no hook such as __setattr__
//    or __call__ added) and their one base, object;
//  - JSONEncoder.__init__, encode and iterencode: code and defaults, and the
//    globals encode and iterencode read: isinstance, str, list, tuple, float
//    (builtins, unless json.encoder binds the name), INFINITY (which
//    iterencode negates), encode_basestring_ascii and c_make_encoder.
// Each of these dicts is watched, and so are the classes (for their bases)
// and the functions (for their code and defaults).
enum Reader { DUMPS, INIT, ENCODE, ITERENCODE, READERS };

struct Function {
    PyObject* function = nullptr;  // an exact function
    PyObject* code = nullptr;
    PyObject* defaults = nullptr;
    PyObject* kwdefaults = nullptr;
    PyObject* kwdefaults_entries = nullptr;  // a copy, as the dict may change in place
};

struct Class {
    PyObject* type = nullptr;  // an instance of type itself, based on object alone
    PyObject* dict = nullptr;
    PyObject* entries = nullptr;  // a copy
};

struct Global {
    Reader reader;
    const char* text;
    PyObject* name = nullptr;
    PyObject* value = nullptr;  // as LOAD_GLOBAL found it: the reader's globals, then builtins
};

struct Encoder {
    bool taken = false;  // everything below was read at import
    Function functions[READERS];
    Class json_encoder;
    Class make_encoder;
    Global globals[9] = {
        {DUMPS, "JSONEncoder"},
        {ENCODE, "isinstance"},
        {ENCODE, "str"},
        {ENCODE, "list"},
        {ENCODE, "tuple"},
        {ITERENCODE, "float"},
        {ITERENCODE, "INFINITY"},
        {ITERENCODE, "encode_basestring_ascii"},
        {ITERENCODE, "c_make_encoder"},
    };
    // Every dict read above: each must hold exact-str keys only.
    PyObject* dicts[2 * READERS + READERS + 2] = {};
    int dict_count = 0;
};
// Process state beside the code that alone reads it (process_state.hpp).
Encoder encoder;

int on_type_change(PyTypeObject*) {
    watch.changed = true;
    return 0;
}

// Called for every function made or freed too; only a change of one of the
// functions read counts.
int on_function_change(PyFunction_WatchEvent event, PyFunctionObject* function, PyObject*) {
    if (event == PyFunction_EVENT_CREATE || event == PyFunction_EVENT_DESTROY) return 0;
    for (const Function& f : encoder.functions) {
        if (f.function == reinterpret_cast<PyObject*>(function)) watch.changed = true;
    }
    return 0;
}

// Whether `dict` (exact-str keys only) holds just the entries of `copy`.
bool same_entries(PyObject* dict, PyObject* copy) {
    if (PyDict_GET_SIZE(dict) != PyDict_GET_SIZE(copy)) return false;
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (peek(copy, key) != value) return false;
    }
    return true;
}

PyObject* globals_of(const Function& f) { return PyFunction_GET_GLOBALS(f.function); }
PyObject* builtins_of(const Function& f) {
    return reinterpret_cast<PyFunctionObject*>(f.function)->func_builtins;
}

PyObject* resolve(const Global& g) {
    const Function& reader = encoder.functions[g.reader];
    PyObject* found = peek(globals_of(reader), g.name);
    return found ? found : peek(builtins_of(reader), g.name);
}

bool function_as_seen(const Function& f) {
    return PyFunction_GET_CODE(f.function) == f.code &&
           PyFunction_GET_DEFAULTS(f.function) == f.defaults &&
           PyFunction_GET_KW_DEFAULTS(f.function) == f.kwdefaults &&
           (!f.kwdefaults || same_entries(f.kwdefaults, f.kwdefaults_entries));
}

bool based_on_object_alone(PyObject* type) {
    PyObject* mro = reinterpret_cast<PyTypeObject*>(type)->tp_mro;
    return mro && PyTuple_CheckExact(mro) && PyTuple_GET_SIZE(mro) == 2 &&
           PyTuple_GET_ITEM(mro, 0) == type &&
           PyTuple_GET_ITEM(mro, 1) == reinterpret_cast<PyObject*>(&PyBaseObject_Type);
}

bool class_as_seen(const Class& k) {
    // PyType_Modified tells the watcher only while the class has a valid
    // version tag, and takes the tag away: give it one again, or a change
    // of bases made from now on could go unseen.
    return PyUnstable_Type_AssignVersionTag(reinterpret_cast<PyTypeObject*>(k.type)) &&
           Py_IS_TYPE(k.type, &PyType_Type) && based_on_object_alone(k.type) &&
           same_entries(k.dict, k.entries);
}

bool encoder_as_seen() {
    if (!encoder.taken) return false;
    for (int i = 0; i < encoder.dict_count; ++i) {
        if (!str_keys_only(encoder.dicts[i])) return false;
    }
    for (const Function& f : encoder.functions) {
        if (!function_as_seen(f)) return false;
    }
    if (!class_as_seen(encoder.json_encoder) || !class_as_seen(encoder.make_encoder)) return false;
    for (const Global& g : encoder.globals) {
        if (resolve(g) != g.value) return false;
    }
    return true;
}

unsigned compute() {
    PyObject* ns = state.namespace_;
    watch.fallback = nullptr;
    if (!str_keys_only(ns)) return 0;
    unsigned found = 0;
    if (module_as_seen(ns, constants.sys, seen.sys, constants.getrecursionlimit,
                       seen.getrecursionlimit) &&
        peek(PyModule_GetDict(seen.sys), constants._getframe) == seen.getframe)
        found |= SYS;
    if (module_as_seen(ns, constants.math, seen.math, constants.isfinite, seen.isfinite))
        found |= MATH;
    if (module_as_seen(ns, constants.json, seen.json, constants.dumps, seen.dumps) &&
        encoder_as_seen())
        found |= JSON;
    if (module_as_seen(ns, constants.hashlib, seen.hashlib, constants.sha256, seen.sha256))
        found |= HASHLIB;
    if ((watch.fallback = peek(ns, constants.FALLBACK))) found |= FALLBACK;
    return found;
}

// What `dict` binds `name` to, where a lookup runs no code (exact-str keys
// only); nullptr otherwise, or for nothing. Such a global is never as seen
// anyway (compute() asks the same of every dict it reads).
PyObject* read_quietly(PyObject* dict, PyObject* name) {
    return str_keys_only(dict) ? peek(dict, name) : nullptr;
}

// A module attribute as stored, without running any __getattr__ hook.
PyObject* stored(PyObject* module, PyObject* name) {
    if (!module || !PyModule_Check(module)) return nullptr;
    return read_quietly(PyModule_GetDict(module), name);
}

void remember(PyObject** slot, PyObject* value) { *slot = Py_XNewRef(value); }

void add_dict(PyObject* dict) {
    for (int i = 0; i < encoder.dict_count; ++i) {
        if (encoder.dicts[i] == dict) return;
    }
    encoder.dicts[encoder.dict_count++] = dict;
}

// A copy of an exact dict of exact-str keys; nullptr for any other.
PyObject* entries_of(PyObject* dict) {
    return PyDict_CheckExact(dict) && str_keys_only(dict) ? PyDict_Copy(dict) : nullptr;
}

bool take_function(Reader reader, PyObject* function) {
    if (!function || !PyFunction_Check(function)) return false;
    Function& f = encoder.functions[reader];
    f.function = Py_NewRef(function);
    f.code = Py_NewRef(PyFunction_GET_CODE(function));
    f.defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(function));
    f.kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(function));
    // A function's globals and builtins are fixed; exact dicts are read
    // without hooks.
    PyObject* globals = globals_of(f);
    PyObject* builtins = builtins_of(f);
    if (!PyDict_CheckExact(globals) || !PyDict_CheckExact(builtins)) return false;
    add_dict(globals);
    add_dict(builtins);
    if (!f.kwdefaults) return true;
    add_dict(f.kwdefaults);
    return (f.kwdefaults_entries = entries_of(f.kwdefaults)) != nullptr;
}

bool take_class(Class& k, PyObject* type) {
    if (!type || !Py_IS_TYPE(type, &PyType_Type) || !based_on_object_alone(type)) return false;
    k.type = Py_NewRef(type);
    if (!(k.dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)))) return false;
    add_dict(k.dict);
    return (k.entries = entries_of(k.dict)) != nullptr;
}

Global& global(const char* text) {
    for (Global& g : encoder.globals) {
        if (std::strcmp(g.text, text) == 0) return g;
    }
    std::abort();  // every name asked for is in the table
}

// Records what the reader of `g` finds for it now; nullptr where its dicts
// hold another key than an exact str, or where it finds nothing.
PyObject* take_global(Global& g) {
    if (!g.value) {
        const Function& reader = encoder.functions[g.reader];
        if (!str_keys_only(globals_of(reader)) || !str_keys_only(builtins_of(reader)))
            return nullptr;
        g.value = Py_XNewRef(resolve(g));
    }
    return g.value;
}

// Reads, right after import, what the json.dumps call reads; false (perhaps
// with an exception set) where it is not the shape the native form stands
// for.
bool take_encoder() {
    for (Global& g : encoder.globals) {
        if (!(g.name = PyUnicode_InternFromString(g.text))) return false;
    }
    if (!take_function(DUMPS, seen.dumps)) return false;
    Class& json_encoder = encoder.json_encoder;
    if (!take_class(json_encoder, take_global(global("JSONEncoder")))) return false;
    const std::pair<Reader, const char*> methods[] = {
        {INIT, "__init__"}, {ENCODE, "encode"}, {ITERENCODE, "iterencode"}};
    for (const auto& [reader, text] : methods) {
        PyObject* method = PyDict_GetItemString(json_encoder.entries, text);
        if (!take_function(reader, method)) return false;
    }
    for (Global& g : encoder.globals) {
        if (!take_global(g)) return false;
    }
    // The C encoder calls the C escaper directly; another escaper is code.
    return PyCFunction_CheckExact(global("encode_basestring_ascii").value) &&
           take_class(encoder.make_encoder, global("c_make_encoder").value);
}

// The dict, type and function watchers over everything as_seen() relies on;
// false with an exception set when one cannot be had.
bool start_watching(PyObject* ns) {
    if ((watch.dict_watcher = PyDict_AddWatcher(on_change)) < 0 ||
        PyDict_Watch(watch.dict_watcher, ns) < 0)
        return false;
    for (PyObject* module : {seen.sys, seen.math, seen.json, seen.hashlib}) {
        if (module && PyModule_CheckExact(module) &&
            PyDict_Watch(watch.dict_watcher, PyModule_GetDict(module)) < 0)
            return false;
    }
    if (!encoder.taken) return true;
    for (int i = 0; i < encoder.dict_count; ++i) {
        if (PyDict_Watch(watch.dict_watcher, encoder.dicts[i]) < 0) return false;
    }
    if ((watch.type_watcher = PyType_AddWatcher(on_type_change)) < 0) return false;
    for (const Class* k : {&encoder.json_encoder, &encoder.make_encoder}) {
        if (PyType_Watch(watch.type_watcher, k->type) < 0) return false;
    }
    return (watch.function_watcher = PyFunction_AddWatcher(on_function_change)) >= 0;
}

void stop_watching() {
    if (watch.dict_watcher >= 0) (void)PyDict_ClearWatcher(watch.dict_watcher);
    if (watch.type_watcher >= 0) (void)PyType_ClearWatcher(watch.type_watcher);
    if (watch.function_watcher >= 0) (void)PyFunction_ClearWatcher(watch.function_watcher);
    watch.dict_watcher = watch.type_watcher = watch.function_watcher = -1;
}

}  // namespace

namespace detail {

unsigned recompute() noexcept {
    if (watch.dict_watcher < 0) return 0;
    watch.changed = false;
    watch.answer = compute();
    return watch.answer;
}

}  // namespace detail

void start(PyObject* ns) noexcept {
    if (watch.dict_watcher >= 0) return;
    // The import has just bound these; modules of other types are never
    // treated as seen.
    remember(&seen.math, read_quietly(ns, constants.math));
    remember(&seen.json, read_quietly(ns, constants.json));
    remember(&seen.hashlib, read_quietly(ns, constants.hashlib));
    remember(&seen.sys, read_quietly(ns, constants.sys));
    remember(&seen.isfinite, stored(seen.math, constants.isfinite));
    remember(&seen.dumps, stored(seen.json, constants.dumps));
    remember(&seen.sha256, stored(seen.hashlib, constants.sha256));
    remember(&seen.getrecursionlimit, stored(seen.sys, constants.getrecursionlimit));
    remember(&seen.getframe, stored(seen.sys, constants._getframe));
    // take_encoder() runs no code: it can fail only for the memory of its
    // own copies and interned names, and then json is never as seen.
    encoder.taken = take_encoder();
    if (!encoder.taken) (void)forget_memory_error();

    if (!start_watching(ns)) {
        // What the watcher calls raised themselves (they run no code): every
        // watcher slot taken. The lookups are then simply always made.
        PyErr_Clear();
        stop_watching();
        return;
    }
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
        found = lookup_global(constants.FALLBACK);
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
        Ref math = lookup_global(constants.math);
        if (!math) return -1;
        function = Ref::steal(PyObject_GetAttr(math.get(), constants.isfinite));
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
