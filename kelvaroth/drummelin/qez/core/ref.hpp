// Owning reference to a Python object.
//
// Rules of use:
//  - Ref::steal(p) takes over a new reference (NULL stays empty, so the result
//    of a C API call can be wrapped and then tested); Ref::borrow(p) adds one.
//  - get() lends the pointer; release() hands the reference back to the caller.
//  - An empty Ref returned from a function means a Python exception is set.
//  - Assignment stores the new value before dropping the old one, because the
//    drop can run arbitrary code (__del__) that may look at the holder.
//  - The destructor and reset() never free an object on a thread with no
//    thread state. That is a daemon thread ended by pthread_exit as it took
//    the interpreter lock back once the interpreter began to end: the unwind
//    runs our frames' destructors without the lock, and the ending
//    interpreter may have dropped every other reference (FALLBACK, a digest
//    object's buffer). The last reference is then left behind; the process
//    is going. A reference that is not the last is still dropped: asking for
//    the thread state on every drop costs the walks about a tenth of their
//    time, so only the drop that would free pays for it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#pragma weak _PyThreadState_UncheckedGet

namespace qez {

class Ref {
  public:
    Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = p_;
            p_ = other.p_;
            other.p_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { drop(p_); }

    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return p_; }
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    // Not noexcept, as Known::drop() is not (globals.hpp).
    void reset() { drop(std::exchange(p_, nullptr)); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

  private:
    static void drop(PyObject* p) {
        if (!p) return;
        if (Py_REFCNT(p) == 1 && no_thread_state()) return;
        Py_DECREF(p);
    }
    static bool no_thread_state() noexcept {
        // A build for 3.12 loaded under a later Python, which only warns,
        // finds no such function there (the symbol is weak): then it asks nothing.
        return _PyThreadState_UncheckedGet && !_PyThreadState_UncheckedGet();
    }
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace qez
