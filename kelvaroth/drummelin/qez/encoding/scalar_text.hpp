// Native texts of the two scalars whose Python conversion cannot be rebound:
// float.hex() of an exact float and str() of an int that fits in 64 bits.
// Both give byte for byte what the interpreter gives.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace qez::encoding {

inline constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The two lower-case hex digits of each byte value, high nibble first.
inline constexpr struct HexPairs {
    char text[512];
    constexpr HexPairs() : text() {
        for (int b = 0; b < 256; ++b) {
            text[2 * b] = HEX_DIGITS[b >> 4];
            text[2 * b + 1] = HEX_DIGITS[b & 15];
        }
    }
} HEX_PAIRS;

// Longest text either function writes: "-0x1.fffffffffffffp-1022" is 24
// bytes, "-9223372036854775808" 20.
inline constexpr int SCALAR_TEXT_MAX = 24;

// Number of decimal digits of u, from its bit length.
inline int decimal_digits(uint64_t u) {
    static constexpr uint64_t powers[] = {1ull,
                                          10ull,
                                          100ull,
                                          1000ull,
                                          10000ull,
                                          100000ull,
                                          1000000ull,
                                          10000000ull,
                                          100000000ull,
                                          1000000000ull,
                                          10000000000ull,
                                          100000000000ull,
                                          1000000000000ull,
                                          10000000000000ull,
                                          100000000000000ull,
                                          1000000000000000ull,
                                          10000000000000000ull,
                                          100000000000000000ull,
                                          1000000000000000000ull,
                                          10000000000000000000ull};
    const int bits = 64 - __builtin_clzll(u | 1);
    const int guess = (bits * 1233) >> 12;         // 1233 / 4096 is just below log10(2)
    return guess + 1 - ((u | 1) < powers[guess]);  // 0 has one digit, like 1
}

inline constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Four digits of x < 10000 at p, leading zeros included; the two halves are
// independent, so they overlap in the processor.
inline void four_digits(char* p, uint32_t x) {
    std::memcpy(p, DIGIT_PAIRS + 2 * (x / 100), 2);
    std::memcpy(p + 2, DIGIT_PAIRS + 2 * (x % 100), 2);
}

inline void eight_digits(char* p, uint32_t x) {
    four_digits(p, x / 10000);
    four_digits(p + 4, x % 10000);
}

// The digits of x below 10000, ending just before `end`.
inline void below_10000(char* end, uint32_t x) {
    if (x >= 100) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + 2 * (x % 100), 2);
        x /= 100;
    }
    if (x >= 10)
        std::memcpy(end - 2, DIGIT_PAIRS + 2 * x, 2);
    else
        end[-1] = static_cast<char>('0' + x);
}

// Writes the decimal text of v at out; returns the number of bytes. Digits go
// straight to their places, in groups of eight, four and two, so that the
// divisions do not form one long chain.
inline int int_text(int64_t v, char* out) {
    uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const int sign = v < 0;
    out[0] = '-';
    const int digits = decimal_digits(u);
    char* p = out + sign + digits;
    constexpr uint64_t e8 = 100000000;
    while (u >= e8) {
        p -= 8;
        eight_digits(p, static_cast<uint32_t>(u % e8));
        u /= e8;
    }
    uint32_t x = static_cast<uint32_t>(u);
    if (x >= 10000) {
        p -= 4;
        four_digits(p, x % 10000);
        x /= 10000;
    }
    below_10000(p, x);
    return sign + digits;
}

// Writes the decimal text of u below 2**30 (a compact int's magnitude) at
// out; returns the number of bytes. Four digits at a time from the last,
// then two, in 32-bit arithmetic.
inline int compact_text(uint32_t u, char* out) {
    const int digits = decimal_digits(u);
    char* p = out + digits;
    while (u >= 10000) {
        p -= 4;
        four_digits(p, u % 10000);
        u /= 10000;
    }
    below_10000(p, u);
    return digits;
}

// Number of bytes int_text writes for v.
inline int int_text_size(int64_t v) {
    const uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return (v < 0) + decimal_digits(u);
}

// Writes float.hex(x) at out; returns the number of bytes. Read from the bits:
// a normal number is 0x1.<52-bit fraction>p<exponent - 1023>, a subnormal
// 0x0.<fraction>p-1022, zeros and the non-finite values have fixed texts
// (a NaN never shows a sign).
inline int float_hex(double x, char* out) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const bool negative = bits >> 63;
    const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7ff;
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    int n = 0;
    if (biased == 0x7ff) {
        if (fraction) {
            std::memcpy(out, "nan", 3);
            return 3;
        }
        if (negative) out[n++] = '-';
        std::memcpy(out + n, "inf", 3);
        return n + 3;
    }
    if (negative) out[n++] = '-';
    if (biased == 0 && fraction == 0) {
        std::memcpy(out + n, "0x0.0p+0", 8);
        return n + 8;
    }
    out[n] = '0';
    out[n + 1] = 'x';
    out[n + 2] = biased ? '1' : '0';
    out[n + 3] = '.';
    n += 4;
    out[n++] = HEX_DIGITS[fraction >> 48];
    for (int shift = 40; shift >= 0; shift -= 8, n += 2)
        std::memcpy(out + n, HEX_PAIRS.text + 2 * ((fraction >> shift) & 255), 2);
    out[n++] = 'p';
    int exponent = biased ? static_cast<int>(biased) - 1023 : -1022;
    if (exponent < 0) {
        out[n++] = '-';
        exponent = -exponent;
    } else {
        out[n++] = '+';
    }
    if (exponent >= 1000) out[n++] = static_cast<char>('0' + exponent / 1000);
    if (exponent >= 100) out[n++] = static_cast<char>('0' + exponent / 100 % 10);
    if (exponent >= 10) out[n++] = static_cast<char>('0' + exponent / 10 % 10);
    out[n++] = static_cast<char>('0' + exponent % 10);
    return n;
}

// Number of bytes float_hex writes for x.
inline int float_hex_size(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const int sign = static_cast<int>(bits >> 63);
    const unsigned biased = static_cast<unsigned>(bits >> 52) & 0x7ff;
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    if (biased == 0x7ff) return fraction ? 3 : sign + 3;
    if (biased == 0 && fraction == 0) return sign + 8;
    int exponent = biased ? static_cast<int>(biased) - 1023 : -1022;
    if (exponent < 0) exponent = -exponent;
    const int exponent_digits = exponent >= 1000 ? 4 : exponent >= 100 ? 3 : exponent >= 10 ? 2 : 1;
    return sign + 4 + 13 + 2 + exponent_digits;
}

}  // namespace qez::encoding
