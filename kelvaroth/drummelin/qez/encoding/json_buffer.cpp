#include "encoding/json_buffer.hpp"

#include <cstddef>
#include <cstring>

#include "arguments.hpp"
#include "core/outcome.hpp"
#include "core/process_state.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/form_writer_definition.hpp"  // IWYU pragma: keep (the writer instantiated here)

namespace qez::encoding {

namespace {

// Fresh storage; without it (MemoryError) the buffer has no capacity, and
// every later write raises MemoryError again.
int new_block(JsonBufferObject* self) {
    self->data = nullptr;
    self->capacity = 0;
    Py_CLEAR(self->block);
    PyObject* block = PyBytes_FromStringAndSize(nullptr, JSON_BUFFER_SIZE);
    if (!block) return -1;
    self->block = block;
    self->data = PyBytes_AS_STRING(block);
    self->capacity = JSON_BUFFER_SIZE;
    return 0;
}

// The block comes back from update() with no other reference: it may be
// written again. Its cached hash, if the digest computed one, must go.
void reuse_block(JsonBufferObject* self) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reinterpret_cast<PyBytesObject*>(self->block)->ob_shash = -1;
#pragma GCC diagnostic pop
}

PyObject* make(PyTypeObject* type, PyObject* digest) {
    Ref self = Ref::steal(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    auto* buffer = reinterpret_cast<JsonBufferObject*>(self.get());
    buffer->digest = Py_NewRef(Py_None);
    Py_SETREF(buffer->digest, Py_NewRef(digest));
    if (new_block(buffer) < 0) return nullptr;
    return self.release();
}

PyObject* json_buffer_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* digest = nullptr;
    if (bind_one("JsonBuffer", constants.digest, args, kwds, &digest) < 0) return nullptr;
    return make(type, digest);
}

int json_buffer_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<JsonBufferObject*>(self)->digest);
    return 0;
}

int json_buffer_clear(PyObject* self) {
    Py_SETREF(reinterpret_cast<JsonBufferObject*>(self)->digest, Py_NewRef(Py_None));
    return 0;
}

void json_buffer_dealloc(PyObject* self) {
    // A subclass with a finaliser reaches here through the interpreter's
    // subtype deallocation, which has run it already; run it here only when
    // this function is the type's own deallocator.
    if (Py_TYPE(self)->tp_finalize && Py_TYPE(self)->tp_dealloc == json_buffer_dealloc &&
        !PyObject_GC_IsFinalized(self)) {
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    }
    PyObject_GC_UnTrack(self);
    auto* buffer = reinterpret_cast<JsonBufferObject*>(self);
    buffer->data = nullptr;
    buffer->capacity = 0;
    buffer->length = 0;
    Py_CLEAR(buffer->block);
    Py_CLEAR(buffer->digest);
    Py_TYPE(self)->tp_free(self);
}

PyObject* refuse_pickling(PyObject* self) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

PyObject* json_buffer_reduce(PyObject* self, PyObject*) { return refuse_pickling(self); }

PyObject* json_buffer_setstate(PyObject* self, PyObject*) { return refuse_pickling(self); }

PyMethodDef json_buffer_methods[] = {
    {"__reduce__", json_buffer_reduce, METH_NOARGS, nullptr},
    {"__setstate__", json_buffer_setstate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The pickling hooks are the two methods above; make sure the readied type
// resolves both names to them.
int check_pickling_hooks() {
    static const char* const names[] = {"__reduce__", "__setstate__"};
    for (const char* name : names) {
        PyObject* found = PyDict_GetItemString(JsonBufferType.tp_dict, name);
        if (!found || !PyObject_TypeCheck(found, &PyMethodDescr_Type)) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_RuntimeError, "Unable to initialize pickling for %.200s",
                             JsonBufferType.tp_name);
            return -1;
        }
    }
    return 0;
}

int fill_fail(const char* operation) {
    add_traceback(operation);
    return -1;
}

}  // namespace

// A static type, as Python code sees it: immutable, its attributes and flags
// fixed here. Every slot not named is empty, inherited from object when the
// type is readied: that is what the designated initializer is for, so GCC's
// warning about the members it leaves out is off. The layout is by hand, as
// PyVarObject_HEAD_INIT ends in its own comma, which clang-format cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// clang-format off
PyTypeObject JsonBufferType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "kelvaroth.drummelin.qez._primitive_walk.JsonBuffer",
    .tp_basicsize = sizeof(JsonBufferObject),
    .tp_dealloc = json_buffer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = json_buffer_traverse,
    .tp_clear = json_buffer_clear,
    .tp_methods = json_buffer_methods,
    .tp_new = json_buffer_new,
};
// clang-format on
#pragma GCC diagnostic pop

int ready_json_buffer(PyObject* module) {
    if (PyType_Ready(&JsonBufferType) < 0) return -1;
    if (PyModule_AddObjectRef(module, "JsonBuffer", reinterpret_cast<PyObject*>(&JsonBufferType)) <
        0)
        return -1;
    return check_pickling_hooks();
}

Ref new_json_buffer(PyObject* digest) { return Ref::steal(make(&JsonBufferType, digest)); }

int flush(JsonBufferObject* self) {
    if (self->length == 0) return 0;
    const bool whole =
        self->length == JSON_BUFFER_SIZE && self->block && Py_REFCNT(self->block) == 1;
    // A full block is its own chunk; a partial one (the final flush) is
    // copied into a bytes object of its length.
    Ref chunk = whole ? Ref::borrow(self->block)
                      : Ref::steal(PyBytes_FromStringAndSize(self->data, self->length));
    if (!chunk) return fill_fail("JsonBuffer.flush");
    Ref digest = Ref::borrow(self->digest);
    Ref result = Ref::steal(PyObject_CallMethodOneArg(digest.get(), constants.update, chunk.get()));
    const bool kept = whole && Py_REFCNT(self->block) > 2;
    chunk.reset();
    if (kept) {
        // The digest holds on to the block: keep its bytes as they are and
        // write on in new storage, carrying the content over if the call
        // failed (a failed buffer stays full).
        Ref old = Ref::borrow(self->block);
        if (new_block(self) < 0) return fill_fail("JsonBuffer.flush");
        if (!result) std::memcpy(self->data, PyBytes_AS_STRING(old.get()), JSON_BUFFER_SIZE);
    } else if (whole) {
        reuse_block(self);
    }
    if (!result) return fill_fail("JsonBuffer.flush");
    self->length = 0;
    return 0;
}

int put_slow(JsonBufferObject* self, char byte) {
    // A full buffer is one whose flush failed; it is not written again.
    if (self->length >= self->capacity && flush(self) < 0) return fill_fail("JsonBuffer.put");
    if (self->capacity == 0) {
        PyErr_NoMemory();
        return fill_fail("JsonBuffer.put");
    }
    self->data[self->length++] = byte;
    if (self->length == self->capacity && flush(self) < 0) return fill_fail("JsonBuffer.put");
    return 0;
}

int literal_slow(JsonBufferObject* self, const char* bytes, Py_ssize_t size) {
    Py_ssize_t offset = 0;
    while (offset < size) {
        if (self->length >= self->capacity && flush(self) < 0)
            return fill_fail("JsonBuffer.literal");
        if (self->capacity == 0) {
            PyErr_NoMemory();
            return fill_fail("JsonBuffer.literal");
        }
        const Py_ssize_t available = self->capacity - self->length;
        const Py_ssize_t take = size - offset < available ? size - offset : available;
        std::memcpy(self->data + self->length, bytes + offset, static_cast<size_t>(take));
        self->length += take;
        offset += take;
        if (self->length == self->capacity && flush(self) < 0)
            return fill_fail("JsonBuffer.literal");
    }
    return 0;
}

template Outcome write_typed<Traced, JsonSink>(JsonSink&, PyObject*);

int buffer_typed(JsonBufferObject* output, PyObject* value) {
    JsonSink sink(output);
    return write_typed<Traced>(sink, value) == Outcome::accepted ? 0 : -1;
}

}  // namespace qez::encoding
