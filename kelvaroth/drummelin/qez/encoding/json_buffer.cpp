#include "encoding/json_buffer.hpp"

namespace qez::encoding {

int ready_json_buffer(PyObject* module) {
    (void)module;
    return 0;
}

}  // namespace qez::encoding
