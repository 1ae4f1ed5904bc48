// Escaping the code points of an exact str as JSON with ASCII output (short
// escapes for the quote, the backslash and \b \t \n \f \r, \uXXXX for other
// control characters and everything above U+007E, surrogate pairs above
// U+FFFF), straight from the string's storage into memory the caller has
// made room for.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/ref.hpp"
#include "encoding/scalar_text.hpp"

namespace qez::encoding {

struct EscapeTables {
    std::array<uint8_t, 256> size{};  // bytes written for a code point below 256
    std::array<char, 128> letter{};   // the letter of a two-byte escape, or 0
};

constexpr EscapeTables make_escape_tables() {
    EscapeTables t;
    for (int c = 0; c < 256; ++c) t.size[c] = (c >= 0x20 && c <= 0x7e) ? 1 : 6;
    const std::pair<int, char> short_escapes[] = {
        {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}};
    for (auto [c, letter] : short_escapes) {
        t.size[c] = 2;
        t.letter[c] = letter;
    }
    return t;
}

inline constexpr EscapeTables escape_tables = make_escape_tables();

// A code point written as itself.
template <class Char>
inline bool plain(Char code) {
    return code < 0x80 && escape_tables.size[code] == 1;
}

// Whether all bytes of a word (eight or four) are plain: printable ASCII
// other than the quote and the backslash. May answer no for a plain word,
// never yes for another.
template <class Word>
inline bool plain_word(Word x) {
    constexpr Word ones = static_cast<Word>(0x0101010101010101ull);
    constexpr Word highs = static_cast<Word>(0x8080808080808080ull);
    const auto below = [](Word v, Word n) -> Word { return (v - ones * n) & ~v & highs; };
    const auto equal = [](Word v, Word b) -> Word {
        const Word y = v ^ (ones * b);
        return (y - ones) & ~y & highs;
    };
    return !((x & highs) | below(x, 0x20) | equal(x, 0x22) | equal(x, 0x5c) | equal(x, 0x7f));
}

inline bool plain8(uint64_t x) { return plain_word(x); }

inline char* write_u_escape(char* w, unsigned unit) {
    w[0] = '\\';
    w[1] = 'u';
    std::memcpy(w + 2, HEX_PAIRS.text + 2 * ((unit >> 8) & 255), 2);
    std::memcpy(w + 4, HEX_PAIRS.text + 2 * (unit & 255), 2);
    return w + 6;
}

// Longest escape of one code point: a surrogate pair, "\ud83d\ude00".
inline constexpr Py_ssize_t ESCAPE_MAX = 12;

// The escape of a code point that is not written as itself.
inline char* write_escape(char* w, Py_UCS4 code) {
    if (code < 0x80 && escape_tables.letter[code]) {
        w[0] = '\\';
        w[1] = escape_tables.letter[code];
        return w + 2;
    }
    if (code < 0x10000) return write_u_escape(w, code);
    w = write_u_escape(w, 0xD800 + ((code - 0x10000) >> 10));
    return write_u_escape(w, 0xDC00 | (code & 0x3FF));
}

// Most bytes one code point of a storage kind can take: a \uXXXX escape,
// or a surrogate pair for code points above U+FFFF.
template <class Char>
inline constexpr Py_ssize_t ESCAPE_WIDTH = sizeof(Char) == 4 ? ESCAPE_MAX : 6;

// How many code points of a storage kind surely fit in `room` bytes (constant
// divisors: no division instruction).
inline Py_ssize_t escapes_fitting(int kind, Py_ssize_t room) {
    return kind == PyUnicode_4BYTE_KIND ? room / ESCAPE_WIDTH<Py_UCS4>
                                        : room / ESCAPE_WIDTH<Py_UCS1>;
}

// Bytes one code point takes once escaped.
template <class Char>
inline uint64_t escaped_width(Char code) {
    if constexpr (sizeof(Char) == 1)
        return escape_tables.size[code];
    else
        return code < 0x100 ? escape_tables.size[code] : code < 0x10000 ? 6 : ESCAPE_MAX;
}

template <class Char>
inline char* escape_each(char* w, const Char* chars, Py_ssize_t from, Py_ssize_t to) {
    for (Py_ssize_t i = from; i < to; ++i) {
        const Char code = chars[i];
        if (plain(code))
            *w++ = static_cast<char>(code);
        else
            w = write_escape(w, code);
    }
    return w;
}

// Escapes `length` code points at w, which has room for ESCAPE_WIDTH
// bytes per code point; returns the end. One-byte text goes a word at a time
// while it is plain; a short or trailing part is read as two overlapping
// words, which is exact because plain bytes are written as themselves.
template <class Char>
inline char* escape_into(char* w, const Char* chars, Py_ssize_t length) {
    if constexpr (sizeof(Char) == 1) {
        if (length >= 8) {
            Py_ssize_t i = 0;
            for (; length - i >= 8; i += 8) {
                uint64_t word;
                std::memcpy(&word, chars + i, 8);
                if (plain8(word)) {
                    std::memcpy(w, &word, 8);
                    w += 8;
                } else {
                    w = escape_each(w, chars, i, i + 8);
                }
            }
            const Py_ssize_t rest = length - i;
            if (rest == 0) return w;
            uint64_t last;
            std::memcpy(&last, chars + length - 8, 8);
            if (!plain8(last)) return escape_each(w, chars, i, length);
            std::memcpy(w + rest - 8, &last, 8);
            return w + rest;
        }
        if (length >= 4) {
            uint32_t first, last;
            std::memcpy(&first, chars, 4);
            std::memcpy(&last, chars + length - 4, 4);
            if (!plain_word(first) || !plain_word(last)) return escape_each(w, chars, 0, length);
            std::memcpy(w, &first, 4);
            std::memcpy(w + length - 4, &last, 4);
            return w + length;
        }
    }
    return escape_each(w, chars, 0, length);
}

inline char* escape_into(char* w, int kind, const void* data, Py_ssize_t length) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND:
            return escape_into(w, static_cast<const Py_UCS1*>(data), length);
        case PyUnicode_2BYTE_KIND:
            return escape_into(w, static_cast<const Py_UCS2*>(data), length);
        default:
            return escape_into(w, static_cast<const Py_UCS4*>(data), length);
    }
}

}  // namespace qez::encoding
