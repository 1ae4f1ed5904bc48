#include "digest/canonical_form.hpp"

#include "budget.hpp"
#include "digest/shape.hpp"
#include "encoding/bytes_sink.hpp"
#include "module.hpp"

namespace qez::digest {

namespace {

// What both functions need before they look at the value: a walk that runs
// no Python code, with stack to spare. 1 yes, 0 no (declined), -1 error.
int may_walk(bool* one_pass) {
    const int allowed = budget();
    if (allowed <= 0) return allowed;
    Known known;
    if (!known.quiet()) return 0;
    // A FALLBACK that is a height makes the pre-pass decline values of that
    // height, which the validating writer cannot tell.
    *one_pass = fallback_height(known.fallback()) < 0;
    return 1;
}

// The pre-pass's verdict: 1 accepted, 0 declined, -1 error.
int pre_pass(PyObject* value) {
    const int height = shape(value, nullptr);
    if (height == SHAPE_ERROR) return -1;
    if (height == SHAPE_DECLINED) return 0;
    Known known;  // the pre-pass ran no Python code: FALLBACK is still as read
    return fallback_height(known.fallback()) == height ? 0 : 1;
}

template <class Options>
int write(PyObject* value, Ref* form, bool* interrupted) {
    encoding::BytesSink sink;
    const int written = sink.start() < 0 ? -1 : encoding::write_typed<Options>(sink, value);
    if (written == 0) {
        *form = sink.finish();
        return *form ? 0 : -1;
    }
    if (written < 0 && sink.interrupted()) *interrupted = true;
    return written;
}

Ref canonical_form_once(PyObject* value, bool* interrupted) {
    bool one_pass = false;
    const int allowed = may_walk(&one_pass);
    if (allowed < 0) return {};
    if (allowed == 0) return Ref::borrow(Py_None);
    Ref form;
    if (one_pass) {
        // Validated as it is written, unless it holds a container twice or
        // an int whose text is not quiet.
        const int written = write<encoding::Validating>(value, &form, interrupted);
        if (written == 0) return form;
        if (written == encoding::WRITE_DECLINED) return Ref::borrow(Py_None);
        if (*interrupted) return {};
        if (written < 0 && !forget_memory_error()) return {};
    }
    const int verdict = pre_pass(value);
    if (verdict < 0) return {};
    if (verdict == 0) return Ref::borrow(Py_None);
    if (write<encoding::Untraced>(value, &form, interrupted) < 0) return {};
    return form;
}

}  // namespace

Ref canonical_form(PyObject* value) { return until_not_interrupted(canonical_form_once, value); }

int accepts(PyObject* value) {
    bool one_pass = false;
    const int allowed = may_walk(&one_pass);
    return allowed <= 0 ? allowed : pre_pass(value);
}

}  // namespace qez::digest
