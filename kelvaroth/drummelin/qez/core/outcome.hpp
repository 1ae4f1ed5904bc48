// How a walk ends: one answer for every walk of the module (the budget, the
// pre-pass, the validating writer, the limits walk, the copies).
#pragma once

#include <cstdint>

namespace qez {

enum class Outcome : uint8_t {
    accepted,     // the value is taken; the walk's result is ready
    declined,     // the value is not taken: the call answers FALLBACK
    undecided,    // the walk cannot judge alone (chiefly a container met a
                  // second time); another walk decides
    failed,       // an exception is set
    interrupted,  // Ctrl-C, with no exception set: the caller runs the
                  // handler and starts again
};

}  // namespace qez
