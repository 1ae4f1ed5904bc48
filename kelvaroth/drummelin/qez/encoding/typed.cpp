/*
 * Recurses over a Python value from depth 0: typed_at picks the builder for the value's kind,
 * scalars end there, and the two container helpers call back into it one level deeper for each
 * child. A container's rows are finished before its tag is put around them. An empty Ref means
 * failure; it stops every enclosing loop, and the partial lists are released on the way out.
 */
#include "encoding/typed.hpp"

#include <utility>

#include "core/kind.hpp"
#include "core/module.hpp"
#include "core/ref.hpp"
#include "core/traceback.hpp"
#include "encoding/kinds/bytes.hpp"
#include "encoding/kinds/dict.hpp"
#include "encoding/kinds/float.hpp"
#include "encoding/kinds/form.hpp"
#include "encoding/kinds/int.hpp"
#include "encoding/kinds/none_bool.hpp"
#include "encoding/kinds/sequence.hpp"
#include "encoding/kinds/str.hpp"

namespace qez::encoding {

namespace {

Ref typed_at(PyObject* item, int depth);

Ref typed_sequence(PyObject* item, int depth) {
    Ref rows = Ref::steal(PyList_New(0));
    if (!rows) return {};
    // The size is read again on each pass, since building a child can run Python code that resizes
    // a list; the held child also survives its removal.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(item); ++i) {
        Ref child = Ref::borrow(PySequence_Fast_GET_ITEM(item, i));
        Ref row = typed_at(child.get(), depth + 1);
        if (!row || PyList_Append(rows.get(), row.get()) < 0) return {};
    }
    return SequenceForm::typed(item, std::move(rows));
}

Ref typed_mapping(PyObject* item, int depth) {
    Ref rows = Ref::steal(PyList_New(0));
    if (!rows) return {};
    // Iterating gives a snapshot of the keys, sorted by Python comparison, so keys that cannot be
    // ordered raise here. {"b": 1, "a": 2} gives the rows ["a", ["int", 2]], ["b", ["int", 1]].
    Ref keys = Ref::steal(PySequence_List(item));
    if (!keys || PyList_Sort(keys.get()) < 0) return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
        // A dict key deleted since the snapshot raises KeyError here.
        Ref child = Ref::steal(PyObject_GetItem(item, key.get()));
        if (!child) return {};
        Ref payload = typed_at(child.get(), depth + 1);
        if (!payload) return {};
        Ref row = typed_pair(Ref::borrow(key.get()), std::move(payload));
        if (!row || PyList_Append(rows.get(), row.get()) < 0) return {};
    }
    return DictForm::typed(std::move(rows));
}

Ref typed_at(PyObject* item, int depth) {
    Ref result;
    switch (const Kind kind = kind_of(item)) {
        case Kind::none:
            result = NoneForm::typed(item);
            break;
        case Kind::boolean:
            result = BoolForm::typed(item);
            break;
        case Kind::integer:
            result = IntForm::typed(item);
            break;
        case Kind::str:
            result = StrForm::typed(item);
            break;
        case Kind::floating:
            result = FloatForm::typed(item);
            break;
        case Kind::bytes:
            result = BytesForm::typed(item);
            break;
        case Kind::tuple:
        case Kind::list:
        case Kind::dict:
        case Kind::other:
            // Only containers recurse, so only they are checked: one at depth DEPTH + 1 is still
            // built, one at DEPTH + 2 is refused.
            if (depth > DEPTH + 1) {
                // Only a value changed during the call nests this deep.
                PyErr_SetString(PyExc_RuntimeError, "value nested too deeply while it was built");
            } else if (kind == Kind::tuple || kind == Kind::list) {
                result = typed_sequence(item, depth);
            } else {
                result = typed_mapping(item, depth);
            }
            break;
    }
    if (!result) add_traceback("typed");
    return result;
}

}  // namespace

Ref typed(PyObject* item) { return typed_at(item, 0); }

}  // namespace qez::encoding
