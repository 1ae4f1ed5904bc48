// The module's globals: looking them up, and knowing when they are still
// the objects seen at import.
//
// Every lookup of a global or of a module attribute can run Python code: a
// dict that holds a key of any other type than exact str compares that key
// with __eq__ whenever a name with its hash is looked up. Only a lookup in
// dicts that hold exact-str keys alone provably runs nothing, and only that
// is ever skipped or done natively.
//
// A global "as seen" resolves, without running any code, to the object seen
// at import: the namespace and the module's dict hold exact-str keys only,
// the module is still a plain module bound under its name, and the function
// read from it is the one read at import. Nobody can tell its work done
// natively from a call. A dict watcher on every dict involved marks each
// change; the answer is recomputed only after one.
#pragma once

#include "ref.hpp"

namespace qez {

// Looks `name` up in the module namespace, then in the builtins module;
// NameError "name '%U' is not defined" when found in neither. May run
// Python code: hold what you need across it.
[[nodiscard]] Ref lookup_global(PyObject* name);

namespace globals {

// Bits of as_seen().
inline constexpr unsigned SYS = 1;        // sys, sys.getrecursionlimit, sys._getframe
inline constexpr unsigned MATH = 2;       // math, math.isfinite
inline constexpr unsigned JSON = 4;       // json, json.dumps
inline constexpr unsigned HASHLIB = 8;    // hashlib, hashlib.sha256
inline constexpr unsigned FALLBACK = 16;  // FALLBACK bound in the namespace (to anything)

// The objects the namespace held right after import, strong for the
// process's life; nullptr where a module lacked the attribute.
struct Imported {
    PyObject* math = nullptr;
    PyObject* isfinite = nullptr;
    PyObject* json = nullptr;
    PyObject* dumps = nullptr;
    PyObject* hashlib = nullptr;
    PyObject* sha256 = nullptr;
    PyObject* sys = nullptr;
    PyObject* getrecursionlimit = nullptr;
    PyObject* getframe = nullptr;
};

namespace detail {
struct Watch {
    Imported seen;
    bool changed = true;           // since `answer` was computed
    unsigned answer = 0;           // what was found then
    PyObject* fallback = nullptr;  // borrowed: the namespace holds it while unchanged
};
extern Watch watch;
[[nodiscard]] unsigned recompute() noexcept;
}  // namespace detail

[[nodiscard]] inline const Imported& imported() noexcept { return detail::watch.seen; }

// Records what the namespace now holds and starts the watch; called once, at
// the end of a successful import. Without a watcher nothing is ever as seen.
void start(PyObject* ns) noexcept;

// The globals that are as seen right now. Runs no Python code. Asked on
// every call, so the common answer is a few loads.
[[nodiscard]] inline unsigned as_seen() noexcept {
    const detail::Watch& w = detail::watch;
    unsigned now = w.changed ? detail::recompute() : w.answer;
    // A module's class can be swapped for a subclass of the module type
    // without touching its dict.
    if ((now & SYS) && !PyModule_CheckExact(w.seen.sys)) now &= ~SYS;
    if ((now & MATH) && !PyModule_CheckExact(w.seen.math)) now &= ~MATH;
    if ((now & JSON) && !PyModule_CheckExact(w.seen.json)) now &= ~JSON;
    if ((now & HASHLIB) && !PyModule_CheckExact(w.seen.hashlib)) now &= ~HASHLIB;
    return now;
}

// Whether every one of `names` is as seen right now; checks only theirs.
[[nodiscard]] inline bool as_seen(unsigned names) noexcept {
    const detail::Watch& w = detail::watch;
    const unsigned now = w.changed ? detail::recompute() : w.answer;
    if ((now & names) != names) return false;
    return (!(names & SYS) || PyModule_CheckExact(w.seen.sys)) &&
           (!(names & MATH) || PyModule_CheckExact(w.seen.math)) &&
           (!(names & JSON) || PyModule_CheckExact(w.seen.json)) &&
           (!(names & HASHLIB) || PyModule_CheckExact(w.seen.hashlib));
}

// FALLBACK as bound, when as_seen() includes FALLBACK; empty otherwise.
[[nodiscard]] inline Ref fallback_as_seen() noexcept {
    return (as_seen() & FALLBACK) ? Ref::borrow(detail::watch.fallback) : Ref();
}

}  // namespace globals

// What one walk knows of FALLBACK and math.isfinite, and the calls it makes
// for them.
//
// What is known holds until Python code may run. Every stretch that may run
// it is a PythonRuns scope over this object, whose start and end both forget
// what was known; only this class and PythonRuns can forget, and every call
// into Python that the walks make goes through here.
class Known {
  public:
    Known() noexcept;
    Known(const Known&) = delete;
    Known& operator=(const Known&) = delete;

    // Nothing the walk does can run Python code or fail a lookup: FALLBACK is
    // bound and math.isfinite is as seen. Then both are read once, here.
    [[nodiscard]] bool quiet() const noexcept { return quiet_; }

    // The current FALLBACK, borrowed from this object until the next call of
    // fallback(); nullptr with NameError set. Looked up again whenever Python
    // code may have run since it was last read.
    [[nodiscard]] PyObject* fallback() { return fallback_known_ ? fallback_.get() : refresh(); }
    [[nodiscard]] bool fallback_known() const noexcept { return fallback_known_; }

    // Whether math.isfinite is known to be the function seen at import, so
    // that a float may be tested inline.
    [[nodiscard]] bool isfinite_native() const noexcept { return isfinite_native_; }

    // math.isfinite(item) for an exact float, as looked up now: 1 finite,
    // 0 not, -1 error.
    [[nodiscard]] int finite(PyObject* item);

    // Drops `held`. When it is the last reference the object's finalisers
    // (or its contents') may run Python code. Not noexcept, nor what calls
    // it from a destructor: a finaliser that lets the lock go as the
    // interpreter ends has its daemon thread unwound (pthread_exit) from
    // here, and a noexcept frame would turn that into std::terminate.
    void drop(Ref& held);

    // A strong reference held while the walk works on an object (nothing
    // for nullptr), dropped through drop().
    class Hold {
      public:
        Hold(Known& known, PyObject* item) noexcept : known_(known), held_(Ref::borrow(item)) {}
        ~Hold() noexcept(false) { known_.drop(held_); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        [[nodiscard]] PyObject* get() const noexcept { return held_.get(); }

      private:
        Known& known_;
        Ref held_;
    };

  private:
    friend class PythonRuns;
    void forget() noexcept {
        fallback_known_ = false;
        isfinite_native_ = false;
    }
    [[gnu::noinline]] PyObject* refresh();

    Ref fallback_;
    bool fallback_known_ = false;
    bool isfinite_native_ = false;
    bool quiet_ = false;
};

// A stretch of code that may run Python code, over the walk that runs it.
class PythonRuns {
  public:
    explicit PythonRuns(Known& known) noexcept : known_(known) { known_.forget(); }
    ~PythonRuns() { known_.forget(); }
    PythonRuns(const PythonRuns&) = delete;
    PythonRuns& operator=(const PythonRuns&) = delete;

  private:
    Known& known_;
};

}  // namespace qez
