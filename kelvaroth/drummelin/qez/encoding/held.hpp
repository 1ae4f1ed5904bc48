// Room for a known number of items: inline for a few (the common small
// dict), on the heap beyond. Owners that keep strong references in it drop
// them in their destructors, once they are done with the objects (dropping
// can run __del__ code).
#pragma once

#include <cstddef>
#include <vector>

#include "ref.hpp"

namespace qez::encoding {

template <class T, size_t Inline>
class Slots {
public:
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // Room for `count` items; call once, before any push. May throw
    // std::bad_alloc.
    void reserve(size_t count) {
        if (count > Inline) {
            heap_.resize(count);
            data_ = heap_.data();
        }
        capacity_ = count > Inline ? count : Inline;
    }
    // False when full (only a container that grew while read gets there).
    bool push(const T& item) noexcept {
        if (size_ == capacity_) return false;
        data_[size_++] = item;
        return true;
    }
    size_t size() const noexcept { return size_; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }

private:
    T inline_[Inline];
    std::vector<T> heap_;
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = Inline;
};

}  // namespace qez::encoding
