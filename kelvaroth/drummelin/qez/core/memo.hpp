// A walk's memo: what the walk found for each shared object it has met,
// found again by the object's address.
//
// An address names its object only while the object lives. A quiet walk
// (Known::quiet()) runs no Python code, so nothing it has met can go away
// under it, and it holds nothing. Otherwise (a rebound math.isfinite may drop
// part of the value), each object entered is held until the walk ends:
// freed, its address could go to another object, which the memo would take
// for it. What is held is dropped through the walk's Known, as its last
// references may run finalisers.
#pragma once

#include <vector>

#include "core/globals.hpp"
#include "core/ptr_table.hpp"
#include "core/ref.hpp"

namespace qez {

template <class Entry>
class Memo {
  public:
    explicit Memo(Known& known) noexcept : known_(known), hold_(!known.quiet()) {}
    Memo(const Memo&) = delete;
    Memo& operator=(const Memo&) = delete;
    // Not noexcept: see Known::drop.
    ~Memo() noexcept(false) {
        for (Ref& held : kept_) known_.drop(held);
    }

    // The entry for `item`, or nullptr; valid until the next enter() or
    // update().
    [[nodiscard]] Entry* find(PyObject* item) noexcept { return table_.find(item); }

    // A first entry for `item`, which is held if the walk is not quiet. -1
    // with MemoryError set; may throw std::bad_alloc.
    [[nodiscard]] int enter(PyObject* item, const Entry& entry) {
        if (table_.put(item, entry) < 0) return -1;
        if (hold_) kept_.push_back(Ref::borrow(item));
        return 0;
    }

    // A new entry for an object already entered. -1 with MemoryError set.
    [[nodiscard]] int update(PyObject* item, const Entry& entry) { return table_.put(item, entry); }

  private:
    Known& known_;
    const bool hold_;
    PtrTable<Entry> table_;
    std::vector<Ref> kept_;  // what table_ knows, when the walk is not quiet
};

}  // namespace qez
