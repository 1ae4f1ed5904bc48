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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Whether the eight code points at chars all take one \uXXXX escape (they
// are from U+0080 to U+FFFF); if so, `units` holds them as two-byte units.
inline bool wide8(const Py_UCS2* chars, __m128i& units) {
    std::memcpy(&units, chars, 16);
    const __m128i low = _mm_and_si128(units, _mm_set1_epi16(static_cast<int16_t>(0xFF80)));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(low, _mm_setzero_si128())) == 0;
}

inline bool wide8(const Py_UCS4* chars, __m128i& units) {
    __m128i first, second;
    std::memcpy(&first, chars, 16);
    std::memcpy(&second, chars + 4, 16);
    // Code points are below 2**31: signed comparisons do.
    const __m128i below = _mm_set1_epi32(0x80), above = _mm_set1_epi32(0xFFFF);
    const __m128i out =
        _mm_or_si128(_mm_or_si128(_mm_cmplt_epi32(first, below), _mm_cmpgt_epi32(first, above)),
                     _mm_or_si128(_mm_cmplt_epi32(second, below), _mm_cmpgt_epi32(second, above)));
    if (_mm_movemask_epi8(out) != 0) return false;
    // The one pack is signed: shifted into the int16 range and back.
    const __m128i half = _mm_set1_epi32(0x8000);
    units = _mm_xor_si128(_mm_packs_epi32(_mm_sub_epi32(first, half), _mm_sub_epi32(second, half)),
                          _mm_set1_epi16(static_cast<int16_t>(0x8000)));
    return true;
}

// The \uXXXX escapes of eight two-byte units, 48 bytes at w, with eight
// eight-byte stores: the last reaches two bytes past them.
inline void u_escapes8(char* w, __m128i units) {
    // Each unit's bytes high first, then each byte's nibbles high first.
    const __m128i swapped = _mm_or_si128(_mm_slli_epi16(units, 8), _mm_srli_epi16(units, 8));
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const auto hex = [](__m128i n) {
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letter);
    };
    const __m128i highs = hex(_mm_and_si128(_mm_srli_epi16(swapped, 4), nibble));
    const __m128i lows = hex(_mm_and_si128(swapped, nibble));
    const __m128i first = _mm_unpacklo_epi8(highs, lows);  // four digits of units 0 to 3
    const __m128i second = _mm_unpackhi_epi8(highs, lows);
    const __m128i prefix = _mm_set1_epi64x('\\' | 'u' << 8);
    const auto two = [&](char* at, __m128i digits) {
        const __m128i words = _mm_or_si128(_mm_slli_epi64(digits, 16), prefix);
        _mm_storeu_si64(at, words);
        _mm_storeu_si64(at + 6, _mm_unpackhi_epi64(words, words));
    };
    const __m128i zero = _mm_setzero_si128();
    two(w, _mm_unpacklo_epi32(first, zero));
    two(w + 12, _mm_unpackhi_epi32(first, zero));
    two(w + 24, _mm_unpacklo_epi32(second, zero));
    two(w + 36, _mm_unpackhi_epi32(second, zero));
}
#endif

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

// Escapes the code points of a two- or four-byte string: every one but the
// last with one eight-byte store (an astral one with an eight-byte and two
// two-byte stores) in place of a store per byte pair, and where eight in a
// row all take \uXXXX, the eight at once. A store reaches at most two bytes
// past the code point's own ESCAPE_WIDTH, which is in the room of the next
// one; the last goes through write_escape. Measured against the byte pairs
// (the form alone, both builds in one process, 11 alternating rounds,
// medians): twitter.json's strings outside Latin-1 -54 %, its whole form
// -9 %, CJK text -40 %, CJK text with an emoji (four bytes) -26 %, emoji
// alone within 4 % either way. On the strings outside Latin-1, choosing
// the word below U+0080 with a mask rather than a branch was slower than the
// byte pairs (+11 %); against this, a test for eight plain ASCII units in a
// row was slower (+15 %), and so was a second loop over the units that end a
// run (+24 %).
template <class Char>
inline char* escape_wide(char* w, const Char* chars, Py_ssize_t length) {
    static_assert(sizeof(Char) > 1);
    Py_ssize_t i = 0;
    while (i + 1 < length) {
        const Py_UCS4 code = chars[i];
        if (code < 0x80) {
            const uint64_t word = escape_words.word[code];
            store_word(w, word);
            w += word >> 56;
            ++i;
            continue;
        }
        if constexpr (sizeof(Char) == 4) {
            if (code >= 0x10000) {
                // The high surrogate's \uXXXX and the \u of the low one in
                // one store, then the low one's digits.
                const uint64_t high = u_escape_word(0xD800 + ((code - 0x10000) >> 10));
                store_word(w,
                           (high & 0xFFFFFFFFFFFFull) | uint64_t{'\\'} << 48 | uint64_t{'u'} << 56);
                std::memcpy(w + 8, HEX_PAIRS.text + 2 * (0xDC | ((code >> 8) & 3)), 2);
                std::memcpy(w + 10, HEX_PAIRS.text + 2 * (code & 255), 2);
                w += 12;
                ++i;
                continue;
            }
        }
#if defined(__SSE2__)
        __m128i units;
        if (length - i > 8 && wide8(chars + i, units)) {
            u_escapes8(w, units);
            w += 48;
            i += 8;
            continue;
        }
#endif
        store_word(w, u_escape_word(code));
        w += 6;
        ++i;
    }
    return escape_each(w, chars, i, length);  // the last, if any, exactly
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
