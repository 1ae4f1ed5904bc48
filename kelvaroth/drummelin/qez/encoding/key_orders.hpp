// Sorted key orders remembered for the length of one writing pass.
//
// Parsed documents repeat the same records: their dicts hold the very same
// key objects in the same insertion order (a JSON parser shares its keys), so
// the order that sorting gives can be looked up instead of sorted again.
// Keys are matched by identity, in insertion order, so each remembered key
// is held until its entry is replaced or the pass ends: an address freed
// meanwhile (Python code the writer calls may drop a dict already written)
// could otherwise be taken by a new key that sorts elsewhere. Keys are exact
// strs: dropping one runs no code.
//
// With each order goes what the writer learnt of those keys' text: which
// are written as themselves, so that their JSON strings need no escaping
// pass while the same keys are met again.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/held.hpp"
#include "core/ref.hpp"

namespace qez::encoding {

class KeyOrders {
  public:
    static constexpr size_t MAX_KEYS = 48;  // dicts larger than this are sorted each time

    KeyOrders() = default;
    // `borrowed`: the keys are not held, for a pass that runs no Python code
    // from start to end and may not change reference counts (off the
    // interpreter's threads); nothing outlives it.
    explicit KeyOrders(bool borrowed) noexcept : borrowed_(borrowed) {}
    KeyOrders(const KeyOrders&) = delete;
    KeyOrders& operator=(const KeyOrders&) = delete;
    ~KeyOrders() {
        if (!slots_ || borrowed_) return;
        for (size_t s = 0; s < (size_t{1} << SLOT_BITS); ++s) slots_.get()[s].drop();
    }

    static_assert(MAX_KEYS <= 64, "a key's mark is a bit of one word");

    // The remembered order for the n keys key(0) .. key(n - 1) (insertion
    // order), or nullptr; *hash is what store() wants for them, and *plain
    // the marks stored with the order (bit i for the key in place i of it).
    template <class Key>
    const uint8_t* find(Key key, size_t n, uint64_t* hash, uint64_t* plain) const noexcept {
        uint64_t h = n;
        for (size_t i = 0; i < n; ++i)
            h = (h ^ reinterpret_cast<uintptr_t>(key(i))) * 0x9E3779B97F4A7C15ull;
        *hash = h | 1;  // never the 0 of an empty slot
        if (!slots_) return nullptr;
        const Slot& slot = slots_.get()[*hash >> (64 - SLOT_BITS)];
        if (slot.n != n || slot.hash != *hash) return nullptr;
        for (size_t i = 0; i < n; ++i) {
            if (slot.keys[i] != key(i)) return nullptr;
        }
        *plain = slot.plain;
        return slot.order;
    }

    // Remembers `order` and the keys' marks for these keys; best effort, it
    // may forget others. A pass that sorts only a few dicts does not pay for
    // the table.
    template <class Key>
    void store(Key key, size_t n, uint64_t hash, const uint8_t* order, uint64_t plain) noexcept {
        if (!slots_) {
            if (++unremembered_ <= FEW) return;
            // Zeroed, as each slot starts; from calloc, which also fails
            // with no throw off the interpreter's threads.
            slots_.reset(static_cast<Slot*>(std::calloc(size_t{1} << SLOT_BITS, sizeof(Slot))));
            if (!slots_) return;
        }
        Slot& slot = slots_.get()[hash >> (64 - SLOT_BITS)];
        if (!borrowed_) slot.drop();
        slot.n = n;
        slot.hash = hash;
        slot.plain = plain;
        for (size_t i = 0; i < n; ++i) {
            slot.keys[i] = borrowed_ ? key(i) : Py_NewRef(key(i));
            slot.order[i] = order[i];
        }
    }

  private:
    static constexpr int SLOT_BITS = 6;
    static constexpr int FEW = 8;

    struct Slot {
        size_t n = 0;
        uint64_t hash = 0;
        uint64_t plain = 0;
        PyObject* keys[MAX_KEYS];  // strong, unless borrowed_
        uint8_t order[MAX_KEYS];

        // Through Ref, which knows when dropping is safe (ref.hpp).
        void drop() noexcept {
            for (size_t i = 0; i < n; ++i) Ref::steal(keys[i]).reset();
            n = 0;
        }
    };

    Malloced<Slot> slots_;
    int unremembered_ = 0;
    bool borrowed_ = false;
};

// Sorted orders kept from one call to the next, as guesses only. A call
// sorts the keys of a small dict it has not met in the call, and the same
// dict comes again at the next call (an argument digested again, a record
// of the same kind). The guesses hold no key and are never read through an
// address: a slot is found by the hash of the keys' addresses that find()
// computed, and gives an order that the caller then checks, comparing the
// keys in that order. Distinct keys found ascending are sorted, whatever
// became of the keys that gave the guess (freed, their addresses taken by
// others). With the interpreter lock held, on its threads alone.
class OrderGuesses {
  public:
    // The order stored for `hash` and n keys, copied into `order` (room for
    // KeyOrders::MAX_KEYS), or false.
    static bool find(uint64_t hash, size_t n, uint8_t* order) noexcept {
        const Slot& slot = slots[hash >> (64 - SLOT_BITS)];
        if (slot.hash != hash || slot.n != n) return false;
        std::memcpy(order, slot.order, KeyOrders::MAX_KEYS);
        return true;
    }

    // `order` (a permutation of the n keys) for `hash`, in place of what
    // the slot held.
    static void store(uint64_t hash, size_t n, const uint8_t* order) noexcept {
        Slot& slot = slots[hash >> (64 - SLOT_BITS)];
        slot.hash = hash;
        slot.n = n;
        std::memcpy(slot.order, order, KeyOrders::MAX_KEYS);
    }

  private:
    static constexpr int SLOT_BITS = 6;
    struct Slot {
        uint64_t hash;  // 0: empty (find's hashes are odd)
        size_t n;
        uint8_t order[KeyOrders::MAX_KEYS];
    };
    static Slot slots[size_t{1} << SLOT_BITS];
};

inline constinit OrderGuesses::Slot OrderGuesses::slots[size_t{1} << SLOT_BITS]{};

}  // namespace qez::encoding
