// Argument binding with the interpreter's own messages, for the module's
// functions and for JsonBuffer's constructor: one required parameter that
// may be passed by position or by keyword, or no parameters at all.
#pragma once

#include "core/ref.hpp"

namespace qez {

// Binds `parameter` of `function` from a vectorcall (positional arguments,
// then the values of the keywords named in `kwnames`). Sets *value to a
// borrowed argument; -1 with TypeError set.
[[nodiscard]] int bind_one(const char* function, PyObject* parameter, PyObject* const* args,
                           Py_ssize_t nargsf, PyObject* kwnames, PyObject** value);

// The same from a tuple and a keyword dict (tp_new's form).
[[nodiscard]] int bind_one(const char* function, PyObject* parameter, PyObject* args,
                           PyObject* kwds, PyObject** value);

// Refuses any argument to a function that takes none; -1 with TypeError set.
[[nodiscard]] int bind_none(const char* function, Py_ssize_t nargsf, PyObject* kwnames);

}  // namespace qez
