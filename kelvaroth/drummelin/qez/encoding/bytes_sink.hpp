// A sink that builds a whole canonical form in one bytes object, grown as it
// fills: what the native canonical_form hands back. No thread, no Python
// code; Ctrl-C is noticed at least once per STEP bytes of form.
#pragma once

#include <cstring>

#include "core/globals.hpp"
#include "core/ref.hpp"
#include "encoding/form_writer.hpp"

namespace qez::encoding {

class BytesSink {
  public:
    BytesSink() noexcept = default;
    BytesSink(const BytesSink&) = delete;
    BytesSink& operator=(const BytesSink&) = delete;

    // Ready for one form. -1 with MemoryError set.
    [[nodiscard]] int start() { return room(0); }

    [[nodiscard]] int put(char byte) {
        if (limit_ - length_ > 1) {
            data_[length_++] = byte;
            return 0;
        }
        if (room(1) < 0) return -1;
        data_[length_++] = byte;
        return 0;
    }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        if (size <= 0) return 0;
        if (size >= limit_ - length_ && room(size) < 0) return -1;
        std::memcpy(data_ + length_, bytes, static_cast<size_t>(size));
        length_ += size;
        return 0;
    }
    Py_ssize_t slack() const noexcept { return limit_ - length_ - 1; }
    char* cursor() const noexcept { return data_ + length_; }
    void skip(Py_ssize_t n) noexcept { length_ += n; }
    void python_may_run() noexcept {}

    // Whether a write returned -1 with no exception set because Ctrl-C was
    // pressed; the caller runs its handler.
    [[nodiscard]] bool interrupted() const noexcept { return interrupted_; }

    // The form written, as a bytes object of its length; empty with an
    // exception set.
    [[nodiscard]] Ref finish() {
        PyObject* bytes = bytes_.release();
        if (_PyBytes_Resize(&bytes, length_) < 0) return {};
        return Ref::steal(bytes);
    }

  private:
    static constexpr Py_ssize_t FIRST = 1024;
    static constexpr Py_ssize_t STEP = Py_ssize_t{1} << 20;

    // Room for `needed` more bytes and one to spare, and a limit no more than
    // STEP ahead, past which the next write asks about Ctrl-C.
    [[nodiscard]] int room(Py_ssize_t needed) {
        if (bytes_ && interrupt_pending()) {
            interrupted_ = true;
            return -1;
        }
        if (needed > PY_SSIZE_T_MAX - length_ - 1) {
            PyErr_NoMemory();
            return -1;
        }
        const Py_ssize_t wanted = length_ + needed + 1;
        if (wanted > capacity_) {
            Py_ssize_t next = capacity_ < FIRST ? FIRST : capacity_;
            while (next < wanted) next = next > PY_SSIZE_T_MAX / 2 ? wanted : next * 2;
            if (!bytes_) {
                bytes_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, next));
                if (!bytes_) return -1;
            } else {
                PyObject* bytes = bytes_.release();
                if (_PyBytes_Resize(&bytes, next) < 0) return -1;
                bytes_ = Ref::steal(bytes);
            }
            data_ = PyBytes_AS_STRING(bytes_.get());
            capacity_ = next;
        }
        const Py_ssize_t ahead = needed + 1 > STEP ? needed + 1 : STEP;
        limit_ = capacity_ - length_ > ahead ? length_ + ahead : capacity_;
        return 0;
    }

    Ref bytes_;
    char* data_ = nullptr;
    Py_ssize_t length_ = 0;
    Py_ssize_t capacity_ = 0;
    Py_ssize_t limit_ = 0;  // writes below it need no check
    bool interrupted_ = false;
};

// The form is the result, not a stage of some Python-visible path: a failing
// writer adds no traceback entries (bytes_sink.cpp).
extern template Outcome write_typed<Untraced, BytesSink>(BytesSink&, PyObject*);
extern template Outcome write_typed<Validating, BytesSink>(BytesSink&, PyObject*);

}  // namespace qez::encoding
