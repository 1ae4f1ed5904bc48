#include "encoding/bytes_sink.hpp"

#include "core/outcome.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/form_writer_definition.hpp"  // IWYU pragma: keep (the writer instantiated here)

namespace qez::encoding {

template Outcome write_typed<Untraced, BytesSink>(BytesSink&, PyObject*);
template Outcome write_typed<Validating, BytesSink>(BytesSink&, PyObject*);

}  // namespace qez::encoding
