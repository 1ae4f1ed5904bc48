// An exact tuple or list: its elements' forms in order, tagged with the type's
// name. Here are the fixed parts; the walks that own the recursion write
// and measure the elements.
#pragma once

#include "encoding/kinds/form.hpp"

namespace qez::encoding {

struct SequenceForm {
    static constexpr char TUPLE_OPEN[] = "[\"tuple\",[";
    static constexpr char LIST_OPEN[] = "[\"list\",[";
    static constexpr char TUPLE_EMPTY[] = "[\"tuple\",[]]";
    static constexpr char LIST_EMPTY[] = "[\"list\",[]]";

    // Its opening, its closing and the separators between its n elements.
    static uint64_t fixed_size(bool is_list, Py_ssize_t n) {
        return (is_list ? text_size(LIST_OPEN) : text_size(TUPLE_OPEN)) + 2 +
               static_cast<uint64_t>(n > 0 ? n - 1 : 0);
    }

    static char* empty_at(char* w, const char* limit, bool is_list) {
        return is_list ? put_text(w, limit, LIST_EMPTY) : put_text(w, limit, TUPLE_EMPTY);
    }

    template <class Sink>
    [[nodiscard]] static int write_open(Sink& out, bool is_list) {
        return is_list ? write_text(out, LIST_OPEN) : write_text(out, TUPLE_OPEN);
    }

    // The typed object around the elements' typed objects.
    static Ref typed(PyObject* item, Ref rows) {
        return typed_pair(type_name(item), std::move(rows));
    }
};

}  // namespace qez::encoding
