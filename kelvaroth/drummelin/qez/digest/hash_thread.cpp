#include "digest/hash_thread.hpp"

#include <bits/pthreadtypes.h>
#include <bits/types/sigset_t.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "digest/sha256.hpp"

namespace qez::digest {

namespace {

// The thread, once made, and whether a form has it: read and written with
// the interpreter lock held, and in a forked child before it runs anything.
constinit HashThread* the_thread = nullptr;
constinit bool taken = false;
constinit bool fork_handler = false;
constinit long thread_cap = HashThread::NO_CAP;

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

void futex_wait(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
                  nullptr, 0);
}

void futex_wake(std::atomic<uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

// Waits until `count` reaches `target`, which the other side makes with
// advance(); gives the count seen. The sleeper marks `asleep` before its last
// look and the other side looks at the mark after its store (both in one
// total order), so a wake is never lost.
uint64_t wait_until(const std::atomic<uint64_t>& count, uint64_t target,
                    std::atomic<uint32_t>& asleep, int spins) noexcept {
    for (int i = 0; i < spins; ++i) {
        const uint64_t now = count.load(std::memory_order_acquire);
        if (now >= target) return now;
    }
    for (;;) {
        asleep.store(1, std::memory_order_seq_cst);
        const uint64_t now = count.load(std::memory_order_seq_cst);
        if (now >= target) {
            asleep.store(0, std::memory_order_relaxed);
            return now;
        }
        futex_wait(asleep, 1);
    }
}

void wake(std::atomic<uint32_t>& asleep) noexcept {
    if (asleep.load(std::memory_order_seq_cst) != 0 && asleep.exchange(0) != 0) futex_wake(asleep);
}

void advance(std::atomic<uint64_t>& count, uint64_t value, std::atomic<uint32_t>& asleep) noexcept {
    count.store(value, std::memory_order_seq_cst);
    wake(asleep);
}

// The cap leaves the calling thread alone (0 or 1; NO_CAP is below both).
bool caller_alone() noexcept { return thread_cap == 0 || thread_cap == 1; }

// Whether a second thread may hash: the cap allows two, and the calling
// thread may run on more than one processor (on one, a second thread could
// only take turns with the writer).
bool processors_to_share() noexcept {
    if (caller_alone()) return false;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return true;
    return CPU_COUNT(&allowed) > 1;
}

// Its stack holds the loop and the library's update, a few KiB.
constexpr size_t STACK = 256 * 1024;

}  // namespace

HashThread* HashThread::make() noexcept {
    if (!fork_handler) {
        if (pthread_atfork(nullptr, nullptr, forget_the_thread) != 0) return nullptr;
        fork_handler = true;
    }
    auto* thread = new (std::nothrow) HashThread();
    if (!thread) return nullptr;
    thread->ring_ = new (std::nothrow) char[CHUNKS * CHUNK];
    pthread_attr_t attributes;
    bool started = false;
    if (thread->ring_ && pthread_attr_init(&attributes) == 0) {
        // Joinable, so that ending it is over once stop() returns; a forked
        // child, which forgets it, never joins it.
        if (pthread_attr_setstacksize(&attributes, STACK) == 0) {
            // Signals are for the interpreter's threads, never this one.
            sigset_t all, old;
            sigfillset(&all);
            pthread_sigmask(SIG_SETMASK, &all, &old);
            started = pthread_create(&thread->id_, &attributes, run, thread) == 0;
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
        }
        pthread_attr_destroy(&attributes);
    }
    if (started) return thread;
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

HashThread* HashThread::take(sha256::Context& context) noexcept {
    if (taken || !processors_to_share()) return nullptr;
    if (!the_thread) the_thread = make();  // tried again at the next form if it failed
    if (!the_thread) return nullptr;
    taken = true;
    // The thread is idle: it reads these only after the next chunk is queued.
    the_thread->context_ = &context;
    the_thread->failed_ = false;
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
            if (!context_->update(ring_ + slot * CHUNK, static_cast<size_t>(sizes_[slot])))
                failed_ = true;
            advance(hashed_, ++done, writer_asleep_);
        }
    }
}

char* HashThread::free_chunk() const noexcept {
    return ring_ + (queued_.load(std::memory_order_relaxed) % CHUNKS) * CHUNK;
}

void HashThread::queue_only(Py_ssize_t size, bool wake_thread) noexcept {
    const uint64_t next = queued_.load(std::memory_order_relaxed);
    sizes_[next % CHUNKS] = size;
    if (wake_thread) {
        advance(queued_, next + 1, thread_asleep_);
    } else {
        queued_.store(next + 1, std::memory_order_seq_cst);
    }
}

char* HashThread::queue(Py_ssize_t size) noexcept {
    queue_only(size);
    // The next slot held chunk `next - CHUNKS`, free once that is hashed.
    const uint64_t next = queued_.load(std::memory_order_relaxed);
    if (next >= CHUNKS) (void)wait_until(hashed_, next - CHUNKS + 1, writer_asleep_, WRITER_SPINS);
    return free_chunk();
}

bool HashThread::give_back(Py_ssize_t size) noexcept {
    // The last chunk wakes no one: the writer claims it unless the thread,
    // spinning, has already.
    if (size > 0) queue_only(size, false);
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
