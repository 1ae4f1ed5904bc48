// The streaming typed writer: a value's typed canonical form written straight
// into a sink, with no intermediate text or object tree.
//
// It holds a strong reference to every container and child it writes and
// re-reads lengths as it goes, because a flush runs digest.update, which may
// change the value under it. What it meets then is written by the same rules
// (an object of an unknown kind as a mapping: its sorted keys and what
// subscripting gives for each), and nesting beyond what the pre-pass
// accepts raises RuntimeError instead of recursing without end.
//
// The writer is one template over the sink it writes into and the options it
// writes with. Each sink's own file instantiates it for the options that sink
// is used with (form_writer_definition.hpp holds the definition), and
// declares those instantiations beside the sink, so that this layer knows no
// sink of the layers above.
#pragma once

#include <concepts>

#include "core/outcome.hpp"
#include "core/ref.hpp"

namespace qez::encoding {

// Where the form goes. put() and literal() append, and return 0 or -1 with
// an exception set (or with none, when the sink says it was interrupted).
// Up to slack() bytes may be written at cursor() and committed with skip(),
// which never fills the sink: the in-place writers check their room
// against it. python_may_run() is called before the writer makes a call
// that may run Python code, so that a sink with a thread of its own stops
// it first.
template <class Sink>
concept FormSink =
    requires(Sink& out, const Sink& view, char byte, const char* bytes, Py_ssize_t size) {
        { out.put(byte) } -> std::same_as<int>;
        { out.literal(bytes, size) } -> std::same_as<int>;
        { view.slack() } -> std::same_as<Py_ssize_t>;
        { view.cursor() } -> std::same_as<char*>;
        out.skip(size);
        out.python_may_run();
    };

// How a pass writes: whether it also validates (below), and the name of the
// traceback entry a failing writer adds at each level (none for nullptr).
template <class Options>
concept WriteOptions = requires {
    { Options::validate } -> std::convertible_to<bool>;
    { Options::trace } -> std::convertible_to<const char*>;
    { Options::off_thread } -> std::convertible_to<bool>;
};

// The form, with no entries of the writer's own: where a caller adds the
// entry of the path it stands for (update_digest), or the form is the result.
struct Untraced {
    static constexpr bool validate = false;
    static constexpr const char* trace = nullptr;
    static constexpr bool off_thread = false;
};

// The streaming writer's entries, as where a digest object is fed.
struct Traced {
    static constexpr bool validate = false;
    static constexpr const char* trace = "buffer_typed";
    static constexpr bool off_thread = false;
};

// A pass that also validates. Its failures are memory alone, which its
// caller forgets, so it adds no entries.
struct Validating {
    static constexpr bool validate = true;
    static constexpr const char* trace = nullptr;
    static constexpr bool off_thread = false;
};

// A validating pass on a thread that is not the interpreter's: it reads
// objects and does nothing else with them (no reference count, no call of
// the C API that could allocate, raise or write into an object; its
// remembered key orders hold no keys). What it cannot judge or
// write that way is undecided: a container that may be met twice, and an
// int beyond 64 bits (Pass::handed_back, which the calling thread writes).
// Its sink's failures set no exception.
struct OffThread {
    static constexpr bool validate = true;
    static constexpr const char* trace = nullptr;
    static constexpr bool off_thread = true;
};

// Writes the form of `value`: accepted, or failed with an exception set (or
// with none, where the sink says it was interrupted).
//
// With Options::validate, the pass also decides what the shape pre-pass
// would, for a value that holds no container twice: declined for anything
// the pre-pass declines (a kind outside the nine, a float that is not
// finite, a key that is not an exact str, more than DEPTH levels, the
// argument inside itself), undecided at the first container met a second
// time (a cycle or a shared value, which the pre-pass judges) or int whose
// conversion is not quiet. The pass calls nothing that can run Python
// code, so it reads the value with borrowed references alone; its output is
// thrown away unless it returns 0.
template <class Options, FormSink Sink>
    requires WriteOptions<Options>
[[nodiscard]] Outcome write_typed(Sink& out, PyObject* value);

}  // namespace qez::encoding
