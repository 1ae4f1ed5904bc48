// The definitions of the process-wide state (process_state.hpp, which states
// its lifetime rule). Each is constant-initialised, so none is made or run by
// a static constructor, and none has a destructor. JsonBufferType and
// form_api are defined beside the functions they point to.
#include "core/process_state.hpp"

namespace qez {

constinit Constants constants{};
constinit State state{};
constinit TracebackCodes* traceback_codes = nullptr;

namespace globals::detail {
constinit Watch watch{};
}  // namespace globals::detail

namespace digest::sha256 {
constinit Engine engine{};
}  // namespace digest::sha256

}  // namespace qez
