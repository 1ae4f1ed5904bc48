#include "digest/digest.hpp"

#include <cstdint>

#include "core/budget.hpp"
#include "core/globals.hpp"
#include "core/outcome.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "core/validation.hpp"
#include "digest/hash_sink.hpp"
#include "digest/large.hpp"
#include "digest/sha256.hpp"
#include "digest/shape.hpp"
#include "digest/update_digest.hpp"
#include "digest/writers.hpp"
#include "encoding/form_writer.hpp"

namespace qez::digest {

namespace {

// Whether the digest can be computed with no call into Python: hashlib,
// its sha256 and json, its dumps are the objects seen at import (so the
// digest object and the serialiser would run no code of anyone's), and the
// native engine runs the very SHA-256 that sha256() would make.
bool engine_applies() {
    constexpr unsigned needed = globals::HASHLIB | globals::JSON;
    return (globals::as_seen() & needed) == needed && sha256::available();
}

// The digest of what the sink was given, as hex text.
template <class Sink>
Ref hex_digest(Sink& sink) {
    unsigned char digest[sha256::DIGEST_SIZE];
    if (sink.finish(digest) < 0) return {};
    return sha256::hex_text(digest);
}

// The form of an accepted value written and hashed natively, chunk by
// chunk. `quiet`: the pre-pass ran no Python code, so the hashing thread may
// hash; the sink gives it back before any call that could run Python code
// (which could fork the process and leave the child waiting on a thread it
// does not have).
//
// A failure carries the traceback entries of the path the digest object
// would have taken: the streaming writer's, or the small path's
// update_digest (over the streaming writer's for a form too large to build).
// Empty with no exception set and *interrupted when Ctrl-C stopped it.
template <class Options>
Ref engine_digest(PyObject* value, bool quiet, bool small, bool* interrupted) {
    HashSink sink;
    if (sink.start(quiet ? HashSink::THREAD_AFTER : UINT64_MAX) < 0 ||
        encoding::write_typed<Options>(sink, value) != Outcome::accepted) {
        if (sink.interrupted()) {
            *interrupted = true;
            return {};
        }
        if (small) add_traceback("update_digest");
        return {};
    }
    return hex_digest(sink);
}

// Whether the writer can also validate, in one pass: besides the engine,
// nothing the pre-pass would do can run Python code (FALLBACK bound,
// math.isfinite as seen), and FALLBACK is no height the pre-pass could
// return, so that only a decline can give it.
bool one_pass_applies() {
    if (!engine_applies()) return false;
    Known known;
    return known.quiet() && fallback_height(known.fallback()) < 0;
}

// The value written, validated and hashed in one pass. Undecided when it
// holds a container twice (a cycle, or a shared value whose depth the
// pre-pass judges), an int whose text is not quiet (globals.hpp), or when
// memory ran out (the pre-pass may still decline the value first): then
// nothing is kept and the call goes the way of every other value. The pass
// runs no Python code, so nothing else can be raised in it.
Outcome one_pass(PyObject* value, Ref* result) {
    HashSink sink;
    Outcome written = Outcome::failed;
    // Written straight away: most forms fit the sink's first chunk, and a
    // value is looked at for splitting only once its form outgrows it, or
    // at once where its top level alone outgrows it.
    const bool split_first = worth_splitting_at_once(value);
    if (!split_first && sink.start() == 0) {
        sink.stop_past_first_chunk(worth_splitting, value);
        written = encoding::write_typed<encoding::Validating>(sink, value);
    }
    if (split_first || (written == Outcome::failed && sink.stopped())) {
        bool written_to = false;
        written = sink.start() < 0 ? Outcome::failed : write_in_parallel(sink, value, &written_to);
        if (written == Outcome::undecided) {
            // Not split, or a piece stopped: the serial pass, from the start.
            written = written_to && sink.start() < 0
                          ? Outcome::failed
                          : encoding::write_typed<encoding::Validating>(sink, value);
        }
    }
    if (written == Outcome::declined || written == Outcome::undecided) return written;
    if (written == Outcome::accepted) {
        *result = hex_digest(sink);
        if (*result) return Outcome::accepted;
    }
    if (sink.interrupted()) return Outcome::interrupted;
    return forget_memory_error() ? Outcome::undecided : Outcome::failed;
}

// One attempt at the digest; empty with no exception set and *interrupted
// when Ctrl-C stopped it.
Ref digest_once(PyObject* value, bool* interrupted) {
    const Outcome allowed = budget();
    if (allowed == Outcome::failed) return {};
    if (allowed == Outcome::declined) return lookup_global(constants.FALLBACK);

    if (one_pass_applies()) {
        Ref result;
        switch (one_pass(value, &result)) {
            case Outcome::accepted:
                return result;
            case Outcome::declined:
                return lookup_global(constants.FALLBACK);  // as seen: runs no code
            case Outcome::undecided:
                break;
            case Outcome::failed:
                return {};
            case Outcome::interrupted:
                *interrupted = true;
                return {};
        }
    }

    // The classifier, asked before the pre-pass so that the pre-pass knows
    // whether to measure the form for the small path. It runs no Python
    // code, so when it is asked is unseen; its answer also chooses the path
    // below. A value that Python code changes later (in sha256()) still gets
    // a form: the writers re-read what they write. An argument dict is
    // classified by the pre-pass itself, as it reads the dict's values for
    // the key test, and measured whatever the answer: a large dict would
    // otherwise be read once more here, key hashes included.
    const bool root_dict = Py_IS_TYPE(value, &PyDict_Type);
    bool is_large = !root_dict && large(value);
    // Whether the engine is used is asked below, as the pre-pass may run
    // Python code (a rebound math.isfinite), unless it is quiet.
    const bool quiet = Known().quiet();
    uint64_t size = 0;
    int height = 0;
    const Outcome shaped =
        shape(value, &height, is_large ? nullptr : &size, root_dict ? &is_large : nullptr);
    if (shaped == Outcome::failed) return {};
    {
        Ref fallback = lookup_global(constants.FALLBACK);
        if (!fallback) return {};
        if (shaped == Outcome::declined || height_is_fallback(height, fallback.get()))
            return fallback;
    }

    if (engine_applies()) {
        // The streaming writer's entries, or where the digest object's small
        // path would have built the form whole, none of its own.
        if (is_large) return engine_digest<encoding::Traced>(value, quiet, false, interrupted);
        if (size > SMALL_FORM_LIMIT)
            return engine_digest<encoding::Traced>(value, quiet, true, interrupted);
        return engine_digest<encoding::Untraced>(value, quiet, true, interrupted);
    }

    Ref hashlib = lookup_global(constants.hashlib);
    if (!hashlib) return {};
    Ref sha256 = Ref::steal(PyObject_GetAttr(hashlib.get(), constants.sha256));
    if (!sha256) return {};
    Ref digest = Ref::steal(PyObject_CallNoArgs(sha256.get()));
    if (!digest) return {};
    sha256.reset();
    hashlib.reset();

    // A size measured for a value that sha256() could have changed may be
    // stale; the small path's writer checks it as it writes.
    if (is_large ? stream_form(digest.get(), value) < 0
                 : update_digest(digest.get(), value, &size) < 0)
        return {};
    return Ref::steal(PyObject_CallMethodNoArgs(digest.get(), constants.hexdigest));
}

}  // namespace

Ref whole_body_digest(PyObject* value) { return until_not_interrupted(digest_once, value); }

Ref whole_body_digest_bytes(PyObject* value) {
    Ref result = whole_body_digest(value);
    unsigned char digest[sha256::DIGEST_SIZE];
    // Held by this frame alone, the text cannot be FALLBACK (bound in the
    // module's dict) nor seen by anyone: swapping it is unobservable.
    if (!result) return {};
    if (Py_REFCNT(result.get()) != 1 || !sha256::digest_of_hex_text(result.get(), digest))
        return Ref::steal(PyTuple_Pack(1, result.get()));
    return Ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace qez::digest
