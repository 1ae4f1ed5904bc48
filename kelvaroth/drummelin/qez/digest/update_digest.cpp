/*
 * Hands the canonical form of a value to a digest object through its Python-level update method.
 * Whether json.dumps is as expected picks the route: rendered natively, or built by the
 * interpreter's own calls. The native route turns to streaming when the form can't be measured or
 * is too big for one object. Failures come back as -1, and update_digest alone adds the traceback
 * entry.
 */
#include "digest/update_digest.hpp"

#include <cstdint>

#include "core/globals.hpp"
#include "core/outcome.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "digest/form_size.hpp"
#include "encoding/exact_sink.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/json_buffer.hpp"
#include "encoding/typed.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::digest {

namespace {

// What update returns is dropped; only a null result, meaning it raised, counts as failure.
int feed(PyObject* digest, PyObject* chunk) {
    Ref result = Ref::steal(PyObject_CallMethodOneArg(digest, constants.update, chunk));
    return result ? 0 : -1;
}

// The form measured, written into one bytes object of its size, fed once.
int native_update(PyObject* digest, PyObject* value, const uint64_t* measured) {
    uint64_t size = 0;
    if (measured)
        size = *measured;
    else if (!form_size(value, &size))
        return stream_form(digest, value);
    // Tested before allocating: a form of exactly 67,108,864 bytes is still built whole, one byte
    // more is streamed.
    if (size > SMALL_FORM_LIMIT) return stream_form(digest, value);
    const auto capacity = static_cast<Py_ssize_t>(size);
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, capacity));
    if (!bytes) return -1;
    encoding::ExactSink sink(PyBytes_AS_STRING(bytes.get()), capacity);
    if (encoding::write_typed<encoding::Untraced>(sink, value) != Outcome::accepted) return -1;
    // With 100 bytes measured and 97 written, the last 3 were never filled in and must not reach
    // the digest.
    if (sink.length() != capacity) {
        // Long ints were measured by an upper bound.
        PyObject* resized = bytes.release();
        // On failure the resize has already freed the object and nulled the pointer, so ownership
        // was released beforehand and nothing is left to drop.
        if (_PyBytes_Resize(&resized, sink.length()) < 0) return -1;
        bytes = Ref::steal(resized);
    }
    return feed(digest, bytes.get());
}

// typed(value), json.dumps, encode(), one update.
int interpreter_update(PyObject* digest, PyObject* value) {
    // Each stage is dropped once the next exists, so this function holds at most two at a time.
    Ref tree = encoding::typed(value);
    if (!tree) return -1;
    Ref text = encoding::json_dumps(tree.get());
    if (!text) return -1;
    tree.reset();
    Ref encoded = Ref::steal(PyObject_CallMethodNoArgs(text.get(), constants.encode));
    if (!encoded) return -1;
    text.reset();
    return feed(digest, encoded.get());
}

}  // namespace

int update_digest(PyObject* digest, PyObject* value, const uint64_t* measured) {
    // Rendering the form natively gives exactly what json.dumps would.
    const int result = globals::as_seen(globals::JSON) ? native_update(digest, value, measured)
                                                       : interpreter_update(digest, value);
    if (result < 0) add_traceback("update_digest");
    return result;
}

int stream_form(PyObject* digest, PyObject* value) {
    Ref output = encoding::new_json_buffer(digest);
    if (!output) return -1;
    auto* buffer = reinterpret_cast<encoding::JsonBufferObject*>(output.get());
    if (encoding::buffer_typed(buffer, value) < 0) return -1;
    return encoding::flush(buffer);
}

}  // namespace qez::digest
