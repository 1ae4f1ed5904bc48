// An open-addressing table keyed by object address, for per-call walk state.
// Keys are only compared, never dereferenced, so an entry for an object that
// has gone away is harmless. It only grows during one walk; the first few
// entries need no heap.
//
// Its storage comes from the raw allocator, which needs no thread state: a
// daemon thread ended while Python code it called ran (pthread_exit, at the
// end of the interpreter) destroys the tables of its walk without the
// interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/ref.hpp"

namespace qez {

template <class V>
class PtrTable {
  public:
    PtrTable() noexcept = default;
    PtrTable(const PtrTable&) = delete;
    PtrTable& operator=(const PtrTable&) = delete;
    ~PtrTable() {
        if (slots_ != inline_) PyMem_RawFree(slots_);
    }

    // The value stored for `key`, or nullptr. The pointer stays valid until
    // the next put().
    [[nodiscard]] V* find(const void* key) noexcept {
        if (used_ == 0) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.key == key) return &slot.value;
            if (!slot.key) return nullptr;
        }
    }

    // Stores `value` for `key`, replacing what was there; -1 with
    // MemoryError set.
    [[nodiscard]] int put(const void* key, const V& value) {
        if (used_ == 0) {
            // The inline slots are cleared only once they are needed.
            if (slots_ == inline_) std::memset(static_cast<void*>(inline_), 0, sizeof inline_);
        } else if (2 * (used_ + 1) > mask_ + 1 && grow() < 0) {
            // At most half full keeps probe runs short.
            return -1;
        }
        size_t i = home(key);
        while (slots_[i].key && slots_[i].key != key) i = (i + 1) & mask_;
        if (!slots_[i].key) ++used_;
        slots_[i] = Slot{key, value};
        return 0;
    }

  private:
    struct Slot {
        const void* key;
        V value;
    };
    static constexpr size_t INLINE = 16;

    size_t home(const void* key) const noexcept {
        // Objects are 16-byte aligned; the multiply spreads the other bits.
        uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h ^ (h >> 32)) & mask_;
    }

    [[nodiscard]] int grow() {
        const size_t capacity = (mask_ + 1) * 2;
        auto* fresh = static_cast<Slot*>(PyMem_RawCalloc(capacity, sizeof(Slot)));
        if (!fresh) {
            PyErr_NoMemory();
            return -1;
        }
        Slot* old = slots_;
        const size_t old_capacity = mask_ + 1;
        slots_ = fresh;
        mask_ = capacity - 1;
        for (size_t j = 0; j < old_capacity; ++j) {
            if (!old[j].key) continue;
            size_t i = home(old[j].key);
            while (slots_[i].key) i = (i + 1) & mask_;
            slots_[i] = old[j];
        }
        if (old != inline_) PyMem_RawFree(old);
        return 0;
    }

    Slot* slots_ = inline_;
    size_t mask_ = INLINE - 1;
    size_t used_ = 0;
    Slot inline_[INLINE];
};

}  // namespace qez
