// An exact bytes object: its lower-case hex as a JSON string, tagged "bytes".
#pragma once

#include <algorithm>

#include "encoding/kinds/form.hpp"
#include "encoding/scalar_text.hpp"

namespace qez::encoding {

struct BytesForm {
    static constexpr char OPEN[] = "[\"bytes\",\"";

    static uint64_t size(PyObject* item) {
        return size_sum(text_size(OPEN) + 2, 2 * uint64_t(PyBytes_GET_SIZE(item)));
    }

    static char* at(char* w, const char* limit, PyObject* value) {
        const Py_ssize_t length = PyBytes_GET_SIZE(value);
        // Division truncates towards zero: a room one byte short of an empty
        // form would pass as 0 / 2.
        const Py_ssize_t room = limit - w - text_size(OPEN) - 2;
        if (room < 0 || room / 2 < length) return nullptr;
        const auto* raw = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value));
        std::memcpy(w, OPEN, text_size(OPEN));
        w += text_size(OPEN);
        for (Py_ssize_t i = 0; i < length; ++i)
            std::memcpy(w + 2 * i, HEX_PAIRS.text + 2 * raw[i], 2);
        w += 2 * length;
        w[0] = '"';
        w[1] = ']';
        return w + 2;
    }

    // Hex straight into the sink's free space: the same bytes and cut points
    // as converting 4096-byte blocks through a scratch area, without the 8 KiB
    // of stack per level. The caller holds `value`: a flush may run Python
    // code.
    template <class Sink>
    [[nodiscard]] static int write(Sink& out, PyObject* value) {
        if (write_text(out, OPEN) < 0) return -1;
        const auto* raw = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(value));
        Py_ssize_t left = PyBytes_GET_SIZE(value);
        while (left > 0) {
            const Py_ssize_t slack = out.slack();
            if (slack >= 2) {
                const Py_ssize_t take = std::min(left, slack / 2);
                char* w = out.cursor();
                for (Py_ssize_t i = 0; i < take; ++i)
                    std::memcpy(w + 2 * i, HEX_PAIRS.text + 2 * raw[i], 2);
                out.skip(2 * take);
                raw += take;
                left -= take;
            } else {
                if (out.literal(HEX_PAIRS.text + 2 * raw[0], 2) < 0) return -1;
                ++raw;
                --left;
            }
        }
        return out.literal("\"]", 2);
    }

    static Ref typed(PyObject* item) {
        return typed_pair(Ref::borrow(constants.tag_bytes),
                          Ref::steal(PyObject_CallMethodNoArgs(item, constants.hex)));
    }
};

}  // namespace qez::encoding
