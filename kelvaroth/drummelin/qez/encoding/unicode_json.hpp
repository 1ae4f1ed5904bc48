// The string escaper: one value written as JSON text. An exact str is
// escaped straight from its storage (ASCII-only output: short escapes for
// the quote, the backslash and five controls, \uXXXX with lower-case digits
// for everything else outside 0x20..0x7E, surrogate pairs above U+FFFF);
// anything else goes through the module's json.dumps.
#pragma once

#include <cstdint>

#include "digest/hash_sink.hpp"
#include "encoding/bytes_sink.hpp"
#include "encoding/exact_sink.hpp"
#include "encoding/json_buffer.hpp"

namespace qez::encoding {

// Writes `value` as JSON text. 0, or -1 with an exception set (then part of
// the text may have been written). The caller keeps `value` alive.
template <class Sink>
[[nodiscard]] int unicode_json(Sink& out, PyObject* value);

// json.dumps(value, separators=(",", ":"), allow_nan=False) with the module's
// json as looked up now; empty with an exception set.
[[nodiscard]] Ref json_dumps(PyObject* value);

// Bytes the escaping path writes for an exact str, both quotes included.
[[nodiscard]] uint64_t escaped_size(PyObject* text);

extern template int unicode_json<JsonSink>(JsonSink&, PyObject*);
extern template int unicode_json<ExactSink>(ExactSink&, PyObject*);
extern template int unicode_json<digest::HashSink>(digest::HashSink&, PyObject*);
extern template int unicode_json<digest::CheckingSink>(digest::CheckingSink&, PyObject*);
extern template int unicode_json<digest::WholeFormSink>(digest::WholeFormSink&, PyObject*);
extern template int unicode_json<BytesSink<false>>(BytesSink<false>&, PyObject*);
extern template int unicode_json<BytesSink<true>>(BytesSink<true>&, PyObject*);

}  // namespace qez::encoding
