#include "digest/canonical_form.hpp"

#include "core/budget.hpp"
#include "core/globals.hpp"
#include "core/outcome.hpp"
#include "core/ref.hpp"
#include "core/validation.hpp"
#include "digest/shape.hpp"
#include "encoding/bytes_sink.hpp"
#include "encoding/form_writer.hpp"

namespace qez::digest {

namespace {

// What both functions need before they look at the value: a walk that runs
// no Python code, with stack to spare (declined otherwise).
Outcome may_walk(bool* one_pass) {
    const Outcome allowed = budget();
    if (allowed != Outcome::accepted) return allowed;
    Known known;
    if (!known.quiet()) return Outcome::declined;
    // A FALLBACK that is a height makes the pre-pass decline values of that
    // height, which the validating writer cannot tell.
    *one_pass = fallback_height(known.fallback()) < 0;
    return Outcome::accepted;
}

// The pre-pass's verdict: accepted, declined or failed.
Outcome pre_pass(PyObject* value) {
    int height = 0;
    const Outcome shaped = shape(value, &height, nullptr);
    if (shaped != Outcome::accepted) return shaped;
    Known known;  // the pre-pass ran no Python code: FALLBACK is still as read
    return height_is_fallback(height, known.fallback()) ? Outcome::declined : Outcome::accepted;
}

template <class Options>
Outcome write(PyObject* value, Ref* form) {
    encoding::BytesSink sink;
    Outcome written =
        sink.start() < 0 ? Outcome::failed : encoding::write_typed<Options>(sink, value);
    if (written == Outcome::accepted) {
        *form = sink.finish();
        if (!*form) written = Outcome::failed;
    } else if (written == Outcome::failed && sink.interrupted()) {
        written = Outcome::interrupted;
    }
    return written;
}

Ref canonical_form_once(PyObject* value, bool* interrupted) {
    bool one_pass = false;
    const Outcome allowed = may_walk(&one_pass);
    if (allowed == Outcome::failed) return {};
    if (allowed == Outcome::declined) return Ref::borrow(Py_None);
    Ref form;
    if (one_pass) {
        // Validated as it is written, unless it holds a container twice or
        // an int whose text is not quiet.
        switch (write<encoding::Validating>(value, &form)) {
            case Outcome::accepted:
                return form;
            case Outcome::declined:
                return Ref::borrow(Py_None);
            case Outcome::interrupted:
                *interrupted = true;
                return {};
            case Outcome::failed:
                if (!forget_memory_error()) return {};
                break;
            case Outcome::undecided:
                break;
        }
    }
    const Outcome verdict = pre_pass(value);
    if (verdict == Outcome::failed) return {};
    if (verdict == Outcome::declined) return Ref::borrow(Py_None);
    const Outcome written = write<encoding::Untraced>(value, &form);
    if (written == Outcome::interrupted) *interrupted = true;
    if (written != Outcome::accepted) return {};
    return form;
}

}  // namespace

Ref canonical_form(PyObject* value) { return until_not_interrupted(canonical_form_once, value); }

int accepts(PyObject* value) {
    bool one_pass = false;
    Outcome verdict = may_walk(&one_pass);
    if (verdict == Outcome::accepted) verdict = pre_pass(value);
    return verdict == Outcome::failed ? -1 : verdict == Outcome::accepted;
}

}  // namespace qez::digest
