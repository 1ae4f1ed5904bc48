// The recursion budget: whether the calling thread may walk a value at all.
//
// The walks recurse on the native stack, so they need the interpreter's
// recursion limit at 512 or more and at most 64 Python frames on the calling
// thread's stack (the caller's frame and those reached through f_back).
// Asked afresh by every call of a walking function, before the value is
// looked at.
#pragma once

#include "core/outcome.hpp"
#include "core/ref.hpp"

namespace qez {

// accepted (it may), declined, or failed with an exception set.
[[nodiscard]] Outcome budget();

}  // namespace qez
