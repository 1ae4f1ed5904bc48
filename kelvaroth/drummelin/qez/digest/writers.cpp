#include "digest/writers.hpp"

#include <bits/pthreadtypes.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/held.hpp"
#include "core/items.hpp"
#include "core/kind.hpp"
#include "core/outcome.hpp"
#include "core/validation.hpp"
#include "digest/hash_sink.hpp"
#include "digest/hash_thread.hpp"
#include "digest/threads.hpp"
#include "encoding/form_writer.hpp"
#include "encoding/form_writer_definition.hpp"  // IWYU pragma: keep (the writer instantiated here)
#include "encoding/kinds/dict.hpp"
#include "encoding/kinds/form.hpp"
#include "encoding/kinds/sequence.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::digest {

namespace {

using encoding::writer_detail::Pass;
using encoding::writer_detail::SortedEntries;

// Three helpers write the corpus's documents faster than SHA-256 hashes
// them (medians of alternating runs, 8 processors allowed: 3 helpers
// against 6, wall within 5 %, CPU a fifth to a third less on twitter and
// citm), and each one more costs CPU in waking and waiting.
constexpr int MAX_HELPERS = 3;
// Pieces a helper may begin beyond the one being taken in.
constexpr uint64_t WINDOW = 2 * MAX_HELPERS + 2;
// The least a piece weighs, about 10 to 40 KiB of form on the corpus.
constexpr uint64_t MIN_WEIGHT = 512;
// The weight at which a piece stops growing, about 90 to 400 KiB of form. Helpers write
// ahead of the piece taken in by a window of pieces, into chunks freed once
// taken in; with pieces of a sixteenth of a large value, the window's chunks
// were fresh memory at every call: a list of 10^6 scalars (22 MiB of form)
// took 3,400 page faults a call with helpers, and 19.3 ms against 16.0
// without. Grown to 4096 at most, 220 faults and 16.5 ms; the corpus's
// documents, whose pieces weigh less, within 2 %.
constexpr uint64_t MOST_WEIGHT = 8 * MIN_WEIGHT;
// Below this much in all, the value is written the serial way.
constexpr uint64_t PARALLEL_WEIGHT = 4096;
// Levels the split descends to; a container of at most THIN children on
// the way down from the root is always looked into (a document's few
// top-level keys), others only when they weigh more than two of the
// smallest runs.
constexpr int PLAN_DEPTH = 8;
constexpr Py_ssize_t THIN = 4;
// Over this many children, each child's weight is taken from a sample.
constexpr Py_ssize_t SAMPLE_ABOVE = 256;
constexpr int SAMPLES = 64;
// Loads before sleeping: a helper waiting for work some 40 us (enough for
// calls one after another; a helper woken later finds the caller writing
// the first pieces), the caller waiting for a piece about 0.6 ms.
constexpr int HELPER_SPINS = 1 << 16;
constexpr int CALLER_SPINS = 1 << 20;
// Helpers pay only where the writer is slower than the hash: where it keeps
// pace, the hashing thread bounds the call and helpers add the cost of
// waking them and copying their chains. Which it is depends on the part of
// the value being written (small dicts are slow to write, long strings and
// floats quick), on the machine's load at the time (on the shared VM
// measured, the writer's pace against the hash's changed twofold from one
// minute to the next) and on what ran before (caches). So the calling
// thread writes pieces itself, timed over windows of PACE_WINDOW bytes, and
// helpers join (for the rest of the value) after a window whose bytes took
// more than PACE_MARGIN / 8 times as long as the hashing thread's bytes
// lately. Measured with helpers never joining, once every writer wrote
// into a buffer of its own: windows of twitter.json 0.9 to 2.0 times the
// hash's pace, of canada.json 1.1 to 2.9 (above 2 in the first value and
// now and then after), of citm_catalog.json 1.4 to 4.2 (the first window of
// each value the lowest). Margins of 2 and 3 times, alternating in blocks of
// 20 calls in one process (four runs, seven processors): canada.json 1.27
// against 1.20 of the floor on average, twitter.json 1.41 against 1.39,
// citm_catalog.json 1.70 against 1.76, and the CPU time a fifth to two
// fifths less with 3 (canada.json 2.1 to 2.3 times the floor against 2.8
// to 3.1).
constexpr uint64_t PACE_WINDOW = 32 * 1024;
constexpr uint64_t PACE_MARGIN = 24;

// ---- Weights --------------------------------------------------------------

// An object's own weight: one, and for a str its length over 16 (its form
// is mostly its text), for bytes over 8 (two hex digits a byte), for a
// container its number of children.
uint64_t own_weight(PyObject* item) noexcept {
    switch (kind_of(item)) {
        case Kind::str:
            return 1 + static_cast<uint64_t>(PyUnicode_GET_LENGTH(item)) / 16;
        case Kind::bytes:
            return 1 + static_cast<uint64_t>(PyBytes_GET_SIZE(item)) / 8;
        case Kind::tuple:
        case Kind::list:
            return 1 + static_cast<uint64_t>(Py_SIZE(item));
        case Kind::dict:
            return 1 + static_cast<uint64_t>(PyDict_GET_SIZE(item));
        default:
            return 1;
    }
}

// Two levels of a child: its own and its children's own weights, those of
// a long sequence or a large dict taken from some of them. The children are
// scattered objects: all asked for first, their headers come in side by
// side instead of one after another. The split is made before anything is
// hashed: alternating in one process with helpers joining by pace,
// citm_catalog.json 2 to 6 % faster, twitter.json up to 7 %, canada.json
// within 5 %.
uint64_t weight(PyObject* item) noexcept {
    constexpr Py_ssize_t LOOKED_AT = 32;
    PyObject* looked_at[2 * LOOKED_AT];
    Py_ssize_t looked = 0;
    Py_ssize_t n = 0;
    switch (kind_of(item)) {
        case Kind::tuple:
        case Kind::list: {
            n = Py_SIZE(item);
            PyObject* const* items = items_of(item, PyList_CheckExact(item));
            const Py_ssize_t step = n > 2 * LOOKED_AT ? n / LOOKED_AT : 1;
            for (Py_ssize_t i = 0; i < n && looked < 2 * LOOKED_AT; i += step) {
                __builtin_prefetch(items[i]);
                looked_at[looked++] = items[i];
            }
            break;
        }
        case Kind::dict: {
            n = PyDict_GET_SIZE(item);
            Py_ssize_t pos = 0;
            PyObject* key;
            PyObject* value;
            while (looked < 2 * LOOKED_AT && PyDict_Next(item, &pos, &key, &value)) {
                __builtin_prefetch(value);
                looked_at[looked++] = value;
            }
            break;
        }
        default:
            return own_weight(item);
    }
    uint64_t w = 0;
    for (Py_ssize_t i = 0; i < looked; ++i) w += own_weight(looked_at[i]);
    if (looked < n) w = w * static_cast<uint64_t>(n) / static_cast<uint64_t>(looked);
    return 1 + w;
}

// The weight of a whole subtree as far as DEEP_BUDGET objects go: each
// object's own weight, a container counted as one and its children each on
// their own. Bounded by count and depth, whatever the value holds.
constexpr uint64_t DEEP_BUDGET = 512;
constexpr int DEEP_FRAMES = 32;

uint64_t deep_weight(PyObject* item) noexcept {
    struct Frame {
        PyObject* container;
        Kind kind;
        Py_ssize_t next;  // an index, or a dict's position
    };
    Frame stack[DEEP_FRAMES];
    int depth = 0;
    uint64_t w = 0;
    uint64_t visits = 0;
    const auto visit = [&](PyObject* object) {
        ++visits;
        const Kind kind = kind_of(object);
        const bool container = kind == Kind::dict || kind == Kind::list || kind == Kind::tuple;
        if (container && depth < DEEP_FRAMES && children_of(object, kind) > 0) {
            w += 1;
            stack[depth++] = {object, kind, 0};
        } else {
            w += own_weight(object);
        }
    };
    visit(item);
    while (depth > 0 && visits < DEEP_BUDGET) {
        Frame& frame = stack[depth - 1];
        PyObject* child = nullptr;
        if (frame.kind == Kind::dict) {
            PyObject* key;
            if (!PyDict_Next(frame.container, &frame.next, &key, &child)) child = nullptr;
        } else if (frame.next < Py_SIZE(frame.container)) {
            child = items_of(frame.container, frame.kind == Kind::list)[frame.next++];
        }
        if (child) {
            visit(child);
        } else {
            --depth;
        }
    }
    return w;
}

// Two levels can miss most of what children hold: in citm_catalog.json a
// performance's areas, four levels down, are most of its form, and pieces
// of performances came out eight times the size of pieces of events, and
// helpers took 160 to 280 us over each of the last. So where a container
// has many children, a few of them weighed whole scale the two-level
// weights of all, in sixteenths. Alternating builds call by call in one
// process: citm_catalog.json 14 to 25 % faster; twitter.json, canada.json
// (whose pieces stay as they were), 10^6 mixed scalars and a dict of
// 100,000 keys within noise.
constexpr Py_ssize_t SCALED_FROM = 16;
constexpr int SCALE_SAMPLES = 4;
constexpr uint64_t SCALE_ONE = 16;

template <class Child>
uint64_t weight_scale(Py_ssize_t n, const Child& child) noexcept {
    if (n < SCALED_FROM) return SCALE_ONE;
    uint64_t shallow = 0;
    uint64_t deep = 0;
    for (int s = 0; s < SCALE_SAMPLES; ++s) {
        PyObject* sampled = child(n * s / SCALE_SAMPLES + n / (2 * SCALE_SAMPLES));
        shallow += weight(sampled);
        deep += deep_weight(sampled);
    }
    return std::clamp<uint64_t>(SCALE_ONE * deep / std::max<uint64_t>(1, shallow), SCALE_ONE,
                                64 * SCALE_ONE);
}

// Whether the value may be worth splitting, from a look at a few of its
// objects: a small value costs a look at its children and no more. It
// weighs at least a piece on its own, or it has a few children (a
// document's top-level keys) and one of them is such a value.
bool looks_large(PyObject* value, int depth) noexcept {
    if (weight(value) >= MIN_WEIGHT) return true;
    const Kind kind = kind_of(value);
    if (children_of(value, kind) > THIN || depth + 1 >= PLAN_DEPTH) return false;
    if (kind == Kind::dict) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* child;
        while (PyDict_Next(value, &pos, &key, &child)) {
            if (looks_large(child, depth + 1)) return true;
        }
        return false;
    }
    if (kind != Kind::list && kind != Kind::tuple) return false;
    PyObject* const* items = items_of(value, kind == Kind::list);
    for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
        if (looks_large(items[i], depth + 1)) return true;
    }
    return false;
}

// ---- A piece and the chain it is written into ------------------------------

// For the tests (qez_parallel_probe): forms written with helpers, and chain
// chunks to allocate before each further one fails (-1: none fails).
constinit uint64_t parallel_forms = 0;
constinit std::atomic<long> chunks_before_failure{-1};
// When helpers join: where the pace asks for them, or, for the tests,
// whatever the pace (the probe's numbers). With `in_chains` none joins, and
// the calling thread writes each piece into its chain, as it writes the
// pieces ahead of the one it waits for. With `early`, helpers join at once,
// and during the split the calling thread writes every piece it comes to
// that no helper has taken, as it does until a helper is inside.
enum class Joining : int {
    by_pace = 0,
    at_once = 1,
    after_a_window = 2,
    never = 3,
    in_chains = 4,
    early = 5,
};
constinit Joining joining = Joining::by_pace;

bool allocation_allowed() noexcept {
    long left = chunks_before_failure.load(std::memory_order_relaxed);
    while (left >= 0) {
        if (left == 0) return false;
        if (chunks_before_failure.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

// A helper's output: chunks of its own. The piece is written into the
// writing thread's stage, a CHUNK of its own that stays in its cache, and each
// full stage, then what is left at the end, is copied into a chunk made for
// it: written straight into chunks that the calling thread had just read,
// freed and the allocator gave back, the helper's many small stores waited
// for those lines. Its failures set no exception (the writer's OffThread
// options): past MOST chunks, about 4 MiB (the piece is handed back), out of
// memory, or when the job stops.
class Chain {
  public:
    static constexpr bool OFF_THREAD = true;
    static constexpr Py_ssize_t CHUNK = 65536;
    static constexpr int MOST = 64;

    explicit Chain(const std::atomic<bool>* stop) noexcept : stop_(stop) {}
    ~Chain() { clear(); }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Before the piece is written, into `stage`: CHUNK bytes of the writing
    // thread's own, until finish() or clear().
    void start(char* stage) noexcept {
        stage_ = stage;
        data_ = stage;
        capacity_ = CHUNK;
        length_ = 0;
    }

    [[nodiscard]] int put(char byte) {
        if (capacity_ - length_ > 1) {
            data_[length_++] = byte;
            return 0;
        }
        data_[length_++] = byte;
        return length_ == capacity_ ? next() : 0;
    }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        while (size > 0) {
            const Py_ssize_t take = std::min(size, capacity_ - length_);
            std::memcpy(data_ + length_, bytes, static_cast<size_t>(take));
            length_ += take;
            bytes += take;
            size -= take;
            if (length_ == capacity_ && next() < 0) return -1;
        }
        return 0;
    }
    Py_ssize_t slack() const noexcept { return capacity_ - length_ - 1; }
    char* cursor() const noexcept { return data_ + length_; }
    void skip(Py_ssize_t n) noexcept { length_ += n; }
    void python_may_run() noexcept {}  // never called: the pass runs no Python code

    // The piece is written: what is left in the stage goes into a chunk of
    // its size, and the stage is the writing thread's again. -1 out of
    // memory.
    [[nodiscard]] int finish() noexcept {
        const int result = length_ > 0 ? keep(length_) : 0;
        to_scratch();
        return result;
    }

    // The chunks kept, in order, each with its size.
    template <class Each>
    [[nodiscard]] int each(Each each_chunk) const {
        for (int i = 0; i < count_; ++i) {
            if (each_chunk(chunks_[i], sizes_[i]) < 0) return -1;
        }
        return 0;
    }

    [[nodiscard]] bool too_long() const noexcept { return too_long_; }

    void clear() noexcept {
        for (int i = 0; i < count_; ++i) std::free(chunks_[i]);
        count_ = 0;
        to_scratch();
    }

  private:
    // The stage's first `size` bytes copied into a chunk of their own; -1
    // past MOST chunks, out of memory or when the job stops.
    int keep(Py_ssize_t size) noexcept {
        char* chunk = nullptr;
        if (count_ == MOST) {
            too_long_ = true;
        } else if (!stop_->load(std::memory_order_relaxed) && allocation_allowed()) {
            // malloc, not new: a helper never throws, not even inside the
            // runtime's nothrow new.
            chunk = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
        }
        if (!chunk) return -1;
        std::memcpy(chunk, stage_, static_cast<size_t>(size));
        chunks_[count_] = chunk;
        sizes_[count_++] = size;
        return 0;
    }

    // The stage is full: kept, and written again from its start; or -1 with
    // the writes that may still come going to scratch space.
    int next() noexcept {
        if (stage_ && keep(capacity_) == 0) {
            length_ = 0;
            return 0;
        }
        to_scratch();
        return -1;
    }

    void to_scratch() noexcept {
        stage_ = nullptr;
        data_ = scratch_;
        capacity_ = sizeof scratch_;
        length_ = 0;
    }

    const std::atomic<bool>* stop_;
    char* stage_ = nullptr;
    char* data_ = scratch_;
    Py_ssize_t capacity_ = sizeof scratch_;
    Py_ssize_t length_ = 0;
    int count_ = 0;
    bool too_long_ = false;
    char* chunks_[MOST] = {};
    Py_ssize_t sizes_[MOST] = {};
    char scratch_[64] = {};
};

enum State : uint32_t {
    FREE,         // no one has begun it
    TAKEN,        // a helper writes it
    MINE,         // the calling thread writes it
    WRITTEN,      // a helper wrote it into its chain
    HANDED_BACK,  // for the calling thread to write
    STOPPED,      // a helper found what stops every piece
};

// Children [begin, end) of `container` (the sorted `entries` of a dict),
// whose depth is `depth`.
struct Piece {
    Piece(PyObject* c, const SortedEntries* e, bool list, size_t b, size_t x, int d,
          const std::atomic<bool>* stop) noexcept
        : container(c), entries(e), is_list(list), begin(b), end(x), depth(d), chain(stop) {}

    PyObject* container;
    const SortedEntries* entries;
    bool is_list;
    size_t begin, end;
    int depth;
    std::atomic<uint32_t> state{FREE};
    Chain chain;
};

template <class Options, class Sink>
Outcome write_piece(Sink& out, Pass& pass, const Piece& piece) {
    using namespace encoding::writer_detail;
    if (piece.entries)
        return write_entries<Options>(out, pass, *piece.entries, piece.begin, piece.end,
                                      piece.depth);
    return write_elements<Options>(out, pass, piece.container, piece.is_list,
                                   static_cast<Py_ssize_t>(piece.begin),
                                   static_cast<Py_ssize_t>(piece.end), piece.depth);
}

// ---- The split ----------------------------------------------------------------

// What the calling thread writes between pieces: a growing buffer.
class TextSink {
  public:
    [[nodiscard]] int put(char byte) {
        room(1);
        text_[length_++] = byte;
        return 0;
    }
    [[nodiscard]] int literal(const char* bytes, Py_ssize_t size) {
        room(size);
        std::memcpy(text_.data() + length_, bytes, static_cast<size_t>(size));
        length_ += size;
        return 0;
    }
    Py_ssize_t slack() const noexcept {
        return static_cast<Py_ssize_t>(text_.size()) - length_ - 1;
    }
    char* cursor() const noexcept { return text_.data() + length_; }
    void skip(Py_ssize_t n) {
        length_ += n;
        room(0);
    }
    void python_may_run() noexcept {}
    Py_ssize_t length() const noexcept { return length_; }
    const char* data() const noexcept { return text_.data(); }

  private:
    // Keeps some slack beyond what is asked, for the in-place writers.
    void room(Py_ssize_t more) {
        const auto need = static_cast<size_t>(length_ + more + 256);
        if (text_.size() < need) text_.resize(std::max(need, 2 * text_.size()));
    }
    mutable std::vector<char> text_ = std::vector<char>(1024);
    Py_ssize_t length_ = 0;
};

// The pieces in form order, for the helpers: a piece is found by its number
// once the count published to them (Job::published) is past it. Blocks
// of places, so that adding one never moves those the helpers read.
class PieceIndex {
  public:
    static constexpr size_t BLOCK = 1024;
    static constexpr size_t BLOCKS = 256;

    // False when full: the piece is then the calling thread's to write.
    bool add(Piece* piece) {
        if (count_ == BLOCK * BLOCKS) return false;
        std::unique_ptr<Piece*[]>& block = blocks_[count_ / BLOCK];
        if (!block) block = std::make_unique<Piece*[]>(BLOCK);
        block[count_ % BLOCK] = piece;
        ++count_;
        return true;
    }
    Piece& operator[](size_t k) const noexcept { return *blocks_[k / BLOCK][k % BLOCK]; }
    size_t size() const noexcept { return count_; }  // the calling thread's

  private:
    std::unique_ptr<Piece*[]> blocks_[BLOCKS];
    size_t count_ = 0;
};

// The form of a value in order: text the calling thread wrote, and pieces.
// Made in one descent from the root; each piece is sealed, added to the
// index and told to a listener as soon as nothing more can join it, so
// that helpers may write the first pieces while the rest is still being
// split.
class Split {
  public:
    struct Step {
        Py_ssize_t text_begin = 0, text_end = 0;  // text [begin, end), unless a piece
        bool is_piece = false;
        Piece* piece = nullptr;  // once sealed
        bool separator = false;  // a piece's: "," before it
    };

    // Told of each piece sealed, in form order; false stops the split.
    class Listener {
      public:
        virtual bool sealed() = 0;

      protected:
        ~Listener() = default;
    };

    Split(Pass& pass, PyObject* root, const std::atomic<bool>* stop) noexcept
        : pass_(pass), root_(root), stop_(stop) {}

    // Whether the value splits into pieces worth `writers` threads. Runs no
    // Python code; anything the split does not take (what the serial pass
    // would decline or judge) leaves the value to the serial pass. With a
    // listener, false only where the split stopped (the listener said so,
    // or the value is the serial pass's): what was sealed may be written
    // already.
    bool make(int writers, Listener* listener = nullptr) {
        writers_ = static_cast<uint64_t>(writers);
        listener_ = listener;
        const Kind kind = kind_of(root_);
        if (children_of(root_, kind) == 0) return false;
        if (!container(root_, kind, 0, true) || !seal()) return false;
        close_text();
        return listener || (weight_ >= PARALLEL_WEIGHT && pieces_.size() >= 2);
    }

    const std::vector<Step>& steps() const noexcept { return steps_; }
    const PieceIndex& index() const noexcept { return index_; }
    const char* text() const noexcept { return text_.data(); }

  private:
    bool container(PyObject* value, Kind kind, int depth, bool spine) {
        if (beyond_depth(depth)) return false;
        if (depth > 0 && (value == root_ || may_be_shared(value, 1))) return false;
        const Py_ssize_t n = children_of(value, kind);
        if (children_beyond_depth(depth, n)) return false;
        const bool is_dict = kind == Kind::dict;
        const bool is_list = kind == Kind::list;
        const SortedEntries* entries = nullptr;
        if (is_dict) {
            SortedEntries& gathered = entries_.emplace_back();
            if (!gathered.gather(value, pass_.orders, false)) return false;
            entries = &gathered;
            (void)encoding::DictForm::write_open(text_);
        } else {
            (void)encoding::SequenceForm::write_open(text_, is_list);
        }
        PyObject* const* items = is_dict ? nullptr : items_of(value, is_list);
        const auto child = [&](Py_ssize_t i) {
            return is_dict ? (*entries)[static_cast<size_t>(i)].value : items[i];
        };
        const uint64_t scale = weight_scale(n, child);
        if (n > SAMPLE_ABOVE) {
            // Many children: each weighs what a sample of them does, none is
            // looked into, and runs are cut by count.
            uint64_t sampled = 0;
            for (int s = 0; s < SAMPLES; ++s) sampled += weight(child(n * s / SAMPLES));
            sampled = std::max<uint64_t>(1, sampled * scale / (SAMPLES * SCALE_ONE));
            const auto run = static_cast<Py_ssize_t>(std::max<uint64_t>(1, MIN_WEIGHT / sampled));
            for (Py_ssize_t begin = 0; begin < n; begin += run) {
                const Py_ssize_t end = std::min(n, begin + run);
                if (!draft(value, entries, is_list, begin, end, depth,
                           sampled * static_cast<uint64_t>(end - begin)))
                    return false;
            }
        } else {
            Py_ssize_t run = 0;  // the first child of the run not yet drafted
            uint64_t run_weight = 0;
            const auto close_run = [&](Py_ssize_t end) {
                const bool drafted =
                    end <= run || draft(value, entries, is_list, run, end, depth, run_weight);
                run = end;
                run_weight = 0;
                return drafted;
            };
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item = child(i);
                const Kind item_kind = kind_of(item);
                const Py_ssize_t size = children_of(item, item_kind);
                const uint64_t w = weight(item) * scale / SCALE_ONE;
                const bool thin = spine && size <= THIN;
                if (size > 0 && depth + 1 < PLAN_DEPTH && (thin || w > 2 * MIN_WEIGHT)) {
                    // Text follows: the piece before it can grow no more.
                    if (!close_run(i) || !seal()) return false;
                    if (i > 0) (void)text_.put(',');
                    if (is_dict) {
                        (void)text_.put('[');
                        (void)encoding::unicode_json(text_, (*entries)[static_cast<size_t>(i)].key);
                        (void)text_.put(',');
                    }
                    if (!container(item, item_kind, depth + 1, thin)) return false;
                    if (is_dict) (void)text_.put(']');
                    run = i + 1;
                    continue;
                }
                run_weight += w;
                if (run_weight >= MIN_WEIGHT && !close_run(i + 1)) return false;
            }
            if (!close_run(n)) return false;
        }
        if (!seal()) return false;
        (void)encoding::write_text(text_, "]]");
        return true;
    }

    // Children [begin, end) of a container, weighing `w`: they join the
    // piece being grown when they follow it in the same container and it
    // weighs less than the target, or begin a piece. The target grows with
    // what the split has seen (about eight pieces for each writer, from
    // MIN_WEIGHT to MOST_WEIGHT), so the first pieces are small and come
    // soon. With four for each writer, the last pieces of citm_catalog.json
    // were the largest, and helpers wrote them while the hash waited:
    // alternating builds call by call with helpers from the first piece,
    // eight made it 6 to 8 % faster; twitter.json, canada.json and 10^6
    // mixed scalars within noise. False where a listener stopped the split.
    bool draft(PyObject* value, const SortedEntries* entries, bool is_list, Py_ssize_t begin,
               Py_ssize_t end, int depth, uint64_t w) {
        const uint64_t target = std::clamp(weight_ / (8 * writers_), MIN_WEIGHT, MOST_WEIGHT);
        weight_ += w;
        if (open_ && grown_.container == value && grown_.end == static_cast<size_t>(begin) &&
            grown_.weight < target) {
            grown_.end = static_cast<size_t>(end);
            grown_.weight += w;
            return true;
        }
        if (!seal()) return false;
        close_text();
        grown_ = {value, entries, is_list, static_cast<size_t>(begin), static_cast<size_t>(end),
                  depth, w};
        open_ = true;
        steps_.push_back({.is_piece = true, .separator = begin > 0});
        return true;
    }

    // The piece being grown, if any, made and told of.
    bool seal() {
        if (!open_) return true;
        open_ = false;
        Piece& piece = pieces_.emplace_back(grown_.container, grown_.entries, grown_.is_list,
                                            grown_.begin, grown_.end, grown_.depth, stop_);
        steps_.back().piece = &piece;  // the last step: text seals it first
        (void)index_.add(&piece);
        return !listener_ || listener_->sealed();
    }

    void close_text() {
        if (text_.length() > text_from_)
            steps_.push_back({.text_begin = text_from_, .text_end = text_.length()});
        text_from_ = text_.length();
    }

    // A piece being grown: children [begin, end) of `container`.
    struct Grown {
        PyObject* container;
        const SortedEntries* entries;
        bool is_list;
        size_t begin, end;
        int depth;
        uint64_t weight;
    };

    Pass& pass_;
    PyObject* root_;
    const std::atomic<bool>* stop_;
    uint64_t writers_ = 1;
    Listener* listener_ = nullptr;
    TextSink text_;
    Py_ssize_t text_from_ = 0;
    uint64_t weight_ = 0;
    bool open_ = false;
    Grown grown_{};
    std::vector<Step> steps_;
    std::deque<SortedEntries> entries_;
    std::deque<Piece> pieces_;
    PieceIndex index_;
};

// ---- The helpers ------------------------------------------------------------------

struct Job;

struct Pool;

struct Helper {
    Pool* pool = nullptr;
    int index = 0;
    pthread_t id{};
    alignas(64) std::atomic<uint32_t> asleep{0};
    // The count of pieces taken in that it waits for, so that it is woken
    // once, not at each piece.
    std::atomic<uint64_t> wants{0};
    // The count of pieces published that it waits for (none: UINT64_MAX).
    std::atomic<uint64_t> wants_piece{UINT64_MAX};
    Malloced<char> stage;  // a Chain::CHUNK to write pieces into
};

// The helpers, made once and kept; read and changed with the interpreter
// lock held, and in a forked child before it runs anything.
struct Pool {
    int wanted = 0;  // helpers asked for; `count` of them were made
    int count = 0;
    Helper helpers[MAX_HELPERS];
    Malloced<char> caller_stage;                  // for the pieces the calling thread writes ahead
    alignas(64) std::atomic<uint64_t> posted{0};  // jobs posted so far
    std::atomic<Job*> job{nullptr};
    std::atomic<bool> ending{false};
    // The job open to helpers: its number (job_number()) in the high half,
    // none when 0, and the helpers inside it in the low half. A helper that
    // wakes after the job is closed does not touch it: the caller waits for
    // those inside alone, never for a helper still asleep.
    alignas(64) std::atomic<uint64_t> door{0};
    std::atomic<uint64_t> leaves{0};  // helpers that left a job, a count to wait on
    std::atomic<uint32_t> caller_asleep{0};
};

constexpr uint64_t INSIDE = 0xffffffff;

uint64_t job_number(uint64_t posted) noexcept { return posted % INSIDE + 1; }

// Whether a helper is inside the job open to them (or, once it is closed,
// still inside it).
bool any_inside(const Pool& pool) noexcept {
    return (pool.door.load(std::memory_order_seq_cst) & INSIDE) != 0;
}

constinit Pool* the_pool = nullptr;
constinit bool pool_taken = false;
constinit bool fork_handler = false;

void forget_the_pool() noexcept {
    the_pool = nullptr;
    pool_taken = false;
}

// One call's pieces, shared with the helpers until each has left it.
struct Job {
    Job(const PieceIndex& i, PyObject* r, Pool& o, std::atomic<bool>& s) noexcept
        : index(i), root(r), pool(o), stop(s) {}

    const PieceIndex& index;
    PyObject* root;
    Pool& pool;
    std::atomic<bool>& stop;  // the pieces' chains read it too
    // The next piece a helper looks at: once the split is made, the first
    // is the caller's, so that hashing begins while the helpers wake.
    alignas(64) std::atomic<size_t> next{1};
    // Pieces of the index the helpers may take; and what they wait on for
    // more: the same count while the split is being made, then OPEN.
    alignas(64) std::atomic<uint64_t> published{0};
    std::atomic<uint64_t> open_until{0};
    alignas(64) std::atomic<uint64_t> taken_in{0};  // pieces the caller is done with
    alignas(64) std::atomic<uint64_t> ends{0};      // pieces helpers are done with

    static constexpr uint64_t OPEN = UINT64_MAX / 2;

    // The first `count` pieces of the index are the helpers' to take; with
    // `last`, no more will come.
    void publish(uint64_t count, bool last) noexcept {
        const uint64_t open = last ? OPEN : count;
        published.store(count, std::memory_order_release);
        open_until.store(open, std::memory_order_seq_cst);
        for (int i = 0; i < pool.count; ++i) {
            Helper& helper = pool.helpers[i];
            if (helper.wants_piece.load(std::memory_order_seq_cst) <= open) wake(helper.asleep);
        }
    }

    // Whether piece k is published, waiting while the split may still
    // publish it.
    bool wait_published(uint64_t k, Helper& me) noexcept {
        if (k < published.load(std::memory_order_acquire)) return true;
        me.wants_piece.store(k + 1, std::memory_order_seq_cst);
        (void)wait_until(open_until, k + 1, me.asleep, HELPER_SPINS);
        me.wants_piece.store(UINT64_MAX, std::memory_order_relaxed);
        return k < published.load(std::memory_order_acquire);
    }

    void ended_one() noexcept {
        ends.fetch_add(1, std::memory_order_seq_cst);
        wake(pool.caller_asleep);
    }

    void move_taken_in(uint64_t value) noexcept {
        taken_in.store(value, std::memory_order_seq_cst);
        for (int i = 0; i < pool.count; ++i) {
            Helper& helper = pool.helpers[i];
            if (helper.wants.load(std::memory_order_seq_cst) <= value) wake(helper.asleep);
        }
    }
};

// A piece taken (TAKEN) written into its chain, the way a helper writes:
// reading objects and nothing else. Its state then says how it went.
void write_taken(Job& job, Pass& pass, Piece& piece, char* stage) noexcept {
    Outcome written = Outcome::failed;
    if (!job.stop.load(std::memory_order_relaxed)) {
        // Nothing in it throws: its allocations answer null instead.
        piece.chain.start(stage);
        written = write_piece<encoding::OffThread>(piece.chain, pass, piece);
        if (written == Outcome::accepted && piece.chain.finish() < 0) written = Outcome::failed;
    }
    uint32_t state = WRITTEN;
    if (written != Outcome::accepted) {
        if (pass.handed_back || piece.chain.too_long()) {
            piece.chain.clear();
            state = HANDED_BACK;
        } else {
            piece.chain.clear();  // never read: every piece stops
            state = STOPPED;
            job.stop.store(true, std::memory_order_relaxed);
        }
        pass.handed_back = false;
    }
    piece.state.store(state, std::memory_order_release);
}

// A helper's share of a job: pieces, one at a time, until none is left or
// the job stops.
void help(Job& job, Helper& me) noexcept {
    Pass pass(true);
    pass.root = job.root;
    while (!job.stop.load(std::memory_order_relaxed)) {
        const size_t k = job.next.fetch_add(1, std::memory_order_relaxed);
        if (!job.wait_published(k, me)) break;
        Piece& piece = job.index[k];
        uint32_t free = FREE;
        if (!piece.state.compare_exchange_strong(free, TAKEN, std::memory_order_acq_rel)) continue;
        if (k >= WINDOW) {
            me.wants.store(k - WINDOW + 1, std::memory_order_seq_cst);
            (void)wait_until(job.taken_in, k - WINDOW + 1, me.asleep, HELPER_SPINS);
        }
        write_taken(job, pass, piece, me.stage.get());
        job.ended_one();
    }
}

// While the piece the calling thread is to take in next is still being
// written by a helper, the calling thread writes the next piece that no
// helper has begun, into its chain, as a helper would: waiting, it would
// leave one writer idle (with a single helper, the pair wrote slower than
// the calling thread alone). Only within the window of pieces that helpers
// may write ahead, so memory stays as bounded. False when there was none
// to write; true also when a helper took the piece first.
bool write_ahead(Job& job, Pass& pass, uint64_t taken_in) noexcept {
    size_t k = job.next.load(std::memory_order_relaxed);
    // The last pieces are left to the helpers, which are about to be free:
    // written here, one of them would hold up all the others' hashing.
    const size_t helpers = static_cast<size_t>(job.pool.count);
    if (k + helpers >= job.published.load(std::memory_order_relaxed) || k >= taken_in + WINDOW)
        return false;
    // Claimed only if still the next: a helper may have taken it meanwhile.
    if (!job.next.compare_exchange_strong(k, k + 1, std::memory_order_relaxed)) return true;
    Piece& piece = job.index[k];
    uint32_t free = FREE;
    if (piece.state.compare_exchange_strong(free, TAKEN, std::memory_order_acq_rel))
        write_taken(job, pass, piece, job.pool.caller_stage.get());
    return true;
}

// Into the job numbered by `posted`, if it is still open.
bool enter(Pool& pool, uint64_t posted) noexcept {
    const uint64_t number = job_number(posted);
    uint64_t door = pool.door.load(std::memory_order_seq_cst);
    while ((door >> 32) == number) {
        if (pool.door.compare_exchange_weak(door, door + 1, std::memory_order_seq_cst)) return true;
    }
    return false;
}

void leave(Pool& pool) noexcept {
    // The last touch of the job: the caller may free it once all have left.
    pool.door.fetch_sub(1, std::memory_order_seq_cst);
    pool.leaves.fetch_add(1, std::memory_order_seq_cst);
    wake(pool.caller_asleep);
}

// By the first helper, on its way into a job; a wake finds an awake helper
// with a load.
void wake_the_others(const Helper& me, Pool& pool) noexcept {
    if (me.index != 0) return;
    for (int i = 1; i < pool.count; ++i) wake(pool.helpers[i].asleep);
}

void* helper_main(void* self) noexcept {
    auto& me = *static_cast<Helper*>(self);
    Pool* pool = me.pool;
    // Made before the pool's first job: a helper that starts late still
    // sees it posted.
    uint64_t seen = 0;
    for (;;) {
        seen = wait_until(pool->posted, seen + 1, me.asleep, HELPER_SPINS);
        if (pool->ending.load(std::memory_order_acquire)) return nullptr;
        wake_the_others(me, *pool);  // `count` is set before the first job is posted
        if (!enter(*pool, seen)) continue;
        help(*pool->job.load(std::memory_order_acquire), me);
        leave(*pool);
    }
}

void end_pool(Pool* pool) noexcept {
    pool->ending.store(true, std::memory_order_seq_cst);
    pool->posted.fetch_add(1, std::memory_order_seq_cst);
    for (int i = 0; i < pool->count; ++i) wake(pool->helpers[i].asleep);
    for (int i = 0; i < pool->count; ++i) (void)pthread_join(pool->helpers[i].id, nullptr);
    delete pool;
}

int helpers_wanted() noexcept {
    return static_cast<int>(std::clamp<long>(HashThread::threads_allowed() - 2, 0, MAX_HELPERS));
}

// The pool with `wanted` helpers (fewer if the system refuses threads), or
// nullptr.
Pool* pool_of(int wanted) noexcept {
    if (the_pool && the_pool->wanted != wanted) end_pool(std::exchange(the_pool, nullptr));
    if (the_pool) return the_pool;
    if (!fork_handler) {
        if (pthread_atfork(nullptr, nullptr, forget_the_pool) != 0) return nullptr;
        fork_handler = true;
    }
    auto* pool = new (std::nothrow) Pool();
    if (!pool) return nullptr;
    pool->wanted = wanted;
    const auto stage = [] { return Malloced<char>(static_cast<char*>(std::malloc(Chain::CHUNK))); };
    pool->caller_stage = stage();
    for (int i = 0; i < wanted && pool->caller_stage; ++i) {
        pool->helpers[i].stage = stage();
        if (!pool->helpers[i].stage) break;
        pool->helpers[i].pool = pool;
        pool->helpers[i].index = i;
        if (!start_thread(&pool->helpers[i].id, helper_main, &pool->helpers[i])) break;
        pool->count = i + 1;
    }
    if (pool->count == 0) {
        delete pool;  // asked for again at the next value
        return nullptr;
    }
    the_pool = pool;
    return pool;
}

// The first helper, which wakes the others (wake_the_others). On the VM
// measured, waking a sleeping thread cost the waker some 12 us and the
// thread ran some 42 us after it: waking all three here held the calling
// thread up some 36 us, where the others start some 40 us later when woken
// by the first. Alternating in one process, citm_catalog.json 3 to 10 %
// faster that way, twitter.json and canada.json within 1 % warm.
void wake_helpers(Pool& pool) noexcept { wake(pool.helpers[0].asleep); }

// While a job is posted: on every way out, it stops and the caller waits
// until each helper has left it.
class Posted {
  public:
    Posted(Job& job, Pool& pool) noexcept : job_(job), pool_(pool) {
        pool.job.store(&job, std::memory_order_release);
        pool_taken = true;
        const uint64_t posted = pool.posted.load(std::memory_order_relaxed) + 1;
        pool.door.store(job_number(posted) << 32, std::memory_order_seq_cst);
        pool.posted.store(posted, std::memory_order_seq_cst);
        wake_helpers(pool);
    }
    ~Posted() {
        job_.stop.store(true, std::memory_order_seq_cst);
        job_.move_taken_in(UINT64_MAX / 2);  // none waits for room any more
        job_.publish(job_.published.load(std::memory_order_relaxed), true);  // nor for pieces
        pool_.door.fetch_and(INSIDE, std::memory_order_seq_cst);             // closed
        for (;;) {
            const uint64_t seen = pool_.leaves.load(std::memory_order_seq_cst);
            if (!any_inside(pool_)) break;
            (void)wait_until(pool_.leaves, seen + 1, pool_.caller_asleep, CALLER_SPINS);
        }
        pool_.job.store(nullptr, std::memory_order_relaxed);
        pool_taken = false;
    }
    Posted(const Posted&) = delete;
    Posted& operator=(const Posted&) = delete;

  private:
    Job& job_;
    Pool& pool_;
};

// Values seldom come alone, and a timed value has helpers only once its
// first window is written and they are awake: so after a value that the
// pace gave helpers, the next ones that split have them from their first
// piece (woken while the split is made), and each RETIMED-th is timed
// again. -1: the last timed value had no helpers, or they were not needed.
constexpr int RETIMED = 8;
// Helpers were not needed where this many of the value's chunks found the
// hashing thread's ring full: the hash bounded the call. A cold first window
// now and then passed for a slow writer on canada.json, and the values after
// it had helpers that cost more than they saved. Alternating builds in
// fresh processes (the benchmark's pattern, six runs each): canada.json
// 1.12 to 1.55 of the floor to 1.12 to 1.52, lower in four of the six, CPU
// time 2.2 to 4.4 times the floor to 2.2 to 3.2; 10^6 mixed scalars CPU
// time 3.9 to 4.3 times the floor to 2.1 to 3.1, for a wall time 1 to 4 %
// longer (1.05 to 1.12 of the floor to 1.06 to 1.16); twitter.json and
// citm_catalog.json, whose rings never filled, unchanged.
constexpr uint64_t HASH_BOUND = HashThread::CHUNKS;
constinit int joined_untimed = -1;

// Whether the calling thread, having written `bytes` of pieces in `ns`,
// writes slower than the hashing thread hashes.
bool writer_is_slower(uint64_t bytes, uint64_t ns) noexcept {
    const uint64_t chunk_ns = HashThread::chunk_nanoseconds();
    if (chunk_ns == 0 || bytes == 0) return false;  // not known yet: serial
    // ns / bytes > margin * chunk_ns / CHUNK, in integers (far from overflow:
    // a second of writing is 2**30 ns, a chunk 2**16 bytes).
    return 8 * ns * static_cast<uint64_t>(HashThread::CHUNK) > PACE_MARGIN * chunk_ns * bytes;
}

// What the calling thread makes of a pass of its own over a piece.
Outcome own_outcome(Outcome written) noexcept {
    // A decline or a second meeting is the serial pass's to judge.
    return written == Outcome::accepted || written == Outcome::failed ? written
                                                                      : Outcome::undecided;
}

// A piece a helper wrote, its chain copied into the sink and freed; -1 where
// the sink failed.
int take_chain(HashSink& sink, Piece& piece) {
    const int taken = piece.chain.each(
        [&sink](const char* chunk, Py_ssize_t size) { return sink.literal(chunk, size); });
    piece.chain.clear();
    return taken;
}

// While a split is being made with helpers already woken: each time a
// piece is sealed, it is published, and the calling thread takes into the
// sink what is ready in form order (text, and pieces the helpers wrote), so
// that hashing begins with the first pieces instead of after the split.
// Until a helper is inside the job, it writes the pieces it comes to
// itself: a helper woken from sleep took some 130 us to begin, and the
// hashing thread had nothing meanwhile. Alternating in one process,
// citm_catalog.json 2 to 9 % faster (median 4 %), twitter.json and
// canada.json within noise. It waits for nothing: the rest is taken in
// once the split is made.
class TakeReady final : public Split::Listener {
  public:
    TakeReady(HashSink& sink, Pass& pass, const Split& split, Job& job) noexcept
        : sink_(sink), pass_(pass), split_(split), job_(job) {}

    bool sealed() override {
        job_.publish(split_.index().size(), false);
        const std::vector<Split::Step>& steps = split_.steps();
        for (; step_ < steps.size(); ++step_) {
            const Split::Step& step = steps[step_];
            if (!step.is_piece) {
                if (sink_.literal(split_.text() + step.text_begin,
                                  step.text_end - step.text_begin) < 0)
                    return fail();
                continue;
            }
            if (!step.piece) break;  // still growing
            Piece& piece = *step.piece;
            uint32_t state = piece.state.load(std::memory_order_acquire);
            if (state == FREE && (joining == Joining::early || !any_inside(job_.pool)) &&
                piece.state.compare_exchange_strong(state, MINE, std::memory_order_acq_rel)) {
                // No helper is in yet: the first pieces are written here,
                // so that hashing begins while the helpers wake.
                if (step.separator && sink_.put(',') < 0) return fail();
                const Outcome written =
                    own_outcome(write_piece<encoding::Validating>(sink_, pass_, piece));
                if (written == Outcome::failed) return fail();
                if (written != Outcome::accepted) {
                    job_.stop.store(true, std::memory_order_relaxed);
                    return false;
                }
                job_.move_taken_in(++taken_in_);
                continue;
            }
            if (state == STOPPED) return false;  // the serial pass judges the value
            if (state != WRITTEN) break;
            if ((step.separator && sink_.put(',') < 0) || take_chain(sink_, piece) < 0)
                return fail();
            job_.move_taken_in(++taken_in_);
        }
        return !job_.stop.load(std::memory_order_relaxed);
    }

    size_t step() const noexcept { return step_; }
    uint64_t taken_in() const noexcept { return taken_in_; }
    bool failed() const noexcept { return failed_; }

  private:
    bool fail() noexcept {
        failed_ = true;
        return false;
    }

    HashSink& sink_;
    Pass& pass_;
    const Split& split_;
    Job& job_;
    size_t step_ = 0;
    uint64_t taken_in_ = 0;
    bool failed_ = false;
};

}  // namespace

bool worth_splitting(PyObject* value) noexcept {
    // The look first: the count of processors allowed is a system call.
    return !pool_taken && looks_large(value, 0) && helpers_wanted() >= 1;
}

bool worth_splitting_at_once(PyObject* value) noexcept {
    // Each child's form takes a few bytes at the least: this many outgrow the
    // sink's first chunk whatever they are.
    constexpr Py_ssize_t MANY = 1024;
    return children_of(value, kind_of(value)) >= MANY && worth_splitting(value);
}

Outcome write_in_parallel(HashSink& sink, PyObject* value, bool* written_to) {
    *written_to = false;
    // Cheapest first: a small value is done with after a look at it.
    if (!worth_splitting(value)) return Outcome::undecided;
    // A large form takes the hashing thread at its first chunk.
    HashThread::wake_ahead();
    const int wanted = helpers_wanted();
    if (wanted < 1) return Outcome::undecided;
    Pool* pool = pool_of(wanted);
    if (!pool) return Outcome::undecided;
    const bool by_pace = joining == Joining::by_pace;
    const bool at_once = joining == Joining::at_once || joining == Joining::early ||
                         (by_pace && joined_untimed >= 0 && joined_untimed < RETIMED);
    if (at_once) wake_helpers(*pool);  // they spin while the split begins
    std::atomic<bool> stop{false};
    Pass pass;
    pass.root = value;
    Split split(pass, value, &stop);
    const int writers = static_cast<int>(pool->count) + 1;
    Job job(split.index(), value, *pool, stop);
    std::optional<Posted> posted;  // once helpers join
    size_t first_step = 0;         // the steps before it are taken in
    uint64_t taken_in = 0;
    if (at_once) {
        // Helpers join at once: they write the pieces as the split finds
        // them, and the sink takes what is ready meanwhile.
        *written_to = true;
        if (sink.start(0) < 0) return Outcome::failed;
        job.next.store(0, std::memory_order_relaxed);
        posted.emplace(job, *pool);
        TakeReady ready(sink, pass, split, job);
        if (!split.make(writers, &ready))
            return ready.failed() ? Outcome::failed : Outcome::undecided;
        job.publish(split.index().size(), true);
        first_step = ready.step();
        taken_in = ready.taken_in();
        if (by_pace) ++joined_untimed;
    } else {
        if (!split.make(writers)) return Outcome::undecided;
        if (by_pace) joined_untimed = -1;
        // The value is large: the hashing thread takes the first chunk.
        *written_to = true;
        if (sink.start(0) < 0) return Outcome::failed;
        job.publish(split.index().size(), true);
    }
    Pass ahead(true);  // for the pieces written ahead (write_ahead)
    ahead.root = value;
    uint64_t window_bytes = 0;  // where the pace's window began: form bytes, time
    uint64_t window_ns = 0;
    const auto join = [&] {
        job.taken_in.store(taken_in, std::memory_order_relaxed);
        posted.emplace(job, *pool);
    };
    const std::vector<Split::Step>& steps = split.steps();
    for (size_t s = first_step; s < steps.size(); ++s) {
        const Split::Step& step = steps[s];
        if (step.is_piece && !posted && joining != Joining::never &&
            joining != Joining::in_chains) {
            const uint64_t bytes = sink.length();
            if (window_ns == 0) {
                window_ns = monotonic_ns();
                window_bytes = bytes;
            } else if (bytes - window_bytes >= PACE_WINDOW) {
                const uint64_t now = monotonic_ns();
                // Not where the ring has been full: the hash is behind.
                if (!by_pace || (sink.waits_for_room() == 0 &&
                                 writer_is_slower(bytes - window_bytes, now - window_ns))) {
                    if (by_pace) joined_untimed = 0;
                    join();
                }
                window_ns = now;
                window_bytes = bytes;
            }
        }
        if (!step.is_piece) {
            if (sink.literal(split.text() + step.text_begin, step.text_end - step.text_begin) < 0)
                return Outcome::failed;
            continue;
        }
        if (step.separator && sink.put(',') < 0) return Outcome::failed;
        Piece& piece = *step.piece;
        if (uint32_t free = FREE;
            joining == Joining::in_chains && piece.state.compare_exchange_strong(free, TAKEN))
            write_taken(job, ahead, piece, pool->caller_stage.get());
        uint32_t state = FREE;
        if (!piece.state.compare_exchange_strong(state, MINE, std::memory_order_acq_rel)) {
            bool went_ahead = false;
            for (;;) {
                const uint64_t seen = job.ends.load(std::memory_order_seq_cst);
                state = piece.state.load(std::memory_order_acquire);
                if (state != TAKEN) break;
                if (went_ahead || !(went_ahead = write_ahead(job, ahead, taken_in)))
                    (void)wait_until(job.ends, seen + 1, pool->caller_asleep, CALLER_SPINS);
            }
        }
        Outcome written = Outcome::accepted;
        switch (state) {
            case WRITTEN:
                if (take_chain(sink, piece) < 0) written = Outcome::failed;
                break;
            case FREE:
            case HANDED_BACK:
                written = own_outcome(write_piece<encoding::Validating>(sink, pass, piece));
                break;
            default:
                written = Outcome::undecided;  // a helper stopped
                break;
        }
        if (written != Outcome::accepted) {
            job.stop.store(true, std::memory_order_relaxed);
            return written;
        }
        ++taken_in;
        if (posted) job.move_taken_in(taken_in);
    }
    if (posted) {
        ++parallel_forms;
        // The hash fell a ring behind again and again: it bounded the value,
        // not its writers, and helpers only added the cost of waking them
        // and of copying their chains. The next value is timed again.
        if (by_pace && sink.waits_for_room() >= HASH_BOUND) joined_untimed = -1;
    }
    return Outcome::accepted;
}

void end_helpers_beyond_cap() noexcept {
    if (the_pool && !pool_taken && helpers_wanted() < 1) end_pool(std::exchange(the_pool, nullptr));
}

}  // namespace qez::digest

// For the tests, through ctypes (with the interpreter lock held): how many
// forms were written with helpers so far; from now on, helpers' chains get
// `chunks` more chunks before each further one fails as if memory had run out
// (-1: none fails), and helpers join every value that splits, at its first
// piece (`join_at` 1) or after its first 32 KiB of pieces (2), or none (3:
// the calling thread writes every piece; 4: it writes each into its chain
// first, as it writes pieces ahead), or at its first piece with the calling
// thread writing, during the split, each piece no helper has taken (5), or
// where the writer's pace asks for them (0). Not part of the module's Python interface.
extern "C" [[gnu::visibility("default")]] uint64_t qez_parallel_probe(long chunks, int join_at) {
    qez::digest::chunks_before_failure.store(chunks);
    qez::digest::joining = static_cast<qez::digest::Joining>(join_at);
    return qez::digest::parallel_forms;
}
