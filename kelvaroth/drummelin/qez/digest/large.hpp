// The size classifier: whether a value accepted by the pre-pass takes the
// streaming path. True for a list or tuple of more than 256 elements that is
// the value itself or is reached from it through dict values only, at most
// three dict levels down. Nothing else is looked at.
#pragma once

#include "core/ref.hpp"

namespace qez::digest {

// Whether `value` takes the streaming path. Runs no Python code and cannot
// fail.
[[nodiscard]] bool large(PyObject* value);

// Whether one value of the argument dict makes the argument large:
// large(value) of a dict is whether any of its values does. Runs no Python
// code and cannot fail.
[[nodiscard]] bool large_root_value(PyObject* child);

}  // namespace qez::digest
