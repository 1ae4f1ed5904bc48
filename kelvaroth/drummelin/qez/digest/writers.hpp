// Writers on several cores: the form of a large value written by helper
// threads, piece by piece, and hashed in form order.
//
// The calling thread holds the interpreter lock throughout and runs no
// Python code, so nothing can change the value while the helpers read it.
// It splits the form into pieces in form order, found by descending from the
// root: runs of the elements of a long list or tuple, or of the sorted
// entries of a large dict; what lies between them (openings, keys,
// separators, closings) it writes itself. Helpers write pieces into chains
// of chunks of their own; the calling thread takes the chains in form order
// into the hash sink (whose hashing thread hashes them) and writes itself a
// piece that no helper has begun, or that a helper handed back (an int
// beyond 64 bits, a chain grown past its bound). Where helpers join from
// the first piece, each piece is theirs as soon as the split has found it,
// and the calling thread takes what is ready into the sink while it splits
// the rest.
//
// A helper reads objects and nothing else: it changes no reference count,
// allocates no Python object, calls nothing of the C API that could raise,
// allocate or write into an object, and runs no Python code (the writer's
// OffThread options). A decline, a container that may be met twice or a
// failure in any piece stops every piece, and the call goes the serial way.
// Memory stays bounded: a chain holds at most about 4 MiB, and a
// helper begins a piece only within WINDOW pieces of the one being taken in.
// Every helper is idle before the call returns.
//
// Helpers are made at the first value that needs them and kept, parked, for
// the process; a forked child forgets them and makes its own. How many: the
// threads a digest may use (HashThread::threads_allowed()) less the calling
// thread and the hashing thread, at most MAX_HELPERS.
#pragma once

#include "core/outcome.hpp"
#include "core/ref.hpp"
#include "digest/hash_sink.hpp"

namespace qez::digest {

// The form of `value`, validated as encoding::Validating does, written into
// `sink` with helpers. Accepted; undecided when the value is not worth
// splitting, no helper can be had, or a piece stops (nothing of it is
// kept: the caller goes the serial way, starting the sink again if
// *written_to); failed with an exception set, or interrupted, where the
// sink says so.
[[nodiscard]] Outcome write_in_parallel(HashSink& sink, PyObject* value, bool* written_to);

// Whether write_in_parallel() would look further into `value` (no other
// call has the helpers, a look at a few of its objects finds it large, and
// helpers may be had). Reads the value and nothing else.
[[nodiscard]] bool worth_splitting(PyObject* value) noexcept;

// Whether `value` is worth splitting before any serial pass begins: its
// top level holds so many children that its form outgrows the sink's first
// chunk whatever they are (a serial pass would be stopped there, its work
// done again: a large dict's sort among it).
[[nodiscard]] bool worth_splitting_at_once(PyObject* value) noexcept;

// Ends the helpers when the cap leaves fewer than one (set_cap), idle.
void end_helpers_beyond_cap() noexcept;

}  // namespace qez::digest
