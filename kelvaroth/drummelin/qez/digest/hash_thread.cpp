#include "digest/hash_thread.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "digest/sha256.hpp"
#include "digest/threads.hpp"

namespace qez::digest {

namespace {

// The thread, once made, and whether a form has it: read and written with
// the interpreter lock held, and in a forked child before it runs anything.
constinit HashThread* the_thread = nullptr;
constinit bool taken = false;
constinit bool fork_handler = false;
constinit long thread_cap = HashThread::NO_CAP;
// Written by the thread alone; a forked child keeps the parent's figure.
constinit std::atomic<uint64_t> chunk_ns{0};

// An average that follows the machine's pace, one chunk an eighth of it; a
// chunk held up (the thread preempted) counts as four times the average.
void count_chunk_time(uint64_t ns) noexcept {
    const uint64_t average = chunk_ns.load(std::memory_order_relaxed);
    const uint64_t counted = average == 0 ? ns : std::min(ns, 4 * average);
    chunk_ns.store(average == 0 ? counted : (7 * average + counted) / 8, std::memory_order_relaxed);
}

// A fork copies only the forking thread: the child's copy of ours would never
// answer. Its objects stay where they are (nothing may be freed in a child
// that did not make it).
void forget_the_thread() noexcept {
    the_thread = nullptr;
    taken = false;
}

// Loads before sleeping (about half a nanosecond each here). A wake-up from
// the futex took some 50 to 70 us on the VMs measured, longer than hashing a
// chunk, so each side spins for more than that: the thread about 150 us
// (more than the writer takes to fill a chunk; an idle thread spins that
// long after each form, and after it is taken), the
// writer, which holds the interpreter lock and has nothing else to do,
// about 0.6 ms (most of the ring).
constexpr int THREAD_SPINS = 1 << 18;
constexpr int WRITER_SPINS = 1 << 20;

// The cap leaves the calling thread alone (0 or 1; NO_CAP is below both).
bool caller_alone() noexcept { return thread_cap == 0 || thread_cap == 1; }

// Whether a second thread may hash: the cap allows two, and the calling
// thread may run on more than one processor (on one, a second thread could
// only take turns with the writer).
bool processors_to_share() noexcept { return HashThread::threads_allowed() > 1; }

}  // namespace

HashThread* HashThread::make() noexcept {
    if (!fork_handler) {
        if (pthread_atfork(nullptr, nullptr, forget_the_thread) != 0) return nullptr;
        fork_handler = true;
    }
    auto* thread = new (std::nothrow) HashThread();
    if (!thread) return nullptr;
    thread->ring_ = new (std::nothrow) char[CHUNKS * CHUNK];
    // Joinable, so that ending it is over once stop() returns; a forked
    // child, which forgets it, never joins it.
    if (thread->ring_ && start_thread(&thread->id_, run, thread)) return thread;
    delete[] thread->ring_;
    delete thread;
    return nullptr;
}

void HashThread::stop(HashThread* thread) noexcept {
    // Idle: it reads the flag once the count it waits on moves.
    thread->stop_.store(true, std::memory_order_relaxed);
    advance(thread->queued_, thread->queued_.load(std::memory_order_relaxed) + 1,
            thread->thread_asleep_);
    (void)pthread_join(thread->id_, nullptr);
    delete[] thread->ring_;
    delete thread;
}

void HashThread::set_cap(long cap) noexcept {
    thread_cap = cap < 0 ? NO_CAP : cap;
    if (!caller_alone() || !the_thread || taken) return;
    stop(std::exchange(the_thread, nullptr));
}

long HashThread::cap() noexcept { return thread_cap; }

long HashThread::threads_allowed() noexcept {
    if (caller_alone()) return 1;
    cpu_set_t allowed;
    const long processors =
        sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 2;
    return thread_cap == NO_CAP ? processors : std::min(thread_cap, processors);
}

uint64_t HashThread::chunk_nanoseconds() noexcept {
    return chunk_ns.load(std::memory_order_relaxed);
}

void HashThread::wake_ahead() noexcept {
    if (the_thread && !taken) wake(the_thread->thread_asleep_);
}

HashThread* HashThread::take(sha256::Context& context) noexcept {
    if (taken || !processors_to_share()) return nullptr;
    if (!the_thread) the_thread = make();  // tried again at the next form if it failed
    if (!the_thread) return nullptr;
    taken = true;
    // The thread is idle: it reads these only after the next chunk is queued.
    the_thread->context_ = &context;
    the_thread->failed_ = false;
    the_thread->waits_for_room_ = 0;
    the_thread->rewind();
    return the_thread;
}

void HashThread::rewind() noexcept {
    // Every chunk queued so far is claimed and hashed: the counts are equal.
    const uint64_t at = hashed_.load(std::memory_order_relaxed);
    const uint64_t first = (at + CHUNKS - 1) / CHUNKS * CHUNKS;
    if (first == at) return;
    // Claimed first: a thread that sees the new queued count then fails to
    // claim with the count it had, and takes the new one.
    claimed_.store(first, std::memory_order_seq_cst);
    hashed_.store(first, std::memory_order_seq_cst);
    queued_.store(first, std::memory_order_seq_cst);
}

void* HashThread::run(void* self) noexcept {
    static_cast<HashThread*>(self)->loop();
    return nullptr;
}

void HashThread::loop() noexcept {
    uint64_t done = hashed_.load(std::memory_order_relaxed);
    for (;;) {
        const uint64_t ready = wait_until(queued_, done + 1, thread_asleep_, THREAD_SPINS);
        if (stop_.load(std::memory_order_relaxed)) return;
        while (done < ready) {
            uint64_t mine = done;
            if (!claimed_.compare_exchange_strong(mine, done + 1, std::memory_order_acq_rel)) {
                // The writer took every chunk up to `mine` and hashes them.
                done = mine;
                break;
            }
            const uint64_t slot = done % CHUNKS;
            const bool whole = sizes_[slot] == CHUNK;
            const uint64_t began = whole ? monotonic_ns() : 0;
            if (!context_->update(ring_ + slot * CHUNK, static_cast<size_t>(sizes_[slot])))
                failed_ = true;
            if (whole) count_chunk_time(monotonic_ns() - began);
            advance(hashed_, ++done, writer_asleep_);
        }
    }
}

void HashThread::queue_only(const char* bytes, Py_ssize_t size, bool wake_thread) noexcept {
    const uint64_t next = queued_.load(std::memory_order_relaxed);
    std::memcpy(ring_ + (next % CHUNKS) * CHUNK, bytes, static_cast<size_t>(size));
    sizes_[next % CHUNKS] = size;
    if (wake_thread) {
        advance(queued_, next + 1, thread_asleep_);
    } else {
        queued_.store(next + 1, std::memory_order_seq_cst);
    }
}

void HashThread::queue(const char* bytes, Py_ssize_t size) noexcept {
    queue_only(bytes, size);
    // The next slot held chunk `next - CHUNKS`, free once that is hashed.
    const uint64_t next = queued_.load(std::memory_order_relaxed);
    if (next < CHUNKS || hashed_.load(std::memory_order_acquire) > next - CHUNKS) return;
    ++waits_for_room_;
    (void)wait_until(hashed_, next - CHUNKS + 1, writer_asleep_, WRITER_SPINS);
}

bool HashThread::give_back(const char* bytes, Py_ssize_t size) noexcept {
    // The last chunk wakes no one: the writer claims it unless the thread,
    // spinning, has already.
    if (size > 0) queue_only(bytes, size, false);
    const uint64_t end = queued_.load(std::memory_order_relaxed);
    uint64_t from = claimed_.load(std::memory_order_acquire);
    while (from < end && !claimed_.compare_exchange_weak(from, end, std::memory_order_acq_rel)) {
    }
    // The thread finishes the chunks it claimed, [.., from); the rest, in
    // order after them, are the writer's.
    (void)wait_until(hashed_, from, writer_asleep_, WRITER_SPINS);
    for (uint64_t i = from; i < end; ++i) {
        const uint64_t slot = i % CHUNKS;
        if (!context_->update(ring_ + slot * CHUNK, static_cast<size_t>(sizes_[slot])))
            failed_ = true;
    }
    if (from < end) hashed_.store(end, std::memory_order_seq_cst);
    context_ = nullptr;
    taken = false;
    const bool hashed = !failed_;
    // The cap was lowered while this form had it.
    if (caller_alone() && the_thread == this) stop(std::exchange(the_thread, nullptr));
    return hashed;
}

}  // namespace qez::digest
