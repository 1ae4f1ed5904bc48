// Sizes of canonical forms, so that the small path can write a form into one
// bytes object of its size with no growing and no copy. The pre-pass measures
// as it walks when the value looks small; form_size() measures on its own
// when it did not.
#pragma once

#include <cstdint>

#include "core/kind.hpp"
#include "core/ref.hpp"
#include "encoding/kinds/bytes.hpp"
#include "encoding/kinds/dict.hpp"
#include "encoding/kinds/float.hpp"
#include "encoding/kinds/int.hpp"
#include "encoding/kinds/none_bool.hpp"
#include "encoding/kinds/sequence.hpp"
#include "encoding/kinds/str.hpp"

namespace qez::digest {

using encoding::size_sum;

// The form size of a scalar of one of the six scalar kinds.
inline uint64_t scalar_form_size(PyObject* item, Kind kind) {
    switch (kind) {
        case Kind::str:
            return encoding::StrForm::size(item);
        case Kind::integer:
            return encoding::IntForm::size(item);
        case Kind::floating:
            return encoding::FloatForm::size(item);
        case Kind::none:
            return encoding::NoneForm::size(item);
        case Kind::boolean:
            return encoding::BoolForm::size(item);
        default:
            return encoding::BytesForm::size(item);
    }
}

// The fixed part of a container's form (see kinds/sequence.hpp and
// kinds/dict.hpp) with n elements.
inline uint64_t container_form_size(Kind kind, Py_ssize_t n) {
    return kind == Kind::dict ? encoding::DictForm::fixed_size(n)
                              : encoding::SequenceForm::fixed_size(kind == Kind::list, n);
}

// True with *size set (exact, or an upper bound when the value holds ints
// beyond 64 bits); false when the value holds something only the streaming
// writer knows how to write.
[[nodiscard]] bool form_size(PyObject* value, uint64_t* size);

}  // namespace qez::digest
