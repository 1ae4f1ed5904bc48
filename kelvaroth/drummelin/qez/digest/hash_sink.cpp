#include "digest/hash_sink.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "core/globals.hpp"
#include "core/outcome.hpp"
#include "digest/hash_thread.hpp"
#include "digest/sha256.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/form_writer_definition.hpp"  // IWYU pragma: keep (the writer instantiated here)
#include "encoding/scalar_text.hpp"

namespace qez::digest {

namespace {

int hash_failed() {
    // The library reports nothing else than running out of memory.
    PyErr_NoMemory();
    return -1;
}

}  // namespace

HashSink::HashSink() noexcept = default;

HashSink::~HashSink() {
    // A write that failed or declined: what was queued is hashed, unused.
    if (thread_) (void)thread_->give_back();
}

int HashSink::start(uint64_t thread_after) {
    if (thread_) (void)std::exchange(thread_, nullptr)->give_back();
    data_ = first_;
    capacity_ = FIRST;
    length_ = 0;
    written_ = 0;
    thread_after_ = thread_after;
    thread_failed_ = false;
    interrupted_ = false;
    stopped_ = false;
    stop_ = nullptr;
    return context_.start() ? 0 : hash_failed();
}

void HashSink::hand_over() noexcept {
    thread_after_ = UINT64_MAX;  // one attempt per form
    thread_ = HashThread::take(context_);
}

void HashSink::python_may_run() noexcept {
    thread_after_ = UINT64_MAX;
    if (!thread_) return;
    // What is written so far goes with it; the rest is written on in the
    // same chunk and hashed inline.
    written_ += static_cast<uint64_t>(length_);
    thread_failed_ |= !std::exchange(thread_, nullptr)->give_back(data_, length_);
    length_ = 0;
}

int HashSink::pass() {
    if (interrupt_pending()) {
        interrupted_ = true;
        return -1;
    }
    if (stop_) {
        if (stop_(stop_value_)) {
            stopped_ = true;
            return -1;
        }
        stop_ = nullptr;  // asked once
    }
    const Py_ssize_t size = length_;
    written_ += static_cast<uint64_t>(size);
    length_ = 0;
    if (thread_) {
        thread_->queue(data_, size);
        return 0;
    }
    if (!context_.update(data_, static_cast<size_t>(size))) return hash_failed();
    if (written_ >= thread_after_) hand_over();
    if (data_ == first_) {
        // The form outgrew the first chunk.
        if (!storage_) storage_.reset(new (std::nothrow) char[CHUNK]);
        if (!storage_) return hash_failed();
        data_ = storage_.get();
        capacity_ = CHUNK;
    }
    return 0;
}

int HashSink::put_slow(char byte) {
    data_[length_++] = byte;
    return length_ == capacity_ ? pass() : 0;
}

int HashSink::literal_slow(const char* bytes, Py_ssize_t size) {
    Py_ssize_t offset = 0;
    while (offset < size) {
        const Py_ssize_t take = std::min(size - offset, capacity_ - length_);
        std::memcpy(data_ + length_, bytes + offset, static_cast<size_t>(take));
        length_ += take;
        offset += take;
        if (length_ == capacity_ && pass() < 0) return -1;
    }
    return 0;
}

int HashSink::finish(unsigned char (&digest)[sha256::DIGEST_SIZE]) {
    if (thread_) {
        // The lock is kept while the last chunks are hashed (at most the
        // ring, a millisecond or less): a daemon thread that let it go here
        // and took it back once the interpreter is ending would be unwound
        // (pthread_exit) through the module's frames, which a release build,
        // with its own unwinder inside, does not survive.
        const bool hashed = std::exchange(thread_, nullptr)->give_back(data_, length_);
        length_ = 0;
        if (!hashed) return hash_failed();
    } else if (length_ > 0) {
        if (!context_.update(data_, static_cast<size_t>(length_))) return hash_failed();
        length_ = 0;
    }
    if (thread_failed_) return hash_failed();
    return context_.finish(digest) ? 0 : hash_failed();
}

}  // namespace qez::digest

// For the tests, through ctypes (with the interpreter lock held): the engine's
// SHA-256 of `size` bytes at `data`, written into a sink in pieces of `piece`
// bytes, hashed by the hashing thread from the second chunk on when
// `threaded` (inline if another form has it), else inline, as 64 hex digits at `out`. 0; 1 without
// the engine; -1 with an exception set. Not part of the module's Python interface.
extern "C" [[gnu::visibility("default")]] int qez_engine_sha256(const char* data, size_t size,
                                                                size_t piece, int threaded,
                                                                char* out) {
    using namespace qez::digest;
    if (!sha256::available()) return 1;
    HashSink sink;
    if (sink.start(threaded ? 0 : UINT64_MAX) < 0) return -1;
    for (size_t offset = 0; offset < size; offset += piece) {
        const size_t take = std::min(piece, size - offset);
        if (sink.literal(data + offset, static_cast<Py_ssize_t>(take)) < 0) return -1;
    }
    unsigned char digest[sha256::DIGEST_SIZE];
    if (sink.finish(digest) < 0) return -1;
    for (size_t i = 0; i < sha256::DIGEST_SIZE; ++i)
        std::memcpy(out + 2 * i, qez::encoding::HEX_PAIRS.text + 2 * digest[i], 2);
    return 0;
}

namespace qez::encoding {
template Outcome write_typed<Traced, digest::HashSink>(digest::HashSink&, PyObject*);
template Outcome write_typed<Untraced, digest::HashSink>(digest::HashSink&, PyObject*);
template Outcome write_typed<Validating, digest::HashSink>(digest::HashSink&, PyObject*);
}  // namespace qez::encoding
