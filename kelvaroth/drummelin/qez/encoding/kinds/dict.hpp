// An exact dict (and, written as one, any object of no other kind): its
// entries [key, form] in ascending key order, tagged "dict". Here are the
// fixed parts; the walks that own the recursion sort, write and measure the
// entries.
#pragma once

#include "encoding/kinds/form.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::encoding {

struct DictForm {
    static constexpr char OPEN[] = "[\"dict\",[";
    static constexpr char EMPTY[] = "[\"dict\",[]]";

    // Its opening, its closing and the separators between its n entries;
    // "[", "," and "]" of each entry are counted with the entry.
    static uint64_t fixed_size(Py_ssize_t n) {
        return text_size(OPEN) + 2 + static_cast<uint64_t>(n > 0 ? n - 1 : 0);
    }

    // One entry: "[", the key's JSON string, ",", the value's form, "]".
    static uint64_t entry_size(PyObject* key, uint64_t value_size) {
        return size_sum(3 + escaped_size(key), value_size);
    }

    static char* empty_at(char* w, const char* limit) { return put_text(w, limit, EMPTY); }

    template <class Sink>
    [[nodiscard]] static int write_open(Sink& out) {
        return write_text(out, OPEN);
    }

    // The typed object around the entries' [key, typed object] lists.
    static Ref typed(Ref rows) {
        return typed_pair(Ref::borrow(constants.tag_dict), std::move(rows));
    }
};

}  // namespace qez::encoding
