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
// natively from a call. For json.dumps that takes more: everything the call
// reads on its way (the class it calls, the globals and builtins its methods
// read, their code and defaults) is still what it was at import. Dict, type
// and function watchers on all of it mark each change; the answer is
// recomputed only after one.
#pragma once

#include <signal.h>

#include "core/process_state.hpp"
#include "core/ref.hpp"

namespace qez {

// Looks `name` up in the module namespace, then in the builtins module;
// NameError "name '%U' is not defined" when found in neither. May run
// Python code: hold what you need across it.
[[nodiscard]] Ref lookup_global(PyObject* name);

// Whether every key of `dict` is an exact str: then a lookup of an exact
// str in it compares keys by identity and str equality alone, and runs no
// code. Runs none itself.
[[nodiscard]] bool str_keys_only(PyObject* dict) noexcept;

namespace globals {

// Bits of as_seen().
inline constexpr unsigned SYS = 1;        // sys, sys.getrecursionlimit, sys._getframe
inline constexpr unsigned MATH = 2;       // math, math.isfinite
inline constexpr unsigned JSON = 4;       // json, json.dumps and all that it reads
inline constexpr unsigned HASHLIB = 8;    // hashlib, hashlib.sha256
inline constexpr unsigned FALLBACK = 16;  // FALLBACK bound in the namespace (to anything)

// The watch itself, detail::watch, is process state (process_state.hpp).
namespace detail {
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

}  // namespace globals

// Where Python code can run. Every C-API call the walks make is of one of
// two kinds, and the quiet walks (one validating pass, the writer and the
// copy after a quiet pass) make calls of the first kind only.
//
// Runs no Python code:
//  - reading an exact str, bytes, int, float, tuple, list or dict in place;
//    PyDict_Next; reference counts; kind_of();
//  - a lookup with an exact-str key in a dict that holds exact-str keys
//    only; PyUnicode_Compare of two exact strs;
//  - making a str, bytes, int, tuple, list or dict, PyDict_Copy of a dict of
//    exact-str keys, PyDict_SetItem with an exact-str key, PyErr_NoMemory:
//    in CPython 3.12 an allocation only schedules a collection, which runs
//    between bytecodes or in PyErr_CheckSignals, never inside the call;
//  - str() of an exact int of at most 1000 internal digits, which may still
//    raise ValueError past the int-to-str limit, though never at 70 digits or
//    fewer (int_text_quiet());
//  - dropping a reference to a str, bytes, int, float, None or bool, or one
//    that is not the last;
//  - the native SHA-256, on any thread.
//
// May run Python code, so a PythonRuns place: nothing is borrowed across it,
// nothing is known by address after it (memo entries, remembered key
// orders), no thread of ours hashes while it runs (it may fork), and what it
// raises propagates:
//  - str() of an exact int of more than 1000 internal digits: the
//    interpreter hands it to _pylong.int_to_decimal_string, found through
//    sys.modules (int_text_runs_code());
//  - every lookup of a global or an attribute, every call of a Python
//    object: sha256(), digest.update, json.dumps, a rebound math.isfinite;
//  - dropping the last reference to a container or to an object of any other
//    kind: its finaliser, or its contents', may run;
//  - PyErr_CheckSignals: signal handlers, and a scheduled collection;
//  - letting the interpreter lock go: other threads run.

// Whether Ctrl-C (a SIGINT the interpreter has a handler for) waits for its
// handler, asked without running anything. A long quiet walk asks at chunk
// boundaries (Interruptions), stops with nothing borrowed, and its caller
// runs the handlers with PyErr_CheckSignals. Asking takes the mark away, so
// it is made again for the interpreter to find.
[[nodiscard]] inline bool interrupt_pending() noexcept {
    if (!PyOS_InterruptOccurred()) return false;
    (void)PyErr_SetInterruptEx(SIGINT);
    return true;
}

// interrupt_pending(), asked once per EVERY units of work (containers,
// elements, entries): a few microseconds of walking apart.
class Interruptions {
  public:
    static constexpr Py_ssize_t EVERY = Py_ssize_t{1} << 16;
    [[nodiscard]] bool pending(Py_ssize_t work = 1) noexcept {
        if ((left_ -= work) > 0) return false;
        left_ = EVERY;
        return interrupt_pending();
    }

  private:
    Py_ssize_t left_ = EVERY;
};

// Runs attempt(value, &interrupted) until it ends without Ctrl-C. An
// attempt that a pending interrupt stopped returns with nothing borrowed and
// nothing half made: the handler runs here, and what it raises ends the call;
// a handler that returns lets the work start afresh on the value as it is.
template <class Attempt>
[[nodiscard]] Ref until_not_interrupted(Attempt attempt, PyObject* value) {
    for (;;) {
        bool interrupted = false;
        Ref result = attempt(value, &interrupted);
        if (!interrupted) return result;
        if (PyErr_CheckSignals() < 0) return {};
    }
}

// Clears the pending exception when it is a MemoryError, which the module's
// own allocations raise, and says whether it did; any other exception stays.
[[nodiscard]] inline bool forget_memory_error() noexcept {
    if (!PyErr_ExceptionMatches(PyExc_MemoryError)) return false;
    PyErr_Clear();
    return true;
}

// Digits of an exact int, in the interpreter's base of 2**30.
static_assert(PyLong_SHIFT == 30);
[[nodiscard]] inline Py_ssize_t int_digits(PyObject* item) noexcept {
    return static_cast<Py_ssize_t>(reinterpret_cast<PyLongObject*>(item)->long_value.lv_tag >>
                                   _PyLong_NON_SIZE_BITS);
}

// str() of the exact int `item` is native code that fails only for memory:
// 70 digits are below 10**640, and no int-to-str limit can be set lower.
[[nodiscard]] inline bool int_text_quiet(PyObject* item) noexcept { return int_digits(item) <= 70; }

// str() of the exact int `item` calls into _pylong.
[[nodiscard]] inline bool int_text_runs_code(PyObject* item) noexcept {
    return int_digits(item) > 1000;
}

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
