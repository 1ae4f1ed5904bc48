#include "core/budget.hpp"

#include <frameobject.h>  // PyFrame_GetBack; needs Python.h, which budget.hpp brings

#include <utility>

#include "core/globals.hpp"
#include "core/outcome.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"

namespace qez {

namespace {

constexpr int BUDGET_FRAMES = 64;
constexpr long BUDGET_LIMIT = 512;

Ref get_attr(PyObject* owner, PyObject* name) { return Ref::steal(PyObject_GetAttr(owner, name)); }

// 1 when the limit read from sys is below 512, 0 when not, -1 on error.
int limit_too_low(PyObject* limit) {
    if (PyLong_CheckExact(limit)) {
        int overflow = 0;
        long v = PyLong_AsLongAndOverflow(limit, &overflow);
        if (v == -1 && PyErr_Occurred()) return -1;
        if (overflow) return overflow < 0;
        return v < BUDGET_LIMIT;
    }
    Ref less = Ref::steal(PyObject_RichCompare(limit, constants.int_512, Py_LT));
    if (!less) return -1;
    return PyObject_IsTrue(less.get());
}

// The frame walk over what sys._getframe() returned, by attribute reads.
int count_frames(Ref frame) {
    if (frame.get() == Py_None) return 1;
    int frames = 0;
    for (;;) {
        Ref back = get_attr(frame.get(), constants.f_back);
        if (!back) return -1;
        if (back.get() == Py_None) return frames < BUDGET_FRAMES;
        if (frames >= BUDGET_FRAMES) return 0;
        ++frames;
        frame = std::move(back);
    }
}

// The same walk over the interpreter's own frames, for when `sys._getframe`
// is still the function seen at import: the same frames, the same audit event.
// Every frame on the calling thread's stack keeps its frame object alive
// while it runs, and nothing here runs Python code, so the walk can hold
// each frame borrowed; PyFrame_GetBack still makes a missing frame object,
// as reading f_back does.
int count_native_frames(PyFrameObject* start) {
    if (PySys_Audit("sys._getframe", "(O)", reinterpret_cast<PyObject*>(start)) < 0) return -1;
    // A hook may have run Python code; the starting frame is still running.
    PyFrameObject* frame = start;
    for (int frames = 0;; ++frames) {
        PyFrameObject* back = PyFrame_GetBack(frame);
        if (!back) {
            if (PyErr_Occurred()) return -1;
            return frames < BUDGET_FRAMES;
        }
        Py_DECREF(back);  // its own frame still holds it
        if (frames >= BUDGET_FRAMES) return 0;
        frame = back;
    }
}

int budget_impl() {
    if (globals::as_seen(globals::SYS)) {
        // Both lookups of sys and both attribute reads would find the
        // functions seen at import, which the path below then runs natively.
        if (Py_GetRecursionLimit() < BUDGET_LIMIT) return 0;
        if (PyFrameObject* start = PyEval_GetFrame()) return count_native_frames(start);
    }
    Ref sys = lookup_global(constants.sys);
    if (!sys) return -1;
    Ref getrecursionlimit = get_attr(sys.get(), constants.getrecursionlimit);
    if (!getrecursionlimit) return -1;
    int low;
    if (getrecursionlimit.get() == globals::imported().getrecursionlimit) {
        low = Py_GetRecursionLimit() < BUDGET_LIMIT;
    } else {
        Ref limit = Ref::steal(PyObject_CallNoArgs(getrecursionlimit.get()));
        if (!limit) return -1;
        low = limit_too_low(limit.get());
    }
    if (low != 0) return low < 0 ? -1 : 0;

    sys = lookup_global(constants.sys);
    if (!sys) return -1;
    Ref getframe = get_attr(sys.get(), constants._getframe);
    if (!getframe) return -1;
    if (getframe.get() == globals::imported().getframe) {
        // PyEval_GetFrame() gives no frame both when there is none and when
        // making its object failed (it clears that error); the call below
        // then raises what sys._getframe() itself would.
        if (PyFrameObject* start = PyEval_GetFrame()) return count_native_frames(start);
    }
    Ref frame = Ref::steal(PyObject_CallNoArgs(getframe.get()));
    if (!frame) return -1;
    return count_frames(std::move(frame));
}

}  // namespace

Outcome budget() {
    const int result = budget_impl();
    if (result < 0) {
        add_traceback("budget");
        return Outcome::failed;
    }
    return result ? Outcome::accepted : Outcome::declined;
}

}  // namespace qez
