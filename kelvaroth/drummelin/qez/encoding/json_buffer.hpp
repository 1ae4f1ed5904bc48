// JsonBuffer: the 64 KiB byte sink that feeds a digest object's update().
//
// Whatever mix of writes a producer makes, the digest receives the bytes in
// order, in update() calls of exactly 65536 bytes while writing and at most
// one shorter call at the final flush: the cut points fall every 65536 bytes
// of the whole stream.
//
// The writes report failure as the C API does: -1 with a Python exception
// set. A buffer whose write failed is abandoned with its digest.
#pragma once

#include <cstring>

#include "core/process_state.hpp"  // JsonBufferType
#include "core/ref.hpp"
#include "encoding/form_writer.hpp"

namespace qez::encoding {

inline constexpr Py_ssize_t JSON_BUFFER_SIZE = 65536;

struct JsonBufferObject {
    PyObject_HEAD char* data;  // the storage of `block`
    Py_ssize_t length;         // bytes held, always below JSON_BUFFER_SIZE between writes
    Py_ssize_t capacity;       // JSON_BUFFER_SIZE while `block` exists, else 0
    PyObject* digest;          // receives the bytes; None until bound and after a clear
    // A bytes object of JSON_BUFFER_SIZE that nothing else refers to: a full
    // buffer is handed to update() as it is, with no copy, and written into
    // again only if update() kept no reference to it.
    PyObject* block;
};

// Readies the JsonBuffer type, binds it as the module attribute `JsonBuffer`
// and installs its pickling hooks. 0 on success, -1 with an exception set.
[[nodiscard]] int ready_json_buffer(PyObject* module);

// JsonBuffer(digest) as the driver makes it.
[[nodiscard]] Ref new_json_buffer(PyObject* digest);

// Hands the bytes held to digest.update; nothing when empty. Emptied only
// when the call succeeded.
[[nodiscard]] int flush(JsonBufferObject* self);

// The slow halves of put and literal: the write that fills the buffer.
[[nodiscard]] int put_slow(JsonBufferObject* self, char byte);
[[nodiscard]] int literal_slow(JsonBufferObject* self, const char* bytes, Py_ssize_t size);

[[nodiscard]] inline int put(JsonBufferObject* self, char byte) {
    if (self->capacity - self->length > 1) {
        self->data[self->length++] = byte;
        return 0;
    }
    return put_slow(self, byte);
}

[[nodiscard]] inline int literal(JsonBufferObject* self, const char* bytes, Py_ssize_t size) {
    if (size < self->capacity - self->length) {
        std::memcpy(self->data + self->length, bytes, static_cast<size_t>(size));
        self->length += size;
        return 0;
    }
    if (size <= 0) return 0;
    return literal_slow(self, bytes, size);
}

// The writers' view of a JsonBuffer. Besides put and literal it lends the
// free space: up to slack() bytes may be written at cursor() and committed
// with skip(), which never fills the buffer, so no flush can be due there.
class JsonSink {
  public:
    explicit JsonSink(JsonBufferObject* buffer) noexcept : b_(buffer) {}
    [[nodiscard]] int put(char byte) { return encoding::put(b_, byte); }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        return encoding::literal(b_, bytes, size);
    }
    Py_ssize_t slack() const noexcept { return b_->capacity - b_->length - 1; }
    char* cursor() const noexcept { return b_->data + b_->length; }
    void skip(Py_ssize_t n) noexcept { b_->length += n; }
    void python_may_run() noexcept {}

  private:
    JsonBufferObject* b_;
};

extern template Outcome write_typed<Traced, JsonSink>(JsonSink&, PyObject*);

// buffer_typed(output, value): the form of `value` into a JsonBuffer.
[[nodiscard]] int buffer_typed(JsonBufferObject* output, PyObject* value);

}  // namespace qez::encoding
