#include "digest/hash_sink.hpp"

#include <bits/pthreadtypes.h>
#include <bits/types/sigset_t.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "core/globals.hpp"
#include "core/outcome.hpp"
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

// The second thread and the ring of chunks it hashes. The writer fills the
// chunk after the last one queued; the thread hashes them in order. Counts
// only grow; chunk i lives at (i % CHUNKS). Each side sleeps on its condition
// when the other is behind: spinning instead bought no time here and cost
// as much CPU again.
struct HashSink::Hasher {
    // A ring of 1 MiB: a shorter one made each side wait on the other's
    // jitter, and the pair was slower than one thread.
    static constexpr uint64_t CHUNKS = 16;

    explicit Hasher(sha256::Context& hashing) : context(hashing) {}

    char* chunk(uint64_t i) const noexcept { return ring.get() + (i % CHUNKS) * CHUNK; }

    static void* run(void* self) noexcept {
        static_cast<Hasher*>(self)->loop();
        return nullptr;
    }

    void loop() noexcept {
        std::unique_lock<std::mutex> guard(lock);
        for (;;) {
            work.wait(guard, [this] { return hashed < queued || closing; });
            if (hashed == queued || stopping) return;
            const uint64_t i = hashed;
            guard.unlock();
            const bool ok = context.update(chunk(i), static_cast<size_t>(sizes[i % CHUNKS]));
            guard.lock();
            failed |= !ok;
            ++hashed;
            room.notify_one();
        }
    }

    // The chunk being filled, `size` bytes, queued; then, unless it is the
    // last, the next one to fill once the thread has hashed what was there.
    char* queue(Py_ssize_t size, bool last = false) {
        std::unique_lock<std::mutex> guard(lock);
        sizes[queued % CHUNKS] = size;
        ++queued;
        work.notify_one();
        if (last) return nullptr;
        room.wait(guard, [this] { return queued - hashed < CHUNKS; });
        return chunk(queued);
    }

    // Waits for every chunk queued to be hashed (or, when stopping, for the
    // one being hashed), then for the thread to end. Touches no Python object.
    void close(bool stop) noexcept {
        {
            std::lock_guard<std::mutex> guard(lock);
            closing = true;
            stopping = stop;
        }
        work.notify_one();
        pthread_join(thread, nullptr);
    }

    sha256::Context& context;
    std::unique_ptr<char[]> ring;
    pthread_t thread{};
    std::mutex lock;
    std::condition_variable work;  // for the thread: a chunk queued, or closing
    std::condition_variable room;  // for the writer: a chunk hashed
    Py_ssize_t sizes[CHUNKS] = {};
    uint64_t queued = 0;
    uint64_t hashed = 0;
    bool closing = false;
    bool stopping = false;
    bool failed = false;
};

HashSink::HashSink() noexcept = default;

HashSink::~HashSink() {
    // A write that failed or declined: the thread stops after its chunk.
    if (hasher_) hasher_->close(true);
}

int HashSink::start(uint64_t thread_after) {
    storage_.reset();
    data_ = first_;
    capacity_ = FIRST;
    length_ = 0;
    written_ = 0;
    thread_after_ = thread_after;
    hasher_failed_ = false;
    interrupted_ = false;
    return context_.start() ? 0 : hash_failed();
}

void HashSink::start_hasher() noexcept {
    thread_after_ = UINT64_MAX;  // one attempt per form
    std::unique_ptr<Hasher> hasher(new (std::nothrow) Hasher(context_));
    if (!hasher) return;
    hasher->ring.reset(new (std::nothrow) char[Hasher::CHUNKS * CHUNK]);
    if (!hasher->ring) return;
    // Signals are for the interpreter's threads, never this one.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int started = pthread_create(&hasher->thread, nullptr, Hasher::run, hasher.get());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (started != 0) return;  // the chunks are hashed inline
    hasher_ = std::move(hasher);
    data_ = hasher_->chunk(0);
    capacity_ = CHUNK;
    storage_.reset();
}

void HashSink::python_may_run() noexcept {
    thread_after_ = UINT64_MAX;
    if (!hasher_) return;
    // The chunk being filled is the ring's next free slot: hand it over as
    // it is, and write on in the first chunk.
    if (length_ > 0) (void)hasher_->queue(length_, true);
    written_ += static_cast<uint64_t>(length_);
    length_ = 0;
    const std::unique_ptr<Hasher> hasher = std::move(hasher_);
    hasher->close(false);
    hasher_failed_ |= hasher->failed;
    data_ = first_;
    capacity_ = FIRST;
}

int HashSink::pass() {
    if (interrupt_pending()) {
        interrupted_ = true;
        return -1;
    }
    const Py_ssize_t size = length_;
    written_ += static_cast<uint64_t>(size);
    length_ = 0;
    if (hasher_) {
        data_ = hasher_->queue(size);
        return 0;
    }
    if (!context_.update(data_, static_cast<size_t>(size))) return hash_failed();
    if (written_ >= thread_after_) start_hasher();
    if (!hasher_ && !storage_) {
        // The form outgrew the first chunk.
        storage_.reset(new (std::nothrow) char[CHUNK]);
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
    if (hasher_) {
        if (length_ > 0) (void)hasher_->queue(length_, true);
        length_ = 0;
        std::unique_ptr<Hasher> hasher = std::move(hasher_);
        // The lock is kept while the last chunks are hashed (at most the
        // ring, a millisecond or less): a daemon thread that let it go here
        // and took it back once the interpreter is ending would be unwound
        // (pthread_exit) through the module's frames, which a release build,
        // with its own unwinder inside, does not survive.
        hasher->close(false);
        if (hasher->failed) return hash_failed();
    } else if (length_ > 0) {
        if (!context_.update(data_, static_cast<size_t>(length_))) return hash_failed();
        length_ = 0;
    }
    if (hasher_failed_) return hash_failed();
    return context_.finish(digest) ? 0 : hash_failed();
}

}  // namespace qez::digest

// For the tests, through ctypes (with the interpreter lock held): the engine's
// SHA-256 of `size` bytes at `data`, written into a sink in pieces of `piece`
// bytes, hashed by the second thread from the second chunk on when
// `threaded`, else inline, as 64 hex digits at `out`. 0; 1 without the
// engine; -1 with an exception set. Not part of the module's Python interface.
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
