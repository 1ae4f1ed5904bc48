// SHA-256 computed natively, by the OpenSSL library that the interpreter's
// own hashlib.sha256 runs.
//
// The library is found at run time in the process, through the shared object
// that holds the constructor seen as hashlib.sha256 at import (the OpenSSL
// backed one of _hashlib): nothing is loaded that was not loaded already,
// and the module has no build dependency on OpenSSL. A hashlib without
// OpenSSL leaves the engine absent, and the digest object is used instead.
//
// The functions below touch no Python object, so a thread of our own may
// call them without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ref.hpp"

namespace qez::digest::sha256 {

inline constexpr size_t DIGEST_SIZE = 32;

// Whether the engine can stand in for the digest object: the function seen as
// hashlib.sha256 at import is _hashlib's OpenSSL constructor, and its library
// was found and computes a known digest correctly. Found at the first call
// (under the interpreter lock), then fixed for the process (the engine,
// process_state.hpp). Runs no Python code.
[[nodiscard]] bool available() noexcept;

// One running hash. Only valid when available().
class Context {
  public:
    Context() noexcept = default;
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Starts (or restarts) an empty hash. False when the library fails
    // (memory); no exception is set.
    [[nodiscard]] bool start() noexcept;
    [[nodiscard]] bool update(const void* data, size_t size) noexcept;
    [[nodiscard]] bool finish(unsigned char (&out)[DIGEST_SIZE]) noexcept;

    // Room for the library's own state (112 bytes in every OpenSSL from
    // 1.0 on), twice over.
    static constexpr size_t STATE_SIZE = 256;

  private:
    void* ctx_ = nullptr;
    alignas(16) unsigned char state_[STATE_SIZE];
};

// The 64 lower-case hex digits of a digest, as a new str.
[[nodiscard]] Ref hex_text(const unsigned char (&digest)[DIGEST_SIZE]);

// The digest whose hex_text() `text` is (an exact str of lower-case hex
// digits): false for any other object.
[[nodiscard]] bool digest_of_hex_text(PyObject* text,
                                      unsigned char (&digest)[DIGEST_SIZE]) noexcept;

}  // namespace qez::digest::sha256
