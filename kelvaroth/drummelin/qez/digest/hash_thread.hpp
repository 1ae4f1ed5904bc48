// The process's hashing thread: it hashes the chunks of a large form while
// the calling thread writes the next ones (hash_sink.hpp).
//
// Made at the first form that needs it and kept for the process (unless a
// cap on threads below 2 ends it), it sleeps when idle. One form at a time has it, taken and given
// back with the interpreter lock held; a form that finds it taken, that cannot have it made, or
// whose calling thread may run on one processor only, is hashed inline. Chunks go through a ring:
// the writer fills the slot after the last one queued, the thread hashes them in order. Each chunk
// is claimed before it is hashed, by the thread or, at the end of the form, by the writer, which
// hashes itself what the thread has not begun: woken late, the thread would otherwise keep the call
// waiting. Each side waits for the other by spinning a while on plain loads, then sleeping on a
// futex; `pause` in the spin made the pair several times slower on the VMs
// measured, so there is none.
//
// The thread touches the ring and the hash it is lent, nothing else: no
// Python object, no reference count, no Python code, and no signal is ever
// delivered to it. Once given back it reads neither, so a fork may follow at
// once: the child forgets the parent's thread (its objects are left as they
// are, as the thread is not in the child) and makes its own when needed.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/ref.hpp"
#include "digest/sha256.hpp"

namespace qez::digest {

class HashThread {
  public:
    // Once the writer copied its chunks into the ring, 32 KiB chunks beat
    // 64 KiB ones (the thread starts sooner, and the call waits for less at
    // the end): alternating in one process, twitter.json and
    // citm_catalog.json 3 to 9 % faster, canada.json within 3 % either way.
    // A ring of 16 lets either side run 512 KiB ahead.
    static constexpr Py_ssize_t CHUNK = 32768;
    static constexpr uint64_t CHUNKS = 16;

    HashThread(const HashThread&) = delete;
    HashThread& operator=(const HashThread&) = delete;

    // The thread, for one form hashed into `context`; nullptr when another
    // form has it, it cannot be made or there is one processor to run on.
    // With the interpreter lock held. A sleeping thread is woken by the
    // first chunk queued: what it has not begun by the end of the form, the
    // writer hashes itself.
    [[nodiscard]] static HashThread* take(sha256::Context& context) noexcept;

    // The most threads a digest may use, the calling thread among them (so
    // below 2, none of ours); NO_CAP: as many as the calling thread may run
    // on. With the interpreter lock held. A cap below 2 ends the kept
    // thread, at once when it is idle, else when its form gives it back.
    static constexpr long NO_CAP = -1;
    static void set_cap(long cap) noexcept;
    [[nodiscard]] static long cap() noexcept;
    // How many threads a digest may use now, the calling thread among
    // them: the cap, and the processors the calling thread may run on
    // (taken as 2 when they cannot be read). With the interpreter lock held.
    [[nodiscard]] static long threads_allowed() noexcept;

    // About how long the thread took to hash a whole chunk lately, in
    // nanoseconds (an average over its last chunks); 0 until it has hashed
    // one. Any thread may read it.
    [[nodiscard]] static uint64_t chunk_nanoseconds() noexcept;

    // Wakes the idle thread ahead of a form that is about to take it, so
    // that its first chunk finds it spinning, not asleep. With the
    // interpreter lock held.
    static void wake_ahead() noexcept;

    // `size` bytes (at most CHUNK) copied into the ring's free slot and
    // queued; returns once the slot after it is free. The writer fills a
    // chunk of its own and hands it over whole: its many small stores then
    // stay in its cache, where writing them straight into the ring, lines
    // the thread had just read, made the writer up to a fifth slower
    // (pinned to two processors, the corpus's documents).
    void queue(const char* bytes, Py_ssize_t size) noexcept;

    // `size` bytes (none for 0) queued as the last; every chunk hashed
    // (those the thread has not claimed by the writer), the thread back to
    // waiting and given back. False when the library failed on a chunk.
    [[nodiscard]] bool give_back(const char* bytes = nullptr, Py_ssize_t size = 0) noexcept;

    // How many chunks of this form found the ring full, the thread behind:
    // where it is often, the hash bounds the call, not the writer.
    [[nodiscard]] uint64_t waits_for_room() const noexcept { return waits_for_room_; }

  private:
    HashThread() noexcept = default;
    static HashThread* make() noexcept;
    // Ends the thread, idle, and frees what it had.
    static void stop(HashThread* thread) noexcept;
    // Idle, between forms: the next chunk goes to the ring's first slot,
    // which the last form left in the cache (a slot further on, cold, cost
    // a form of 96 to 128 KiB a fifth of its time).
    void rewind() noexcept;
    static void* run(void* self) noexcept;
    void loop() noexcept;
    void queue_only(const char* bytes, Py_ssize_t size, bool wake_thread = true) noexcept;

    // Counts over the thread's life, each written by one side: chunk i is
    // in slot i % CHUNKS. Apart, so that neither side's writes slow the
    // other's reads.
    alignas(64) std::atomic<uint64_t> queued_{0};  // by the writer
    std::atomic<uint32_t> thread_asleep_{0};       // the thread waits on it for work
    uint64_t waits_for_room_ = 0;                  // by the writer, for its form
    alignas(64) std::atomic<uint64_t> hashed_{0};  // by whoever claimed the chunk
    std::atomic<uint32_t> writer_asleep_{0};       // the writer waits on it for room
    // Chunks claimed so far: by the thread one at a time, by the writer all
    // that are left at the end of a form.
    std::atomic<uint64_t> claimed_{0};
    // Set while the thread is idle, read by it after a chunk is queued.
    alignas(64) sha256::Context* context_ = nullptr;
    bool failed_ = false;            // by the thread, read once it is idle
    std::atomic<bool> stop_{false};  // set while it is idle, before the count it waits on moves
    char* ring_ = nullptr;
    pthread_t id_{};
    Py_ssize_t sizes_[CHUNKS] = {};
};

}  // namespace qez::digest
