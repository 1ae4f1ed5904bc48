// Escaping the code points of an exact str as JSON with ASCII output (short
// escapes for the quote, the backslash and \b \t \n \f \r, \uXXXX for other
// control characters and everything above U+007E, surrogate pairs above
// U+FFFF), straight from the string's storage into memory the caller has
// made room for.
#pragma once

#include <array>
#include <bit>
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

// A code point's escape as one little-endian word: its bytes from the first,
// and in the top byte how many of them belong to it (the rest are written
// over next). Below U+0080 from a table (itself, a short escape or \u00XX),
// from there up to U+FFFF \uXXXX from the two-digit pairs of its bytes.
struct EscapeWords {
    std::array<uint64_t, 128> word{};
};

constexpr EscapeWords make_escape_words() {
    EscapeWords t;
    for (int c = 0; c < 128; ++c) {
        const uint64_t size = escape_tables.size[c];
        uint64_t word = static_cast<uint8_t>(c);
        if (size == 2)
            word = '\\' | static_cast<uint64_t>(static_cast<uint8_t>(escape_tables.letter[c])) << 8;
        else if (size == 6)
            word = '\\' | uint64_t{'u'} << 8 | uint64_t{'0'} << 16 | uint64_t{'0'} << 24 |
                   static_cast<uint64_t>(static_cast<uint8_t>(HEX_DIGITS[c >> 4])) << 32 |
                   static_cast<uint64_t>(static_cast<uint8_t>(HEX_DIGITS[c & 15])) << 40;
        t.word[c] = word | size << 56;
    }
    return t;
}

inline constexpr EscapeWords escape_words = make_escape_words();

// The \uXXXX of a unit up to U+FFFF as a word of the same layout.
inline uint64_t u_escape_word(unsigned unit) {
    uint16_t high, low;
    std::memcpy(&high, HEX_PAIRS.text + 2 * ((unit >> 8) & 255), 2);
    std::memcpy(&low, HEX_PAIRS.text + 2 * (unit & 255), 2);
    return uint64_t{'\\'} | uint64_t{'u'} << 8 | uint64_t{high} << 16 | uint64_t{low} << 32 |
           uint64_t{6} << 56;
}

// Stores the eight bytes of an escape word at w, first byte first.
inline void store_word(char* w, uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::memcpy(w, &word, 8);
}

// Escapes the code points of a two- or four-byte string, every one but the
// last with one eight-byte store (two for a surrogate pair) in place of a
// store per byte pair. A store reaches at most two bytes past the code
// point's own ESCAPE_WIDTH, which is in the room of the next one; the last
// goes through write_escape. Measured on twitter.json's strings outside
// Latin-1, 7 alternating rounds: -33 % against the byte pairs; choosing the
// word with a mask instead of a branch was slower (+11 %), as the branch
// is mostly predicted.
template <class Char>
inline char* escape_wide(char* w, const Char* chars, Py_ssize_t length) {
    static_assert(sizeof(Char) > 1);
    for (Py_ssize_t i = 0; i + 1 < length; ++i) {
        const Py_UCS4 code = chars[i];
        if constexpr (sizeof(Char) == 4) {
            if (code >= 0x10000) [[unlikely]] {
                const uint64_t high = u_escape_word(0xD800 + ((code - 0x10000) >> 10));
                const uint64_t low = u_escape_word(0xDC00 | (code & 0x3FF));
                store_word(w, high);
                store_word(w + 6, low);
                w += 12;
                continue;
            }
        }
        const uint64_t word = code < 0x80 ? escape_words.word[code & 0x7f] : u_escape_word(code);
        store_word(w, word);
        w += word >> 56;
    }
    if (length > 0) {
        const Char code = chars[length - 1];
        if (plain(code))
            *w++ = static_cast<char>(code);
        else
            w = write_escape(w, code);
    }
    return w;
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
    } else {
        return escape_wide(w, chars, length);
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
