#include "functions.hpp"

#include <climits>

#include "arguments.hpp"
#include "core/allocation.hpp"
#include "core/module.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "digest/digest.hpp"
#include "graph/graph.hpp"

namespace qez {

namespace {

using Driver = Ref (*)(PyObject*);

PyObject* call_walker(const char* function, Driver driver, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    PyObject* borrowed = nullptr;
    if (bind_one(function, constants.value, args, nargsf, kwnames, &borrowed) < 0) {
        add_traceback(function);
        return nullptr;
    }
    // The call holds its own reference to the argument throughout, by hand:
    // a daemon thread that takes the interpreter lock back once the
    // interpreter is ending is unwound (pthread_exit) through the driver
    // without the lock, and a Ref here would drop it then. That unwind goes
    // on through; a std::bad_alloc becomes MemoryError (allocation.hpp).
    Py_INCREF(borrowed);
    Ref result = bad_alloc_as_memory_error(Ref(), [&] { return driver(borrowed); });
    Py_DECREF(borrowed);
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
    if (bind_none("compiled_abi", nargsf, kwnames) == 0) {
        // Fixed at build time: the headers' version and the target's word size.
        constexpr long major = PY_MAJOR_VERSION;
        constexpr long minor = PY_MINOR_VERSION;
        constexpr unsigned long bits = sizeof(void*) * CHAR_BIT;
        Ref v0 = Ref::steal(PyLong_FromLong(major));
        Ref v1 = Ref::steal(PyLong_FromLong(minor));
        Ref v2 = Ref::steal(PyLong_FromUnsignedLong(bits));
        if (v0 && v1 && v2) {
            PyObject* result = PyTuple_Pack(4, v0.get(), v1.get(), v2.get(), constants.abi_tag);
            if (result) return result;
        }
    }
    add_traceback("compiled_abi");
    return nullptr;
}

template <auto Function>
constexpr PyCFunction fastcall() noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// The text signatures give inspect.signature() its answer while __doc__
// stays None (nothing follows the "--" marker).
PyMethodDef public_functions[] = {
    {"independent_primitive_graph", fastcall<py_independent_primitive_graph>(),
     METH_FASTCALL | METH_KEYWORDS, "independent_primitive_graph($module, /, value)\n--\n\n"},
    {"whole_body_digest", fastcall<py_whole_body_digest>(), METH_FASTCALL | METH_KEYWORDS,
     "whole_body_digest($module, /, value)\n--\n\n"},
    {"compiled_abi", fastcall<py_compiled_abi>(), METH_FASTCALL | METH_KEYWORDS,
     "compiled_abi($module, /)\n--\n\n"},
};

}  // namespace

int bind_public_functions(PyObject* module, PyObject* ns) {
    Ref module_name = Ref::steal(PyUnicode_FromString(MODULE_NAME));
    if (!module_name) return -1;
    for (PyMethodDef& def : public_functions) {
        Ref function = Ref::steal(PyCFunction_NewEx(&def, module, module_name.get()));
        if (!function) return -1;
        if (PyDict_SetItemString(ns, def.ml_name, function.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace qez
