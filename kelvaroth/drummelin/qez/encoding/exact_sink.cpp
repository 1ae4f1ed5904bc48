#include "encoding/exact_sink.hpp"

#include "core/outcome.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/form_writer_definition.hpp"  // IWYU pragma: keep (the writer instantiated here)

namespace qez::encoding {

template Outcome write_typed<Untraced, ExactSink>(ExactSink&, PyObject*);

}  // namespace qez::encoding
