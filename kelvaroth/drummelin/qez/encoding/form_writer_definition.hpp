// The definition of write_typed, for the files that instantiate it: each
// sink's own (form_writer.hpp). Nothing else includes this.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/held.hpp"
#include "core/items.hpp"
#include "core/kind.hpp"
#include "core/module.hpp"
#include "core/outcome.hpp"
#include "core/validation.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/key_orders.hpp"
#include "encoding/kinds/bytes.hpp"
#include "encoding/kinds/dict.hpp"
#include "encoding/kinds/float.hpp"
#include "encoding/kinds/int.hpp"
#include "encoding/kinds/none_bool.hpp"
#include "encoding/kinds/sequence.hpp"
#include "encoding/kinds/str.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::encoding {

namespace writer_detail {

// A sink's or a kind's write: 0, or -1 with an exception set (or with none,
// where the sink says it was interrupted).
[[nodiscard]] [[gnu::always_inline]] inline Outcome written(int result) noexcept {
    return result < 0 ? Outcome::failed : Outcome::accepted;
}

// In place: the form of a scalar, or of an empty container, written straight
// into the sink's free space [w, limit) for the hot loops; the end, or nullptr
// to leave the value to the general writer (it does not fit, a non-empty
// container, an int beyond 64 bits, and for a validating pass a float that
// is not finite). Nothing here can fail or run Python code.
template <bool Validates>
[[gnu::always_inline]] inline char* scalar_at(char* w, const char* limit, PyObject* value) {
    switch (kind_of(value)) {
        case Kind::str:
            return StrForm::at(w, limit, value);
        case Kind::integer:
            return IntForm::at(w, limit, value);
        case Kind::floating:
            if (Validates && !std::isfinite(PyFloat_AS_DOUBLE(value))) return nullptr;
            return FloatForm::at(w, limit, value);
        case Kind::none:
            return NoneForm::at(w, limit, value);
        case Kind::boolean:
            return BoolForm::at(w, limit, value);
        case Kind::dict:
            return PyDict_GET_SIZE(value) == 0 ? DictForm::empty_at(w, limit) : nullptr;
        case Kind::list:
            return Py_SIZE(value) == 0 ? SequenceForm::empty_at(w, limit, true) : nullptr;
        case Kind::tuple:
            return Py_SIZE(value) == 0 ? SequenceForm::empty_at(w, limit, false) : nullptr;
        case Kind::bytes:
            return BytesForm::at(w, limit, value);
        case Kind::other:
            break;
    }
    return nullptr;
}

// One writing pass.
struct Pass {
    Pass() = default;
    // Off the interpreter's threads the orders hold no keys.
    explicit Pass(bool off_thread) noexcept : orders(off_thread) {}

    KeyOrders orders;
    // A validating pass: the argument, and the containers met so far that
    // have another reference than the one they were reached through (only
    // those can be met again).
    PyObject* root = nullptr;
    Meetings met;
    // Off the interpreter's threads: an int beyond 64 bits made the pass
    // undecided, and the calling thread may write what it was writing.
    bool handed_back = false;
};

template <class Options, class Sink>
[[nodiscard]] Outcome write_container(Sink& out, Pass& pass, PyObject* value, Kind kind, int depth);

// `value` may be borrowed: whatever is still read from it after a write that
// can flush (and so run Python code) is held here first. An int, a float,
// None and a bool are read before anything is written.
template <class Options, class Sink>
[[nodiscard]] Outcome write_item(Sink& out, Pass& pass, PyObject* value, int depth) {
    if constexpr (Options::validate) {
        if (beyond_depth(depth)) return Outcome::declined;
    }
    const Kind kind = kind_of(value);
    int result;
    switch (kind) {
        case Kind::str: {
            Ref held = hold<Options::validate>(value);
            result = StrForm::write(out, value);
            break;
        }
        case Kind::integer:
            if constexpr (Options::off_thread) {
                int64_t v;
                if (!IntForm::small(value, &v)) {
                    pass.handed_back = true;
                    return Outcome::undecided;
                }
            }
            if (Options::validate && !int_text_quiet(value)) return Outcome::undecided;
            result = IntForm::write<Options::validate>(out, value);
            break;
        case Kind::floating:
            if (Options::validate && !std::isfinite(PyFloat_AS_DOUBLE(value)))
                return Outcome::declined;
            result = FloatForm::write(out, value);
            break;
        case Kind::none:
            result = NoneForm::write(out, value);
            break;
        case Kind::boolean:
            result = BoolForm::write(out, value);
            break;
        case Kind::bytes: {
            Ref held = hold<Options::validate>(value);
            result = BytesForm::write(out, value);
            break;
        }
        case Kind::other:
            if (Options::validate) return Outcome::declined;
            [[fallthrough]];
        case Kind::tuple:
        case Kind::list:
        case Kind::dict: {
            Ref held = hold<Options::validate>(value);
            return write_container<Options>(out, pass, value, kind, depth);
        }
    }
    if (result < 0 && Options::trace) add_traceback(Options::trace);
    return written(result);
}

// Elements [begin, end) of a sequence, with a separator between each two:
// all of them (end past the size, which is read again as the writer goes),
// or a piece of them.
template <class Options, class Sink>
[[nodiscard]] Outcome write_elements(Sink& out, Pass& pass, PyObject* value, bool is_list,
                                     Py_ssize_t begin, Py_ssize_t end, int depth) {
    Py_ssize_t i = begin;
    while (i < std::min(end, Py_SIZE(value))) {
        {
            // A run of scalars written in place. No Python code runs in it,
            // so the size and element array stay as read here.
            const Py_ssize_t size = std::min(end, Py_SIZE(value));
            PyObject* const* items = items_of(value, is_list);
            char* const start = out.cursor();
            const char* const limit = start + out.slack();
            char* w = start;
            while (i < size) {
                prefetch_ahead(items, i, size);
                char* p = w;
                if (i > begin) {
                    if (p >= limit) break;
                    *p++ = ',';
                }
                if (!(p = scalar_at<Options::validate>(p, limit, items[i]))) break;
                w = p;
                ++i;
            }
            out.skip(w - start);
        }
        if (i >= std::min(end, Py_SIZE(value))) break;
        // One element the general way. A flush may change the list, so its
        // size and element array are read again after each write.
        if (i > begin) {
            if (out.put(',') < 0) return Outcome::failed;
            if (i >= std::min(end, Py_SIZE(value))) break;
        }
        const Outcome r = write_item<Options>(out, pass, items_of(value, is_list)[i], depth + 1);
        if (r != Outcome::accepted) return r;
        ++i;
    }
    return Outcome::accepted;
}

template <class Options, class Sink>
[[nodiscard]] Outcome write_sequence(Sink& out, Pass& pass, PyObject* value, bool is_list,
                                     int depth) {
    if (Options::validate && children_beyond_depth(depth, Py_SIZE(value))) return Outcome::declined;
    if (SequenceForm::write_open(out, is_list) < 0) return Outcome::failed;
    const Outcome r = write_elements<Options>(out, pass, value, is_list, 0, PY_SSIZE_T_MAX, depth);
    if (r != Outcome::accepted) return r;
    return written(write_text(out, "]]"));
}

// The entries of an exact dict whose keys are all exact str, held and in
// ascending key order.
class SortedEntries {
  public:
    struct Entry {
        PyObject* key;
        PyObject* value;
        uint64_t prefix;  // for sorting a large dict
    };

    SortedEntries() = default;
    SortedEntries(const SortedEntries&) = delete;
    SortedEntries& operator=(const SortedEntries&) = delete;

    // True when gathered; false when some key is not an exact str, and the caller
    // sorts the keys the interpreter's way instead. Runs no Python code.
    // Keys and values are held only with `hold`. Off the interpreter's
    // threads nothing is thrown: false also when memory ran out (the pass
    // stops, and the serial one judges).
    template <bool OffThread = false>
    bool gather(PyObject* dict, KeyOrders& orders, bool hold) {
        // No Python code runs here, so the dict keeps its size: once that
        // many entries are read, the call that would find no more is spared.
        const size_t size = static_cast<size_t>(PyDict_GET_SIZE(dict));
        if constexpr (OffThread) {
            if (!entries_.try_reserve(size)) return false;
        } else {
            entries_.reserve(size);
        }
        if (hold) held_.reserve(2 * size);
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        for (size_t read = 0; read < size && PyDict_Next(dict, &pos, &key, &value); ++read) {
            // Values are scattered objects, read only once the keys are
            // sorted: asked for now, their headers come in meanwhile, side
            // by side instead of one after another.
            __builtin_prefetch(value);
            if (!key_accepted(key)) return false;
            if (entries_.push({key, value, 0}) && hold) {
                (void)held_.hold(key);
                (void)held_.hold(value);
            }
        }
        // Keys are distinct, so code point order is total: the order that
        // sorted() gives str keys.
        const size_t n = entries_.size();
        if (n < 2) return true;
        if (n > KeyOrders::MAX_KEYS) {
            sort_by_prefix();
            return true;
        }
        const auto key_at = [this](size_t i) { return entries_[i].key; };
        uint64_t hash;
        if (const uint8_t* known = orders.find(key_at, n, &hash, &plain_)) {
            // All of it, a fixed size: no call for a few bytes.
            std::memcpy(order_, known, KeyOrders::MAX_KEYS);
        } else {
            // What an earlier call sorted, once checked, spares the sort.
            bool guessed = false;
            if constexpr (!OffThread) guessed = OrderGuesses::find(hash, n, order_) && in_order(n);
            if (!guessed) sort_small(n);
            if constexpr (!OffThread) {
                if (!guessed) OrderGuesses::store(hash, n, order_);
            }
            // Read once here, the marks spare the escaping pass wherever
            // the same keys come again.
            uint64_t plain = 0;
            for (size_t i = 0; i < n; ++i)
                plain |= uint64_t{plain_text(entries_[order_[i]].key)} << i;
            orders.store(key_at, n, hash, order_, plain);
            plain_ = plain;
        }
        ordered_ = true;
        return true;
    }

    size_t size() const noexcept { return entries_.size(); }
    const Entry& operator[](size_t i) const noexcept { return entries_[ordered_ ? order_[i] : i]; }
    // Whether the key of entry i is known to be written as itself. A dict
    // of more keys than a word has marks has none, so i may wrap.
    bool plain_key(size_t i) const noexcept { return ((plain_ >> (i & 63)) & 1) != 0; }

  private:
    // Whether order_ puts the n keys in ascending order: each key below the
    // next (keys are distinct, so then it is their sorted order).
    bool in_order(size_t n) const {
        for (size_t i = 1; i < n; ++i) {
            if (!str_less(entries_[order_[i - 1]].key, entries_[order_[i]].key)) return false;
        }
        return true;
    }

    // order_, the n entries' places in ascending key order.
    void sort_small(size_t n) {
        for (size_t i = 0; i < n; ++i) order_[i] = static_cast<uint8_t>(i);
        // Prefixes pay for themselves only over the comparisons of more
        // than a few keys.
        bool narrow = n >= PREFIX_KEYS;
        if (narrow) {
            for (const Entry& entry : entries_)
                narrow &= PyUnicode_KIND(entry.key) == PyUnicode_1BYTE_KIND;
        }
        if (narrow) {
            // On the keys' first eight bytes first, as for a large dict.
            for (Entry& entry : entries_) entry.prefix = key_prefix(entry.key, 0, true);
            std::sort(order_, order_ + n, [this](uint8_t a, uint8_t b) {
                const Entry& x = entries_[a];
                const Entry& y = entries_[b];
                if (x.prefix != y.prefix) return x.prefix < y.prefix;
                return str_less(x.key, y.key);
            });
        } else {
            std::sort(order_, order_ + n, [this](uint8_t a, uint8_t b) {
                return str_less(entries_[a].key, entries_[b].key);
            });
        }
    }

    // A large dict is sorted on a 64-bit prefix of each key, taken after the
    // code points that all its keys share, so that most comparisons read
    // neither key; keys whose prefixes tie are compared in full. The prefix
    // orders keys as their code points do: one-byte keys (when all are) give
    // their next eight code points as big-endian bytes, other keys their next
    // three as 21-bit digits, each padded with zeros (a shorter key, or one
    // with U+0000 there, ties and is settled by the full comparison).
    void sort_by_prefix() {
        bool narrow = true;
        const size_t n = entries_.size();
        for (size_t i = 0; i < n; ++i) {
            key_ahead(i);
            narrow &= PyUnicode_KIND(entries_[i].key) == PyUnicode_1BYTE_KIND;
        }
        const Py_ssize_t shared = shared_prefix(narrow);
        for (size_t i = 0; i < n; ++i) {
            key_ahead(i);
            Entry& entry = entries_.begin()[i];
            entry.prefix = key_prefix(entry.key, shared, narrow);
        }
        if (sort_by_prefix_bytes()) return;
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            return str_less(a.key, b.key);
        });
    }

    // The entries in prefix order by a radix sort, a byte of the prefix at a
    // time from the lowest (skipping a byte that all share), then each run of
    // tied prefixes by the keys themselves: for a large dict several times
    // quicker than comparing entries, which mispredicts a branch at about
    // every other comparison. False when its scratch space cannot be had
    // (malloc: off the interpreter's threads nothing may throw).
    bool sort_by_prefix_bytes() {
        const size_t n = entries_.size();
        // On the heap, the counts too: a helper thread's stack is small.
        using Counts = std::array<std::array<size_t, 256>, 8>;
        Malloced<Entry> scratch(static_cast<Entry*>(std::malloc(n * sizeof(Entry))));
        Malloced<Counts> counts(static_cast<Counts*>(std::calloc(1, sizeof(Counts))));
        if (!scratch || !counts) return false;
        for (const Entry& entry : entries_) {
            for (size_t b = 0; b < 8; ++b) ++(*counts)[b][(entry.prefix >> (8 * b)) & 0xff];
        }
        Entry* from = entries_.begin();
        Entry* to = scratch.get();
        for (size_t b = 0; b < 8; ++b) {
            std::array<size_t, 256>& places = (*counts)[b];
            if (places[(from[0].prefix >> (8 * b)) & 0xff] == n) continue;
            size_t place = 0;
            for (size_t& count : places) place += std::exchange(count, place);
            for (size_t i = 0; i < n; ++i)
                to[places[(from[i].prefix >> (8 * b)) & 0xff]++] = from[i];
            std::swap(from, to);
        }
        if (from != entries_.begin()) std::memcpy(entries_.begin(), from, n * sizeof(Entry));
        Entry* const sorted = entries_.begin();
        for (size_t i = 0; i < n;) {
            size_t end = i + 1;
            while (end < n && sorted[end].prefix == sorted[i].prefix) ++end;
            if (end - i > 1) {
                std::sort(sorted + i, sorted + end,
                          [](const Entry& a, const Entry& b) { return str_less(a.key, b.key); });
            }
            i = end;
        }
        return true;
    }

    // Each pass over a large dict's keys reads them in the dict's order,
    // scattered: asked for a few keys ahead, they come in side by side.
    void key_ahead(size_t i) const noexcept {
        constexpr size_t AHEAD = 16;
        if (i + AHEAD >= entries_.size()) return;
        const char* key = reinterpret_cast<const char*>(entries_[i + AHEAD].key);
        __builtin_prefetch(key);
        __builtin_prefetch(key + 64);  // the state and the first code points may be past it
    }

    // Code points at the start of every key.
    Py_ssize_t shared_prefix(bool narrow) {
        PyObject* first = entries_[0].key;
        Py_ssize_t shared = PyUnicode_GET_LENGTH(first);
        const int first_kind = PyUnicode_KIND(first);
        const void* first_data = PyUnicode_DATA(first);
        for (size_t k = 0; k < entries_.size(); ++k) {
            key_ahead(k);
            PyObject* key = entries_[k].key;
            shared = std::min(shared, PyUnicode_GET_LENGTH(key));
            Py_ssize_t i = 0;
            if (narrow) {
                const auto* a = static_cast<const unsigned char*>(first_data);
                const auto* b = static_cast<const unsigned char*>(PyUnicode_DATA(key));
                while (i < shared && a[i] == b[i]) ++i;
            } else {
                const int kind = PyUnicode_KIND(key);
                const void* data = PyUnicode_DATA(key);
                while (i < shared &&
                       PyUnicode_READ(first_kind, first_data, i) == PyUnicode_READ(kind, data, i))
                    ++i;
            }
            shared = i;
            if (shared == 0) break;
        }
        return shared;
    }

    static uint64_t key_prefix(PyObject* key, Py_ssize_t from, bool narrow) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        uint64_t prefix = 0;
        if (narrow) {
            const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(key)) + from;
            const Py_ssize_t left = length - from;
            if (left >= 8) {
                std::memcpy(&prefix, chars, 8);
                return __builtin_bswap64(prefix);
            }
            if (left >= 4) {
                // Two words that may overlap, each where its bytes belong.
                uint32_t head, tail;
                std::memcpy(&head, chars, 4);
                std::memcpy(&tail, chars + left - 4, 4);
                const uint64_t first = __builtin_bswap32(head);
                const uint64_t last = __builtin_bswap32(tail);
                return first << 32 | last << (64 - 8 * left);
            }
            for (Py_ssize_t i = 0; i < left; ++i) prefix |= uint64_t{chars[i]} << (56 - 8 * i);
            return prefix;  // the rest stays zero
        }
        const int kind = PyUnicode_KIND(key);
        const void* data = PyUnicode_DATA(key);
        for (Py_ssize_t i = 0; i < 3; ++i)
            prefix =
                (prefix << 21) | (from + i < length ? PyUnicode_READ(kind, data, from + i) : 0u);
        return prefix;
    }

    static bool str_less(PyObject* a, PyObject* b) {
        if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND &&
            PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
            const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
            const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
            const auto* pa = static_cast<const unsigned char*>(PyUnicode_DATA(a));
            const auto* pb = static_cast<const unsigned char*>(PyUnicode_DATA(b));
            const Py_ssize_t n = std::min(na, nb);
            Py_ssize_t i = 0;
            for (; n - i >= 8; i += 8) {
                uint64_t wa, wb;
                std::memcpy(&wa, pa + i, 8);
                std::memcpy(&wb, pb + i, 8);
                if (wa != wb) return __builtin_bswap64(wa) < __builtin_bswap64(wb);
            }
            for (; i < n; ++i) {
                if (pa[i] != pb[i]) return pa[i] < pb[i];
            }
            return na < nb;
        }
        // Code point by code point, with no call: keys are compared off the
        // interpreter's threads too.
        const int ka = PyUnicode_KIND(a);
        const int kb = PyUnicode_KIND(b);
        const void* da = PyUnicode_DATA(a);
        const void* db = PyUnicode_DATA(b);
        const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
        const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
        const Py_ssize_t n = std::min(na, nb);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const Py_UCS4 ca = PyUnicode_READ(ka, da, i);
            const Py_UCS4 cb = PyUnicode_READ(kb, db, i);
            if (ca != cb) return ca < cb;
        }
        return na < nb;
    }
    // A one-byte str whose code points are all written as themselves.
    static bool plain_text(PyObject* key) {
        if (PyUnicode_KIND(key) != PyUnicode_1BYTE_KIND) return false;
        const Py_UCS1* chars = PyUnicode_1BYTE_DATA(key);
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        // A word at a time, a short or trailing part as two overlapping
        // words; a word judged not plain only costs the fast path.
        if (length >= 8) {
            uint64_t word;
            for (Py_ssize_t i = 0; i + 8 < length; i += 8) {
                std::memcpy(&word, chars + i, 8);
                if (!plain_word(word)) return false;
            }
            std::memcpy(&word, chars + length - 8, 8);
            return plain_word(word);
        }
        if (length >= 4) {
            uint32_t first, last;
            std::memcpy(&first, chars, 4);
            std::memcpy(&last, chars + length - 4, 4);
            return plain_word(first) && plain_word(last);
        }
        for (Py_ssize_t i = 0; i < length; ++i) {
            if (!encoding::plain(chars[i])) return false;
        }
        return true;
    }

    static constexpr size_t PREFIX_KEYS = 8;
    Slots<Entry, 16> entries_;  // their objects held by held_
    Held<32> held_;
    bool ordered_ = false;  // else entries_ is in order itself
    uint64_t plain_ = 0;    // bit i: the key of entry i is plain_text()
    uint8_t order_[KeyOrders::MAX_KEYS];
};

// One entry, "[key,form]", with a separator before all but the first.
template <class Options, class Sink>
[[nodiscard]] Outcome write_entry(Sink& out, Pass& pass, PyObject* key, PyObject* child, bool first,
                                  int depth) {
    if (!first && out.put(',') < 0) return Outcome::failed;
    if (out.put('[') < 0) return Outcome::failed;
    if (unicode_json(out, key) < 0) return Outcome::failed;
    if (out.put(',') < 0) return Outcome::failed;
    const Outcome r = write_item<Options>(out, pass, child, depth + 1);
    if (r != Outcome::accepted) return r;
    return written(out.put(']'));
}

// n bytes a word at a time, the last word overlapping the one before: no
// call for a short key.
[[gnu::always_inline]] inline void copy_short(char* w, const Py_UCS1* from, Py_ssize_t n) {
    if (n >= 8) {
        for (Py_ssize_t i = 0; i < n - 8; i += 8) std::memcpy(w + i, from + i, 8);
        std::memcpy(w + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
        std::memcpy(w, from, 4);
        std::memcpy(w + n - 4, from + n - 4, 4);
    } else if (n > 0) {
        w[0] = static_cast<char>(from[0]);
        w[n / 2] = static_cast<char>(from[n / 2]);
        w[n - 1] = static_cast<char>(from[n - 1]);
    }
}

// In place: an entry's separator (when not the first), "[", its key's JSON
// string and ","; the end, or nullptr when that does not fit. A plain key
// (SortedEntries::plain_key) is copied as it is, with no escaping pass.
[[gnu::always_inline]] inline char* entry_key_at(char* w, const char* limit, PyObject* key,
                                                 bool separator, bool plain) {
    if (plain) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (limit - w < separator + 4 + length) return nullptr;
        *w = ',';
        w += separator;
        w[0] = '[';
        w[1] = '"';
        copy_short(w + 2, PyUnicode_1BYTE_DATA(key), length);
        w += 2 + length;
        w[0] = '"';
        w[1] = ',';
        return w + 2;
    }
    if (!json_string_fits(limit - w - separator - 2, key)) return nullptr;
    *w = ',';
    w += separator;
    *w++ = '[';
    w = json_string_write(w, key);
    *w++ = ',';
    return w;
}

// Entries [begin, end) of a dict, with a separator between each two: all
// of them, or a piece of them.
template <class Options, class Sink>
[[nodiscard]] Outcome write_entries(Sink& out, Pass& pass, const SortedEntries& entries,
                                    size_t begin, size_t stop, int depth) {
    const size_t n = stop;
    size_t i = begin;
    while (i < n) {
        bool key_written = false;  // entry i's key, in place; its value goes the general way
        {
            // A run of entries written in place. The key and what comes
            // before it in one check; the value's form checks its own room,
            // and "]" its byte.
            char* const start = out.cursor();
            const char* const limit = start + out.slack();
            char* w = start;
            for (; i < n; ++i) {
                const SortedEntries::Entry& entry = entries[i];
                char* const key_end =
                    entry_key_at(w, limit, entry.key, i > begin, entries.plain_key(i));
                if (!key_end) break;
                char* const end = scalar_at<Options::validate>(key_end, limit, entry.value);
                if (!end || end >= limit) {
                    w = key_end;
                    key_written = true;
                    break;
                }
                *end = ']';
                w = end + 1;
            }
            out.skip(w - start);
        }
        if (i >= n) break;
        const SortedEntries::Entry& entry = entries[i];
        Outcome r;
        if (key_written) {
            r = write_item<Options>(out, pass, entry.value, depth + 1);
            if (r == Outcome::accepted) r = written(out.put(']'));
        } else {
            r = write_entry<Options>(out, pass, entry.key, entry.value, i == begin, depth);
        }
        if (r != Outcome::accepted) return r;
        ++i;
    }
    return Outcome::accepted;
}

// A dict, and every object of no other kind: its sorted keys (what
// iterating it yields) and what subscripting it gives for each.
template <class Options, class Sink>
[[nodiscard]] Outcome write_mapping(Sink& out, Pass& pass, PyObject* value, Kind kind, int depth) {
    if (DictForm::write_open(out) < 0) return Outcome::failed;
    if (kind == Kind::dict) {
        if (Options::validate && children_beyond_depth(depth, PyDict_GET_SIZE(value)))
            return Outcome::declined;
        SortedEntries entries;
        if (entries.gather<Options::off_thread>(value, pass.orders, !Options::validate)) {
            const Outcome r = write_entries<Options>(out, pass, entries, 0, entries.size(), depth);
            if (r != Outcome::accepted) return r;
            return written(write_text(out, "]]"));
        }
        if (Options::validate) return Outcome::declined;  // a key that is not an exact str
    }
    out.python_may_run();
    Ref keys = Ref::steal(PySequence_List(value));
    if (!keys) return Outcome::failed;
    if (PyList_Sort(keys.get()) < 0) return Outcome::failed;
    // The list is reachable through the garbage collector: hold each key.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), i));
        if (i > 0 && out.put(',') < 0) return Outcome::failed;
        if (out.put('[') < 0) return Outcome::failed;
        if (unicode_json(out, key.get()) < 0) return Outcome::failed;
        if (out.put(',') < 0) return Outcome::failed;
        Ref child = Ref::steal(PyObject_GetItem(value, key.get()));
        if (!child) return Outcome::failed;
        const Outcome r = write_item<Options>(out, pass, child.get(), depth + 1);
        if (r != Outcome::accepted) return r;
        if (out.put(']') < 0) return Outcome::failed;
    }
    return written(out.literal("]]", 2));
}

template <class Options, class Sink>
Outcome write_container(Sink& out, Pass& pass, PyObject* value, Kind kind, int depth) {
    if constexpr (Options::validate) {
        if (depth == 0) {
            pass.root = value;
        } else if (value == pass.root) {
            return Outcome::declined;  // the argument inside itself: a cycle
        } else if (may_be_shared(value, 1)) {
            if constexpr (Options::off_thread) {
                // Off the interpreter's threads the memo is not kept (its
                // table's failure would raise). An empty container, the one
                // empty tuple chiefly, holds nothing to meet twice.
                if (children_of(value, kind) != 0) return Outcome::undecided;
            } else {
                const Outcome first = pass.met.meet(value);
                if (first != Outcome::accepted) return first;
            }
        }
    }
    Outcome result;
    if (depth > DEPTH + 1) {
        // Only a value changed under the writer nests this deep (a validating
        // pass declines before; off the interpreter's threads nothing may be
        // raised).
        if constexpr (Options::off_thread) return Outcome::undecided;
        PyErr_SetString(PyExc_RuntimeError, "value nested too deeply while it was written");
        result = Outcome::failed;
    } else if (kind == Kind::list || kind == Kind::tuple) {
        result = write_sequence<Options>(out, pass, value, kind == Kind::list, depth);
    } else {
        result = write_mapping<Options>(out, pass, value, kind, depth);
    }
    if (result == Outcome::failed && Options::trace) add_traceback(Options::trace);
    return result;
}

}  // namespace writer_detail

template <class Options, FormSink Sink>
    requires WriteOptions<Options>
Outcome write_typed(Sink& out, PyObject* value) {
    writer_detail::Pass pass;
    return writer_detail::write_item<Options>(out, pass, value, 0);
}

}  // namespace qez::encoding
