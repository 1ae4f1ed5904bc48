// What every subsystem shares: the walks' ceilings, the module's name, and
// the headers of the process-wide state (process_state.hpp, which states its
// lifetime rule), the globals and the traceback entries. Everything a call
// works on is owned by that call.
#pragma once

#include <cstdint>

#include "core/globals.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"

namespace qez {

inline constexpr Py_ssize_t LIMIT = 134217728;  // cost ceiling of the copy
inline constexpr int32_t DEPTH = 32;            // nesting ceiling of both walks
inline constexpr const char* MODULE_NAME = "kelvaroth.drummelin.qez._primitive_walk";

}  // namespace qez
