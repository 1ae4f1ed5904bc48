// The streaming typed writer: a value's typed canonical form written straight
// into a sink, with no intermediate text or object tree.
//
// It holds a strong reference to every container and child it writes and
// re-reads lengths as it goes, because a flush runs digest.update, which may
// change the value under it. What it meets then is written by the same rules
// (an object of an unknown kind as a mapping: its sorted keys and what
// subscripting gives for each), and nesting beyond what the pre-pass
// accepts raises RuntimeError instead of recursing without end.
#pragma once

#include "digest/hash_sink.hpp"
#include "encoding/bytes_sink.hpp"
#include "encoding/exact_sink.hpp"
#include "encoding/json_buffer.hpp"

namespace qez::encoding {

// What a validating pass returns besides 0 and -1.
inline constexpr int WRITE_DECLINED = 1;  // the value is declined
// The pass cannot decide alone: a container met a second time, or an int
// whose text could run Python code or raise (globals.hpp).
inline constexpr int WRITE_UNDECIDED = 2;

// Writes the form of `value`. 0, or -1 with an exception set.
//
// Into a sink whose `validates` is true, the pass also decides what the
// shape pre-pass would, for a value that holds no container twice:
// WRITE_DECLINED for anything the pre-pass declines (a kind outside the
// nine, a float that is not finite, a key that is not an exact str, more
// than DEPTH levels, the argument inside itself), WRITE_UNDECIDED at the
// first container met a second time (a cycle or a shared value, which the
// pre-pass judges) or int whose conversion is not quiet. The pass calls
// nothing that can run Python code, so it reads the value with borrowed
// references alone; its output is thrown away unless it returns 0.
//
// Every sink has python_may_run(), called before the writer makes a call
// that may run Python code, so that a sink with a thread of its own stops it
// first.
template <class Sink>
[[nodiscard]] int write_typed(Sink& out, PyObject* value);

extern template int write_typed<JsonSink>(JsonSink&, PyObject*);
extern template int write_typed<ExactSink>(ExactSink&, PyObject*);
extern template int write_typed<digest::HashSink>(digest::HashSink&, PyObject*);
extern template int write_typed<digest::CheckingSink>(digest::CheckingSink&, PyObject*);
extern template int write_typed<digest::WholeFormSink>(digest::WholeFormSink&, PyObject*);
extern template int write_typed<BytesSink<false>>(BytesSink<false>&, PyObject*);
extern template int write_typed<BytesSink<true>>(BytesSink<true>&, PyObject*);

// buffer_typed(output, value): the form of `value` into a JsonBuffer.
[[nodiscard]] inline int buffer_typed(JsonBufferObject* output, PyObject* value) {
    JsonSink sink(output);
    return write_typed(sink, value);
}

}  // namespace qez::encoding
