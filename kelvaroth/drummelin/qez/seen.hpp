// Whether the module's globals still are what the module saw at import.
//
// They are while the namespace binds `sys` and `math` to the modules imported
// then (plain module objects whose dicts hold the `getrecursionlimit`,
// `_getframe` and `isfinite` seen then) and binds `FALLBACK`. Each lookup of
// those names, and of those attributes, then finds exactly these objects
// without running code or raising, so it may be skipped. A dict watcher on
// the three dicts notices every change; without one the answer is no.
#pragma once

#include "ref.hpp"

namespace qez {

// Starts the watch; called once, at the end of a successful import.
void watch_globals() noexcept;

[[nodiscard]] bool globals_as_seen() noexcept;

// The namespace's `FALLBACK`, borrowed: valid only while globals_as_seen()
// holds and no Python code has run since it was asked.
[[nodiscard]] PyObject* fallback_as_seen() noexcept;

}  // namespace qez
