// None and the two bools: forms of fixed text.
#pragma once

#include "encoding/kinds/form.hpp"

namespace qez::encoding {

// The text is 17 bytes, so size and both writers agree without looking at the object; with 16
// bytes of room, at writes nothing and returns nullptr.
struct NoneForm {
    static constexpr char TEXT[] = "[\"NoneType\",null]";

    static uint64_t size(PyObject*) { return text_size(TEXT); }
    static char* at(char* w, const char* limit, PyObject*) { return put_text(w, limit, TEXT); }
    template <class Sink>
    [[nodiscard]] static int write(Sink& out, PyObject*) {
        return write_text(out, TEXT);
    }
    // The payload is the object itself, not its text; an empty tag from a failed name lookup makes
    // the result empty.
    static Ref typed(PyObject* item) { return typed_pair(type_name(item), Ref::borrow(item)); }
};

struct BoolForm {
    static constexpr char TRUE_TEXT[] = "[\"bool\",true]";
    static constexpr char FALSE_TEXT[] = "[\"bool\",false]";

    static uint64_t size(PyObject* item) {
        // Identity is enough because the bools are singletons: True takes 13 bytes, and whatever
        // is not Py_True counts as False, with 14.
        return item == Py_True ? text_size(TRUE_TEXT) : text_size(FALSE_TEXT);
    }
    static char* at(char* w, const char* limit, PyObject* item) {
        return item == Py_True ? put_text(w, limit, TRUE_TEXT) : put_text(w, limit, FALSE_TEXT);
    }
    template <class Sink>
    [[nodiscard]] static int write(Sink& out, PyObject* item) {
        return item == Py_True ? write_text(out, TRUE_TEXT) : write_text(out, FALSE_TEXT);
    }
    static Ref typed(PyObject* item) { return typed_pair(type_name(item), Ref::borrow(item)); }
};

}  // namespace qez::encoding
