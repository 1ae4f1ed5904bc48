#include "encoding/exact_sink.hpp"

#include "encoding/form_writer_definition.hpp"

namespace qez::encoding {

template Outcome write_typed<Untraced, ExactSink>(ExactSink&, PyObject*);

}  // namespace qez::encoding
