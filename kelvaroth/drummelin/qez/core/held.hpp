// Room for a known number of items: inline for a few (the common small
// dict), on the heap beyond; and Held, the one owning array of strong
// references built on it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>

#include "core/ref.hpp"

namespace qez {

// Memory from malloc or calloc, given back with free: what threads of our
// own may allocate (they never throw), and what the walks' own buffers use.
struct FreeMalloced {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Malloced = std::unique_ptr<T, FreeMalloced>;

template <class T, size_t Inline>
class Slots {
  public:
    Slots() = default;
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    // Room for `count` items; call once, before any push. May throw
    // std::bad_alloc.
    void reserve(size_t count) {
        if (!try_reserve(count)) throw std::bad_alloc();
    }
    // The same, false when the room cannot be had: for a thread that must
    // never throw (its first throw may itself need memory, off the
    // interpreter's threads, where nothing would catch it).
    [[nodiscard]] bool try_reserve(size_t count) noexcept {
        if (count > Inline) {
            heap_.reset(static_cast<T*>(std::malloc(count * sizeof(T))));
            if (!heap_) return false;
            data_ = heap_.get();
        }
        capacity_ = count > Inline ? count : Inline;
        return true;
    }
    // False when full (only a container that grew while read gets there).
    bool push(const T& item) noexcept {
        if (size_ == capacity_) return false;
        data_[size_++] = item;
        return true;
    }
    size_t size() const noexcept { return size_; }
    void clear() noexcept { size_ = 0; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    const T& operator[](size_t i) const noexcept { return data_[i]; }

  private:
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    T inline_[Inline];
    // A pointer alone: the common small case builds and drops nothing.
    Malloced<T> heap_;
    T* data_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = Inline;
};

// Strong references to objects read from a container, so that they outlive
// whatever Python code runs while they are used; all are dropped together.
template <size_t Inline>
class Held {
  public:
    Held() = default;
    ~Held() noexcept(false) {  // see Known::drop()
        drop_all([](Ref& held) { held.reset(); });
    }

    // Room for `count` references; call once, before any hold. May throw
    // std::bad_alloc.
    void reserve(size_t count) { refs_.reserve(count); }
    // Holds `object`; false, holding nothing, when full.
    bool hold(PyObject* object) noexcept {
        if (!refs_.push(object)) return false;
        Py_INCREF(object);
        return true;
    }
    PyObject** begin() noexcept { return refs_.begin(); }
    PyObject** end() noexcept { return refs_.end(); }

    // Hands each reference to drop(Ref&), whose dropping may run __del__ code.
    template <class Drop>
    void drop_all(Drop drop) {
        for (PyObject* object : refs_) {
            Ref held = Ref::steal(object);
            drop(held);
        }
        refs_.clear();
    }

  private:
    Slots<PyObject*, Inline> refs_;
};

}  // namespace qez
