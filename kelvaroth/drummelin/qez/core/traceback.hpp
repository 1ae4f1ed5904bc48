// Traceback entries for exceptions that leave the module's functions.
#pragma once

#include "core/ref.hpp"

namespace qez {

// Adds a traceback entry "kelvaroth.drummelin.qez._primitive_walk.<function>"
// to the pending exception. Call it on the error path of each module function.
void add_traceback(const char* function);

// The entry "init kelvaroth.drummelin.qez._primitive_walk" of a failed import.
void add_init_traceback();

}  // namespace qez
