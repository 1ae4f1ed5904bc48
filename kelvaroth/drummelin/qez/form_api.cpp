#include "form_api.hpp"

#include "core/allocation.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "digest/canonical_form.hpp"
#include "digest/digest.hpp"
#include "digest/hash_thread.hpp"
#include "digest/writers.hpp"

namespace qez {

namespace {

// As the module's own functions do (functions.cpp): the argument is held by
// hand for the whole call, and only std::bad_alloc is turned into an error
// (allocation.hpp).
PyObject* form_canonical_form(PyObject* value) {
    Py_INCREF(value);
    Ref result = bad_alloc_as_memory_error(Ref(), [&] { return digest::canonical_form(value); });
    Py_DECREF(value);
    return result.release();
}

int form_accepts(PyObject* value) {
    Py_INCREF(value);
    const int result = bad_alloc_as_memory_error(-1, [&] { return digest::accepts(value); });
    Py_DECREF(value);
    return result;
}

// With the traceback entry whole_body_digest adds: the same driver failed.
PyObject* form_digest(PyObject* value) {
    Py_INCREF(value);
    Ref result =
        bad_alloc_as_memory_error(Ref(), [&] { return digest::whole_body_digest_bytes(value); });
    Py_DECREF(value);
    if (!result) add_traceback("whole_body_digest");
    return result.release();
}

void set_thread_cap(long cap) {
    digest::HashThread::set_cap(cap);
    digest::end_helpers_beyond_cap();
}

long thread_cap() { return digest::HashThread::cap(); }

}  // namespace

// Process state (process_state.hpp).
QezFormApi form_api = {
    .version = FORM_API_VERSION,
    .module = nullptr,
    .canonical_form = form_canonical_form,
    .accepts = form_accepts,
    .digest = form_digest,
    .set_thread_cap = set_thread_cap,
    .thread_cap = thread_cap,
};

void lend_form_api(PyObject* module) noexcept { form_api.module = module; }

}  // namespace qez

extern "C" [[gnu::visibility("default")]] const QezFormApi* qez_form_api(void) {
    return qez::form_api.module ? &qez::form_api : nullptr;
}
