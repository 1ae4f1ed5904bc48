// A sink that hashes a canonical form as it is written, with the native
// SHA-256 engine: the writer fills a chunk, the chunk is hashed, the next
// one is filled. Memory stays at the chunks in flight, whatever the form's
// size; no Python object is made and no Python code runs.
//
// Once a form has grown past THREAD_AFTER bytes, the process's hashing
// thread (hash_thread.hpp) hashes the chunks while the calling thread writes
// the next ones; if another form has it or it cannot be made, the chunks are
// hashed inline. The sink gives it back idle, with nothing of this form left
// to hash, before the call returns, and before any call that may run Python
// code (python_may_run()); the calling thread keeps the interpreter lock
// throughout, also while it waits for the last chunks.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/ref.hpp"
#include "digest/hash_thread.hpp"
#include "digest/sha256.hpp"
#include "encoding/form_writer.hpp"

namespace qez::digest {

class HashSink {
  public:
    static constexpr Py_ssize_t CHUNK = HashThread::CHUNK;
    // Form bytes hashed inline before the chunks go to the hashing thread.
    // Measured (lists of small dicts, two cores, medians of 9 alternating
    // runs, handing over from the second chunk against never): 16 KiB
    // +8 %, 64 KiB +23 %, 96 KiB -15 %, 128 KiB -16 %, 256 KiB -21 %,
    // 1 MiB -30 %, 4 MiB -32 %; the crossover is between 64 and 96 KiB.
    // From here, against hashing every form inline (7 alternating runs):
    // 16 to 128 KiB within 2 %, 192 KiB -2 %, 256 KiB -12 %, 384 KiB -25 %,
    // 1 MiB -38 %, 4 MiB -32 %.
    static constexpr uint64_t THREAD_AFTER = 65536;

    HashSink() noexcept;
    ~HashSink();
    HashSink(const HashSink&) = delete;
    HashSink& operator=(const HashSink&) = delete;

    // Ready for one form. -1 with MemoryError set. `thread_after` is
    // THREAD_AFTER but for the tests.
    [[nodiscard]] int start(uint64_t thread_after = THREAD_AFTER);

    [[nodiscard]] int put(char byte) {
        if (capacity_ - length_ > 1) {
            data_[length_++] = byte;
            return 0;
        }
        return put_slow(byte);
    }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        if (size < capacity_ - length_) {
            std::memcpy(data_ + length_, bytes, static_cast<size_t>(size));
            length_ += size;
            return 0;
        }
        if (size <= 0) return 0;
        return literal_slow(bytes, size);
    }
    // Up to slack() bytes may be written at cursor() and committed with
    // skip(); that never fills the chunk.
    Py_ssize_t slack() const noexcept { return capacity_ - length_ - 1; }
    char* cursor() const noexcept { return data_ + length_; }
    void skip(Py_ssize_t n) noexcept { length_ += n; }
    // Bytes of the form written so far.
    uint64_t length() const noexcept { return written_ + static_cast<uint64_t>(length_); }

    // How many chunks of this form found the hashing thread a ring behind
    // (none without it).
    [[nodiscard]] uint64_t waits_for_room() const noexcept {
        return thread_ ? thread_->waits_for_room() : 0;
    }

    // Python code may run next, on this thread: it may fork, and a child
    // must not wait for a thread it does not have. The hashing thread, if
    // this form has it, hashes what it was given and is given back; the rest
    // of the form is hashed inline.
    void python_may_run() noexcept;

    // Whether a write returned -1 with no exception set because Ctrl-C was
    // pressed: it is noticed at each chunk, and the caller runs its handler.
    [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

    // Until the next start(): where the form outgrows the first chunk,
    // stop(value) is asked whether to go on; if not, that write returns -1
    // with no exception set and stopped() says so. `stop` may read objects
    // and do nothing else.
    void stop_past_first_chunk(bool (*stop)(PyObject*) noexcept, PyObject* value) noexcept {
        stop_ = stop;
        stop_value_ = value;
    }
    [[nodiscard]] bool stopped() const noexcept { return stopped_; }

    // Hashes what is left and gives the digest. -1 with an exception set.
    [[nodiscard]] int finish(unsigned char (&digest)[sha256::DIGEST_SIZE]);

  private:
    [[nodiscard]] int put_slow(char byte);
    [[nodiscard]] int literal_slow(const char* bytes, Py_ssize_t size);
    // Hashes the full chunk, or hands it on, and starts the next one.
    [[nodiscard]] int pass();
    void hand_over() noexcept;

    // A small form is written and hashed in first_, with no allocation; the
    // chunk after it is CHUNK long, on the heap, and copied into the ring
    // while the thread hashes.
    static constexpr Py_ssize_t FIRST = 2048;

    char* data_ = nullptr;
    Py_ssize_t length_ = 0;
    Py_ssize_t capacity_ = FIRST;  // of the chunk at data_
    uint64_t written_ = 0;         // bytes passed on so far
    uint64_t thread_after_ = THREAD_AFTER;
    bool thread_failed_ = false;  // the thread, given back early, failed
    bool interrupted_ = false;
    bool stopped_ = false;
    bool (*stop_)(PyObject*) noexcept = nullptr;
    PyObject* stop_value_ = nullptr;
    sha256::Context context_;
    std::unique_ptr<char[]> storage_;
    HashThread* thread_ = nullptr;  // while it hashes this form's chunks
    char first_[FIRST];
};

}  // namespace qez::digest

namespace qez::encoding {

// The writer as the digest uses it (hash_sink.cpp): streamed, with the
// streaming writer's entries; where the digest object's small path would have
// built the form whole, with none of its own (its caller adds
// update_digest's); and validating as it writes.
extern template Outcome write_typed<Traced, digest::HashSink>(digest::HashSink&, PyObject*);
extern template Outcome write_typed<Untraced, digest::HashSink>(digest::HashSink&, PyObject*);
extern template Outcome write_typed<Validating, digest::HashSink>(digest::HashSink&, PyObject*);

}  // namespace qez::encoding
