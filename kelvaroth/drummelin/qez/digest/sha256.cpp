#include "digest/sha256.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstring>

#include "core/globals.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "encoding/scalar_text.hpp"

namespace qez::digest::sha256 {

namespace {

// The engine's entry points (process_state.hpp), and the two used only to
// find the SHA-256 method.
using Found = Engine::Found;
using Sha256 = const void* (*)();
using MdFetch = void* (*)(void*, const char*, const char*);

// The shared object that holds the C function behind `constructor`, when that
// is _hashlib's OpenSSL-backed sha256 constructor.
void* hashlib_library(PyObject* constructor) {
    if (!constructor || !PyCFunction_CheckExact(constructor)) return nullptr;
    auto* function = reinterpret_cast<PyCFunctionObject*>(constructor);
    if (!function->m_ml || std::strcmp(function->m_ml->ml_name, "openssl_sha256") != 0)
        return nullptr;
    PyObject* owner = function->m_self;
    if (!owner || !PyModule_CheckExact(owner)) return nullptr;
    PyModuleDef* def = PyModule_GetDef(owner);
    if (!def || !def->m_name || std::strcmp(def->m_name, "_hashlib") != 0) return nullptr;
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(function->m_ml->ml_meth), &info) || !info.dli_fname)
        return nullptr;
    // Only an object already loaded; built into the interpreter, the
    // program's own global scope holds the library.
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    return handle ? handle : dlopen(nullptr, RTLD_LAZY);
}

template <class F>
F symbol(void* library, const char* name) {
    return reinterpret_cast<F>(dlsym(library, name));
}

bool known_answer() noexcept {
    // SHA-256("abc"), the first published test message.
    static constexpr unsigned char expected[DIGEST_SIZE] = {
        0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
        0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
        0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    Context context;
    unsigned char out[DIGEST_SIZE];
    return context.start() && context.update("abc", 3) && context.finish(out) &&
           std::memcmp(out, expected, DIGEST_SIZE) == 0;
}

bool find() {
    void* library = hashlib_library(globals::imported().sha256);
    if (!library) return false;
    engine.ctx_new = symbol<Engine::CtxNew>(library, "EVP_MD_CTX_new");
    engine.ctx_free = symbol<Engine::CtxFree>(library, "EVP_MD_CTX_free");
    engine.init = symbol<Engine::DigestInit>(library, "EVP_DigestInit_ex");
    engine.update = symbol<Engine::DigestUpdate>(library, "EVP_DigestUpdate");
    engine.final = symbol<Engine::DigestFinal>(library, "EVP_DigestFinal_ex");
    if (!engine.ctx_new || !engine.ctx_free || !engine.init || !engine.update || !engine.final)
        return false;
    // OpenSSL 3 looks a method named by EVP_sha256() up again at every
    // start; one fetched here is looked up once, as _hashlib does.
    if (auto fetch = symbol<MdFetch>(library, "EVP_MD_fetch"))
        engine.md = fetch(nullptr, "SHA256", nullptr);
    if (!engine.md) {
        auto sha256 = symbol<Sha256>(library, "EVP_sha256");
        engine.md = sha256 ? sha256() : nullptr;
    }
    if (!engine.md || !known_answer()) return false;
    engine.state_init = symbol<Engine::StateInit>(library, "SHA256_Init");
    engine.state_update = symbol<Engine::StateUpdate>(library, "SHA256_Update");
    engine.state_final = symbol<Engine::StateFinal>(library, "SHA256_Final");
    if (!engine.state_init || !engine.state_update || !engine.state_final || !known_answer()) {
        engine.state_init = nullptr;
        engine.state_update = nullptr;
        engine.state_final = nullptr;
    }
    // The handle stays open: the library is in use for the process's life.
    return true;
}

}  // namespace

bool available() noexcept {
    if (engine.found == Found::unknown) {
        // Asked with the interpreter lock held, so by one thread at a time.
        engine.found = find() ? Found::yes : Found::no;
    }
    return engine.found == Found::yes;
}

Context::~Context() {
    if (!ctx_) return;
    // Kept for the next call, unless one is kept already (a call inside a
    // call, another thread's while Python code ran in this one).
    void* none = nullptr;
    if (!engine.spare.compare_exchange_strong(none, ctx_, std::memory_order_acq_rel))
        engine.ctx_free(ctx_);
}

bool Context::start() noexcept {
    if (engine.state_init) return engine.state_init(state_) == 1;
    if (!ctx_) ctx_ = engine.spare.exchange(nullptr, std::memory_order_acq_rel);
    if (!ctx_) ctx_ = engine.ctx_new();
    return ctx_ && engine.init(ctx_, engine.md, nullptr) == 1;
}

bool Context::update(const void* data, size_t size) noexcept {
    if (size == 0) return true;
    if (engine.state_update) return engine.state_update(state_, data, size) == 1;
    return engine.update(ctx_, data, size) == 1;
}

bool Context::finish(unsigned char (&out)[DIGEST_SIZE]) noexcept {
    if (engine.state_final) return engine.state_final(out, state_) == 1;
    unsigned int size = 0;
    return engine.final(ctx_, out, &size) == 1 && size == DIGEST_SIZE;
}

Ref hex_text(const unsigned char (&digest)[DIGEST_SIZE]) {
    Ref text = Ref::steal(PyUnicode_New(2 * DIGEST_SIZE, 127));
    if (!text) return {};
    auto* out = static_cast<char*>(PyUnicode_DATA(text.get()));
    for (size_t i = 0; i < DIGEST_SIZE; ++i)
        std::memcpy(out + 2 * i, encoding::HEX_PAIRS.text + 2 * digest[i], 2);
    return text;
}

bool digest_of_hex_text(PyObject* text, unsigned char (&digest)[DIGEST_SIZE]) noexcept {
    if (!PyUnicode_CheckExact(text) || PyUnicode_GET_LENGTH(text) != 2 * DIGEST_SIZE ||
        PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND)
        return false;
    const auto* in = static_cast<const unsigned char*>(PyUnicode_DATA(text));
    const auto nibble = [](unsigned char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (size_t i = 0; i < DIGEST_SIZE; ++i) {
        const int high = nibble(in[2 * i]), low = nibble(in[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

}  // namespace qez::digest::sha256
