// How our threads are made and how they wait for one another: a bounded
// spin on plain loads, then a futex. `pause` in the spin made a pair of
// threads several times slower on the VMs measured, so there is none.
// Nothing here touches Python.
#pragma once

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace qez::digest {

// Starts a joinable thread running run(argument), with a small stack (the
// loops of ours and the library's update need a few KiB) and every signal
// blocked: signals are for the interpreter's threads.
inline bool start_thread(pthread_t* id, void* (*run)(void*), void* argument) noexcept {
    constexpr size_t STACK = 256 * 1024;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    bool started = false;
    if (pthread_attr_setstacksize(&attributes, STACK) == 0) {
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        started = pthread_create(id, &attributes, run, argument) == 0;
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return started;
}

// Nanoseconds on a monotonic clock (the vDSO's: no system call).
inline uint64_t monotonic_ns() noexcept {
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

inline void futex_wait(std::atomic<uint32_t>& word, uint32_t value) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
                  nullptr, 0);
}

inline void futex_wake(std::atomic<uint32_t>& word) noexcept {
    (void)syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                  nullptr, 0);
}

// Spins `spins` loads, then sleeps, until `count` reaches `target` by
// advance(); gives the count seen. The sleeper marks `asleep` before its last
// look and the other side looks at the mark after its store (both in one
// total order), so a wake is never lost. One thread sleeps on a mark.
inline uint64_t wait_until(const std::atomic<uint64_t>& count, uint64_t target,
                           std::atomic<uint32_t>& asleep, int spins) noexcept {
    // A wake that finds the count short of the target (one sent ahead of
    // the work) spins again: the work is on its way.
    for (;;) {
        for (int i = 0; i < spins; ++i) {
            const uint64_t now = count.load(std::memory_order_acquire);
            if (now >= target) return now;
        }
        asleep.store(1, std::memory_order_seq_cst);
        const uint64_t now = count.load(std::memory_order_seq_cst);
        if (now >= target) {
            asleep.store(0, std::memory_order_relaxed);
            return now;
        }
        futex_wait(asleep, 1);
    }
}

inline void wake(std::atomic<uint32_t>& asleep) noexcept {
    if (asleep.load(std::memory_order_seq_cst) != 0 && asleep.exchange(0) != 0) futex_wake(asleep);
}

inline void advance(std::atomic<uint64_t>& count, uint64_t value,
                    std::atomic<uint32_t>& asleep) noexcept {
    count.store(value, std::memory_order_seq_cst);
    wake(asleep);
}

}  // namespace qez::digest
