/*
 * Matches the arguments of a call against one required parameter, or against none, and words the
 * TypeError when they do not fit. Both forms of bind_one take the positional argument first, then
 * pass each keyword through keyword(), which shares one slot with it, so a second value for the
 * parameter is noticed. The caller's *value is written only on success, and no reference is taken.
 */
#include "arguments.hpp"

namespace qez {

namespace {

// The cast makes the literal match %zd in the varargs. Two arguments to f give "f() takes exactly
// 1 positional argument (2 given)".
int count_error(const char* function, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function, "exactly", static_cast<Py_ssize_t>(1), "", given);
    return -1;
}

// One keyword argument, in the order of the call: binds *bound or fails.
int keyword(const char* function, PyObject* parameter, PyObject* name, PyObject* value,
            PyObject** bound) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function);
        return -1;
    }
    // Identity settles the usual interned name without comparing text.
    if (name == parameter || PyUnicode_Compare(name, parameter) == 0) {
        // Filled by position or by an earlier keyword, as in f(1, value=2).
        if (*bound) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         function, name);
            return -1;
        }
        *bound = value;
        return 0;
    }
    // PyUnicode_Compare returns -1 for "less than" as well as for an error; only the error
    // indicator tells them apart.
    if (PyErr_Occurred()) return -1;
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, name);
    return -1;
}

}  // namespace

int bind_one(const char* function, PyObject* parameter, PyObject* const* args, Py_ssize_t nargsf,
             PyObject* kwnames, PyObject** value) {
    // nargsf may carry the vectorcall offset flag in its top bit, which must be masked off.
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (n != 1) return count_error(function, n);
        *value = args[0];
        return 0;
    }
    if (n > 1) return count_error(function, n);
    PyObject* bound = n == 1 ? args[0] : nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        // Keyword values follow the positional ones: with n = 1, the first is args[1].
        if (keyword(function, parameter, PyTuple_GET_ITEM(kwnames, i), args[n + i], &bound) < 0)
            return -1;
    }
    if (!bound) return count_error(function, n);
    *value = bound;
    return 0;
}

int bind_one(const char* function, PyObject* parameter, PyObject* args, PyObject* kwds,
             PyObject** value) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (!kwds || PyDict_GET_SIZE(kwds) == 0) {
        if (n != 1) return count_error(function, n);
        *value = PyTuple_GET_ITEM(args, 0);
        return 0;
    }
    if (n > 1) return count_error(function, n);
    PyObject* bound = n == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    Py_ssize_t pos = 0;
    PyObject* name;
    PyObject* item;
    while (PyDict_Next(kwds, &pos, &name, &item)) {
        if (keyword(function, parameter, name, item, &bound) < 0) return -1;
    }
    if (!bound) return count_error(function, n);
    *value = bound;
    return 0;
}

int bind_none(const char* function, Py_ssize_t nargsf, PyObject* kwnames) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    // Checked before the count, so f(1, x=2) is reported for its keyword.
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", function, "takes no keyword arguments");
        return -1;
    }
    if (n != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", function, "takes no arguments", n);
        return -1;
    }
    return 0;
}

}  // namespace qez
