#include "encoding/bytes_sink.hpp"

#include "encoding/form_writer_definition.hpp"

namespace qez::encoding {

template Outcome write_typed<Untraced, BytesSink>(BytesSink&, PyObject*);
template Outcome write_typed<Validating, BytesSink>(BytesSink&, PyObject*);

}  // namespace qez::encoding
