#include "digest/shape.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "core/globals.hpp"
#include "core/held.hpp"
#include "core/items.hpp"
#include "core/kind.hpp"
#include "core/outcome.hpp"
#include "core/ref.hpp"
#include "core/validation.hpp"
#include "digest/form_size.hpp"
#include "digest/large.hpp"
#include "encoding/unicode_json.hpp"

namespace qez::digest {

namespace {

// A node's result within the walk: its height when accepted; declined (its
// walk returned FALLBACK) or failed (an exception is set) with none.
struct Height {
    int height;
    Outcome outcome = Outcome::accepted;

    [[nodiscard]] static Height ended(Outcome why) noexcept { return {0, why}; }
};

constexpr int8_t WALKING = -1;

struct Seen {
    int8_t height;  // WALKING while the container's elements are walked
    uint64_t size;  // its form's size, when measured
};

// Strong references to a dict's values while they are walked, dropped
// through the walk's Known.
class HeldValues : public Held<16> {
  public:
    explicit HeldValues(Known& known) noexcept : known_(known) {}
    // NOLINTNEXTLINE(bugprone-derived-method-shadowing-base-method): a destructor
    ~HeldValues() noexcept(false) {
        drop_all([this](Ref& held) { known_.drop(held); });
    }

  private:
    Known& known_;
};

// One walk. A shared container is entered in the memo as its walk starts
// (WALKING: an entry that the active path stands for until it is done), so
// that the memo holds it from there, and its entry fails before any child
// is walked. A declined or failed walk ends at once, so a WALKING entry left
// behind by one is never read.
//
// What the walk reads of FALLBACK and math.isfinite, and every call it makes
// into Python, goes through its Known (globals.hpp).
//
// With Sizes, the walk also adds up the size of the value's canonical form
// for the small path; that is arithmetic on what the walk reads anyway.
template <bool Sizes>
class Walk : public PrePass<Walk<Sizes>, Seen> {
    using Base = PrePass<Walk, Seen>;
    using Base::known_;
    using Base::sharing_;

  public:
    explicit Walk(Known& known) noexcept : Base(known) {}
    using Base::visit;  // of `item`, which the walk holds; *size is set for an
                        // accepted value when measuring

  private:
    friend Base;
    static constexpr const char* TRACE = "shape";
    static bool failed(const Height& result) noexcept { return result.outcome == Outcome::failed; }

    Height scalar(PyObject* item, Kind kind, uint64_t* size) {
        if constexpr (Sizes) *size = scalar_form_size(item, kind);
        return {0};
    }

    Height floating(PyObject* item, uint64_t* size) {
        const Height result = visit_float(item);
        if constexpr (Sizes) *size = scalar_form_size(item, Kind::floating);
        return result;
    }

    Height container(PyObject* item, Kind kind, int32_t depth, uint64_t* size) {
        return visit_container(item, depth, kind, size);
    }

    // `return FALLBACK`: reading the name can fail.
    Height declined() {
        return Height::ended(known_.fallback() ? Outcome::declined : Outcome::failed);
    }

    Height visit_float(PyObject* item) {
        const int finite = known_.finite(item);
        if (finite < 0) return Height::ended(Outcome::failed);
        return finite ? Height{0} : declined();
    }

    // visit() of an element. Scalars that need no Python code are judged in
    // place; anything else is held while it is visited (unless the caller
    // holds it already), since a rebound isfinite may drop the container's
    // reference to it.
    [[gnu::always_inline]] Height child_height(PyObject* child, int child_depth, uint64_t* size,
                                               bool held = false) {
        if (!beyond_depth(child_depth)) {
            switch (const Kind kind = kind_of(child)) {
                case Kind::floating:
                    if (!known_.isfinite_native() || !std::isfinite(PyFloat_AS_DOUBLE(child)))
                        break;
                    [[fallthrough]];
                case Kind::none:
                case Kind::boolean:
                case Kind::integer:
                case Kind::str:
                case Kind::bytes:
                    if constexpr (Sizes) *size = scalar_form_size(child, kind);
                    return {0};
                // An empty container can hold no cycle and no key, and its
                // height 0 passes the memo test at any depth the walk gets to.
                case Kind::tuple:
                case Kind::list:
                    if (Py_SIZE(child) != 0) break;
                    if constexpr (Sizes) *size = container_form_size(kind, 0);
                    return {0};
                case Kind::dict:
                    if (PyDict_GET_SIZE(child) != 0) break;
                    if constexpr (Sizes) *size = container_form_size(kind, 0);
                    return {0};
                case Kind::other:
                    break;
            }
        }
        if (held) return this->visit(child, child_depth, size);
        Known::Hold hold(known_, child);
        return this->visit(hold.get(), child_depth, size);
    }

    // `item` is held once on the walk's behalf (the call surface's reference
    // to the argument, child_height's or visit_dict's to an element). A container
    // with no other reference than the one it was reached through can be met
    // only once, and every cycle passes through a container with two, so only
    // those with more are entered in the table: a parsed document needs none.
    Height visit_container(PyObject* item, int depth, Kind kind, uint64_t* size) {
        // The argument is on the path for the whole walk: meeting it below
        // itself is a cycle, and it is never met again otherwise, so it needs
        // no entry (and a small value no table).
        if (depth == 0) root_ = item;
        if (item == root_ && depth > 0) return declined();
        const bool shared = depth > 0 && may_be_shared(item, 2);
        if (shared) {
            const Seen* entry = nullptr;
            const auto met = sharing_.meet(item, depth, &entry);
            if (met == Sharing<Seen>::Met::declined) return declined();
            if (met == Sharing<Seen>::Met::again) {
                if constexpr (Sizes) *size = entry->size;
                return {entry->height};
            }
        }
        if (kind == Kind::dict) return visit_dict(item, depth, shared, size);
        if (shared && enter(item) < 0) return Height::ended(Outcome::failed);
        const ActivePath::Mark mark(sharing_.path(), shared ? item : nullptr);
        const bool is_list = kind == Kind::list;
        int maximum = -1;
        uint64_t total = 0;
        // The size and element array are read again for every element: a
        // rebound isfinite may change the list while it is walked.
        for (Py_ssize_t i = 0; i < Py_SIZE(item); ++i) {
            PyObject* const* items = items_of(item, is_list);
            prefetch_ahead(items, i, Py_SIZE(item));
            uint64_t child_size = 0;
            const Height child = child_height(items[i], depth + 1, &child_size);
            if (child.outcome == Outcome::failed) return child;
            // FALLBACK (by identity) ends the container's walk; anything else
            // is a height.
            if (const Height ended = declines(child); ended.outcome != Outcome::accepted)
                return ended;
            if (child.height > maximum) maximum = child.height;
            if constexpr (Sizes) total = size_sum(total, child_size);
        }
        if constexpr (Sizes) total = size_sum(total, container_form_size(kind, Py_SIZE(item)));
        return done(item, shared, maximum + 1, total, size);
    }

    // A dict's keys are all tested before anything else happens to it; the
    // values, gathered (and held) in the same pass, are walked after.
    Height visit_dict(PyObject* item, int depth, bool shared, uint64_t* size) {
        const Py_ssize_t entries = PyDict_GET_SIZE(item);
        HeldValues values(known_);
        values.reserve(static_cast<size_t>(entries));
        uint64_t total = 0;
        const bool classify = depth == 0 && large_;
        const bool keys = key_pass(item, [&](PyObject* key, PyObject* value) {
            (void)values.hold(value);
            if (classify && !*large_) *large_ = large_root_value(value);
            if constexpr (Sizes) total = size_sum(total, 3 + key_size(key));
        });
        if (!keys) return declined();
        if (shared && enter(item) < 0) return Height::ended(Outcome::failed);
        const ActivePath::Mark mark(sharing_.path(), shared ? item : nullptr);
        int maximum = -1;
        for (PyObject* child : values) {
            uint64_t child_size = 0;
            const Height row = child_height(child, depth + 1, &child_size, true);
            if (row.outcome == Outcome::failed) return row;
            if (const Height ended = declines(row); ended.outcome != Outcome::accepted)
                return ended;
            // What iterating a changed dict would say; only a rebound
            // isfinite can change it.
            if (PyDict_GET_SIZE(item) != entries) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return Height::ended(Outcome::failed);
            }
            if (row.height > maximum) maximum = row.height;
            if constexpr (Sizes) total = size_sum(total, child_size);
        }
        if constexpr (Sizes) total = size_sum(total, container_form_size(Kind::dict, entries));
        return done(item, shared, maximum + 1, total, size);
    }

    // The JSON string size of a dict key. Parsed documents repeat the same
    // key objects in every record, so once a walk has met a few dicts, sizes
    // are remembered by key identity in a small direct-mapped table. A key
    // is held by its dict, so its identity stays its own unless Python code
    // changes the value, which only a walk that is not quiet can run.
    uint64_t key_size(PyObject* key) {
        // Keys freed by that code could leave their addresses to others.
        if (!known_.quiet()) return encoding::escaped_size(key);
        if (!key_sizes_) {
            if (++keys_measured_ <= FEW_KEYS) return encoding::escaped_size(key);
            key_sizes_.reset(new (std::nothrow) KeySize[KEY_SLOTS]());
            if (!key_sizes_) return encoding::escaped_size(key);
        }
        const auto bits = reinterpret_cast<uintptr_t>(key);
        KeySize& slot = key_sizes_[((bits >> 4) ^ (bits >> 12)) & (KEY_SLOTS - 1)];
        if (slot.key != key) slot = {key, encoding::escaped_size(key)};
        return slot.size;
    }

    // The table entry of a shared container as its walk starts. When Python
    // code may run in the walk, the container is held while it is known: freed,
    // its address could go to another container, which the table would take
    // for it.
    int enter(PyObject* item) { return sharing_.memo().enter(item, {WALKING, 0}); }

    // A child's result compared with FALLBACK: accepted when the parent goes
    // on; else how the parent's walk ends.
    Height declines(const Height& child) {
        switch (child_declines<true>(known_, child.outcome == Outcome::declined, child.height)) {
            case Outcome::accepted:
                return {0};
            case Outcome::declined:
                return declined();
            default:
                return Height::ended(Outcome::failed);
        }
    }

    Height done(PyObject* item, bool shared, int height, uint64_t total, uint64_t* size) {
        if constexpr (Sizes) *size = total;
        if (!shared) return {height};
        if (sharing_.memo().update(item, {static_cast<int8_t>(height), total}) < 0)
            return Height::ended(Outcome::failed);
        return {height};
    }

  public:
    bool* large_ = nullptr;  // where the argument dict's classification goes

  private:
    struct KeySize {
        PyObject* key;
        uint64_t size;
    };
    static constexpr size_t KEY_SLOTS = 512;
    static constexpr int FEW_KEYS = 64;  // keys measured before the table pays

    std::unique_ptr<KeySize[]> key_sizes_;
    int keys_measured_ = 0;
    PyObject* root_ = nullptr;
};

}  // namespace

Outcome shape(PyObject* value, int* height, uint64_t* size, bool* large) {
    Height result;
    Known known;
    if (size) {
        Walk<true> walk(known);
        walk.large_ = large;
        result = walk.visit(value, 0, size);
    } else {
        Walk<false> walk(known);
        walk.large_ = large;
        uint64_t unused = 0;
        result = walk.visit(value, 0, &unused);
    }
    if (result.outcome == Outcome::accepted) *height = result.height;
    return result.outcome;
}

}  // namespace qez::digest
