// The module's thread-local storage, placed where no thread has to allocate it.
//
// A release build links its C++ runtime in (zig's libc++, tools/zig-c++), and
// that runtime keeps its exception bookkeeping in thread-local storage. For a
// module loaded with dlopen, the loader allocates such storage with malloc on
// a thread's first access, which is that thread's first throw, and aborts the
// process when the malloc fails: the first std::bad_alloc under memory
// exhaustion would end the interpreter instead of becoming a MemoryError.
// One initial-exec access makes the loader put the module's whole
// thread-local block into the static TLS area, which comes with every thread.

namespace {

[[gnu::tls_model("initial-exec")]] thread_local volatile char static_tls_anchor;

// Run at load, so the access is kept whatever the optimiser and linker drop.
[[gnu::constructor]] void touch_static_tls() { static_tls_anchor = 0; }

}  // namespace
