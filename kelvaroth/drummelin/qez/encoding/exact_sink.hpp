// A sink over a bytes object of a size computed beforehand, for writing a
// whole canonical form in one piece. It never grows: a write beyond its end
// means the value changed since it was measured, which is reported instead
// of written.
#pragma once

#include <cstring>

#include "core/ref.hpp"
#include "encoding/form_writer.hpp"

namespace qez::encoding {

class ExactSink {
  public:
    ExactSink(char* data, Py_ssize_t capacity) noexcept : data_(data), capacity_(capacity) {}
    [[nodiscard]] int put(char byte) {
        if (length_ >= capacity_) return overflow();
        data_[length_++] = byte;
        return 0;
    }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        if (size <= 0) return 0;
        if (size > capacity_ - length_) return overflow();
        std::memcpy(data_ + length_, bytes, static_cast<size_t>(size));
        length_ += size;
        return 0;
    }
    Py_ssize_t slack() const noexcept { return capacity_ - length_ - 1; }
    char* cursor() const noexcept { return data_ + length_; }
    void skip(Py_ssize_t n) noexcept { length_ += n; }
    Py_ssize_t length() const noexcept { return length_; }
    void python_may_run() noexcept {}

  private:
    static int overflow() {
        PyErr_SetString(PyExc_RuntimeError, "value changed while its canonical form was written");
        return -1;
    }
    char* data_;
    Py_ssize_t capacity_;
    Py_ssize_t length_ = 0;
};

// Failures here surface through update_digest, which adds its own entry
// (exact_sink.cpp).
extern template Outcome write_typed<Untraced, ExactSink>(ExactSink&, PyObject*);

}  // namespace qez::encoding
