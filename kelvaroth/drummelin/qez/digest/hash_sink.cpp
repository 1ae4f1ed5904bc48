#include "digest/hash_sink.hpp"

#include <algorithm>
#include <new>

#include "encoding/scalar_text.hpp"

namespace qez::digest {

namespace {

int hash_failed() {
    // The library reports nothing else than running out of memory.
    PyErr_NoMemory();
    return -1;
}

}  // namespace

int HashSink::start() {
    if (!storage_) {
        storage_.reset(new (std::nothrow) char[CHUNK]);
        if (!storage_) return hash_failed();
        data_ = storage_.get();
    }
    length_ = 0;
    return context_.start() ? 0 : hash_failed();
}

int HashSink::pass() {
    if (!context_.update(data_, static_cast<size_t>(length_))) return hash_failed();
    length_ = 0;
    return 0;
}

int HashSink::put_slow(char byte) {
    data_[length_++] = byte;
    return length_ == CHUNK ? pass() : 0;
}

int HashSink::literal_slow(const char* bytes, Py_ssize_t size) {
    Py_ssize_t offset = 0;
    while (offset < size) {
        const Py_ssize_t take = std::min(size - offset, CHUNK - length_);
        std::memcpy(data_ + length_, bytes + offset, static_cast<size_t>(take));
        length_ += take;
        offset += take;
        if (length_ == CHUNK && pass() < 0) return -1;
    }
    return 0;
}

int HashSink::finish(unsigned char (&digest)[sha256::DIGEST_SIZE]) {
    if (length_ > 0 && pass() < 0) return -1;
    return context_.finish(digest) ? 0 : hash_failed();
}

}  // namespace qez::digest

// For the tests, through ctypes (with the interpreter lock held): the engine's
// SHA-256 of `size` bytes at `data`, written into a sink in pieces of `piece`
// bytes, as 64 hex digits at `out`. 0; 1 without the engine; -1 with an
// exception set. Not part of the module's Python interface.
extern "C" [[gnu::visibility("default")]] int qez_engine_sha256(const char* data, size_t size,
                                                                size_t piece, char* out) {
    using namespace qez::digest;
    if (!sha256::available()) return 1;
    HashSink sink;
    if (sink.start() < 0) return -1;
    for (size_t offset = 0; offset < size; offset += piece) {
        const size_t take = std::min(piece, size - offset);
        if (sink.literal(data + offset, static_cast<Py_ssize_t>(take)) < 0) return -1;
    }
    unsigned char digest[sha256::DIGEST_SIZE];
    if (sink.finish(digest) < 0) return -1;
    for (size_t i = 0; i < sha256::DIGEST_SIZE; ++i)
        std::memcpy(out + 2 * i, qez::encoding::HEX_PAIRS.text + 2 * digest[i], 2);
    return 0;
}
