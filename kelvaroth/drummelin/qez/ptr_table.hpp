// An open-addressing table keyed by object address, for per-call walk state.
// Keys are only compared, never dereferenced, so an entry for an object that
// has gone away is harmless. Growth may throw std::bad_alloc, which the
// public entry points turn into MemoryError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qez::digest {

template <class V>
class PtrTable {
public:
    // The value stored for `key`, or nullptr. The pointer stays valid until
    // the next insert.
    V* find(const void* key) noexcept {
        if (slots_.empty()) return nullptr;
        for (size_t i = home(key);; i = (i + 1) & mask_) {
            Slot& slot = slots_[i];
            if (slot.key == key) return &slot.value;
            if (!slot.key) return nullptr;
        }
    }

    // Adds `key`, which must not be present yet.
    void insert(const void* key, V value) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        place(key, value);
        ++used_;
    }

private:
    struct Slot {
        const void* key = nullptr;
        V value{};
    };

    size_t home(const void* key) const noexcept {
        const uint64_t h = (reinterpret_cast<uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull;
        return static_cast<size_t>(h >> shift_);
    }

    void place(const void* key, V value) noexcept {
        size_t i = home(key);
        while (slots_[i].key) i = (i + 1) & mask_;
        slots_[i].key = key;
        slots_[i].value = value;
    }

    void grow() {
        const size_t size = slots_.empty() ? 32 : 2 * slots_.size();
        std::vector<Slot> old(size);
        old.swap(slots_);
        mask_ = size - 1;
        shift_ = 64;
        for (size_t s = size; s > 1; s >>= 1) --shift_;
        for (const Slot& slot : old) {
            if (slot.key) place(slot.key, slot.value);
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t used_ = 0;
    int shift_ = 64;
};

}  // namespace qez::digest
