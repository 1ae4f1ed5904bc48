// A sink that hashes a canonical form as it is written, with the native
// SHA-256 engine: the writer fills a chunk, the chunk is hashed, the next
// one is filled. Memory stays at the chunks in flight, whatever the form's
// size; no Python object is made and no Python code runs.
#pragma once

#include <cstring>
#include <memory>

#include "digest/sha256.hpp"
#include "ref.hpp"

namespace qez::digest {

class HashSink {
  public:
    // Name of the traceback entry a failing writer adds at each level.
    static constexpr const char* trace = "buffer_typed";
    static constexpr bool validates = false;  // see buffer_typed.hpp
    static constexpr Py_ssize_t CHUNK = 65536;

    HashSink() noexcept = default;
    HashSink(const HashSink&) = delete;
    HashSink& operator=(const HashSink&) = delete;

    // Ready for a form; again after finish() or a failure, for a new one.
    // -1 with MemoryError set.
    [[nodiscard]] int start();

    [[nodiscard]] int put(char byte) {
        if (CHUNK - length_ > 1) {
            data_[length_++] = byte;
            return 0;
        }
        return put_slow(byte);
    }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        if (size < CHUNK - length_) {
            std::memcpy(data_ + length_, bytes, static_cast<size_t>(size));
            length_ += size;
            return 0;
        }
        if (size <= 0) return 0;
        return literal_slow(bytes, size);
    }
    // Up to slack() bytes may be written at cursor() and committed with
    // skip(); that never fills the chunk.
    Py_ssize_t slack() const noexcept { return CHUNK - length_ - 1; }
    char* cursor() const noexcept { return data_ + length_; }
    void skip(Py_ssize_t n) noexcept { length_ += n; }

    // Hashes what is left and gives the digest. -1 with an exception set.
    [[nodiscard]] int finish(unsigned char (&digest)[sha256::DIGEST_SIZE]);

  private:
    [[nodiscard]] int put_slow(char byte);
    [[nodiscard]] int literal_slow(const char* bytes, Py_ssize_t size);
    // Hashes the full chunk and starts the next one.
    [[nodiscard]] int pass();

    sha256::Context context_;
    std::unique_ptr<char[]> storage_;
    char* data_ = nullptr;
    Py_ssize_t length_ = 0;
};

// The same sink for a pass that validates the value as it writes it; see
// buffer_typed.hpp.
class CheckingSink : public HashSink {
  public:
    static constexpr bool validates = true;
};

}  // namespace qez::digest
