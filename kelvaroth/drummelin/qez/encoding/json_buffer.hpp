// JsonBuffer: the 64 KiB byte sink that feeds a digest object's update().
#pragma once

#include "ref.hpp"

namespace qez::encoding {

// Readies the JsonBuffer type, binds it as the module attribute `JsonBuffer`
// and installs its pickling hooks. 0 on success, -1 with an exception set.
[[nodiscard]] int ready_json_buffer(PyObject* module);

}  // namespace qez::encoding
