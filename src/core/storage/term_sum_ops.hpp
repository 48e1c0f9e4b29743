#pragma once
// The value behind a Python term sum, generic over the key type (PauliString,
// MajoranaMonomial): a DtypedStore and a TermRowTable from key to row number,
// with the operations that keep the two consistent.
//
// Invariants kept by every operation here: one lookup entry per row, keys
// distinct, rows in order of first arrival (only filter_rows removes rows and
// keeps the survivors' order), every stored bit below 64 * words_per_plane,
// and a store with rows is never laid out again.
//
// A key type plugs in by specialising TermKeyOps<Key>:
//   using Hash = ...;                                  // hash of the key's words
//   static constexpr bool kBothPlanesKey = ...;        // whether the second plane
//                                                       // is part of the key (else
//                                                       // it follows from the first)
//   static std::uint64_t n_units(const Key&);          // qubits or modes
//   static std::span<const std::uint64_t> x_words(const Key&);  // first plane
//   static std::span<const std::uint64_t> z_words(const Key&);  // second plane
//   static void check_fits(const Key&, std::uint64_t w); // throws unless both
//                                                       // planes fit w words
//   static Key from_planes(std::span<const std::uint64_t> x,
//                          std::span<const std::uint64_t> z, std::uint64_t n);
//                                                       // planes come only as
//                                                       // wide as the row needs
//   static std::uint32_t row_weight(std::span<const std::uint32_t> row,
//                                   std::uint64_t bits_per_plane, std::uint64_t n);
// and optionally
//   static void relabel(Key&, std::uint64_t n);        // lays a key out for a
//                                                       // store on n units
#include "core/errors.hpp"
#include "core/storage/large_buffer.hpp"
#include "core/storage/store.hpp"
#include "core/storage/term_lookup.hpp"
#include "core/thread_storage.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace vantor {

template <class Key>
struct TermKeyOps;

/// What entering a key that a row already holds does to that row.
enum class OnRepeat : std::uint8_t {
    add,         ///< the new coefficient is added to the row's (in C)
    assign,      ///< the new coefficient replaces the row's: the last one wins
    impossible,  ///< the caller's keys are distinct: a repeat is an invariant failure
};

/// The value of a term sum: its store and the lookup that indexes it.
template <class Key>
struct TermSumValue {
    DtypedStore term_store;
    TermRowTable lookup;

    Dtype dtype() const { return term_store.dtype(); }
    std::size_t size() const { return term_store.size(); }
};

/// One term in transit between a term sum and an engine run.
template <class Key, class C>
struct KeyedTerm {
    Key key;
    C coefficient;
};

/// Enters one keyed row into (s, l), the one way every upsert goes: `key`
/// holds the row's key positions in s's layout and h their position_hash.
/// When a row holds the key, its coefficient takes v as on_repeat says;
/// otherwise planes() (which may throw: nothing has changed yet) gives the
/// row's two planes, and the row is appended and entered under h.  A failure
/// leaves s and l as they were.
template <class C, class Planes>
void upsert_row(TermStore<C>& s, TermRowTable& l, std::span<const std::uint32_t> key, std::uint64_t h,
                bool both_planes, C v, OnRepeat on_repeat, Planes&& planes);

/// The layout rule: a store without rows is laid out anew for the unit count
/// of what enters it (a key, a run's result) when that count is not its own.
template <class C>
bool takes_new_layout(const TermStore<C>& s, std::uint64_t units) {
    return s.size() == 0 && units != s.n_units;
}

namespace term_sum_detail {

/// k's key positions as a row of a store with planes of bits_per_plane bits
/// would hold them, in out; false when k cannot be a row of that store.
template <class Key>
bool key_positions(const Key& k, std::uint64_t bits_per_plane, std::vector<std::uint32_t>& out) {
    using Ops = TermKeyOps<Key>;
    out.clear();
    const std::span<const std::uint64_t> z = Ops::kBothPlanesKey ? Ops::z_words(k) : std::span<const std::uint64_t>{};
    return for_each_row_position(Ops::x_words(k), z, bits_per_plane, [&](std::uint32_t p) { out.push_back(p); });
}

/// The key positions of row r of s.
template <class Key, class C>
std::span<const std::uint32_t> row_key(const TermStore<C>& s, std::size_t r) {
    return key_part(s.keys.row(r), s.keys.bits_per_plane, TermKeyOps<Key>::kBothPlanesKey);
}

/// The hash of row r's key (position_hash of its key positions).
template <class Key, class C>
std::uint64_t row_hash(const TermStore<C>& s, std::size_t r) {
    return position_hash(row_key<Key>(s, r));
}

/// Whether rows a and b of s hold the same key.
template <class Key, class C>
bool same_rows(const TermStore<C>& s, std::size_t a, std::size_t b) {
    const auto x = row_key<Key>(s, a), y = row_key<Key>(s, b);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

/// The row of s whose key positions (key_part of the row) are `key`, of
/// position_hash h, or none.
template <class C>
std::optional<std::uint64_t> find_key_row(const TermStore<C>& s, const TermRowTable& l,
                                          std::span<const std::uint32_t> key, std::uint64_t h, bool both_planes) {
    return l.find(h, [&](std::uint64_t row) {
        check_invariant(row < s.size(), "term lookup row beyond the store");
        const auto have = key_part(s.keys.row(static_cast<std::size_t>(row)), s.keys.bits_per_plane, both_planes);
        return std::equal(have.begin(), have.end(), key.begin(), key.end());
    });
}

/// The row of s holding k, or none.
template <class Key, class C>
std::optional<std::uint64_t> find_row(const TermStore<C>& s, const TermRowTable& l, const Key& k) {
    if (l.empty()) return std::nullopt;
    std::vector<std::uint32_t>& positions = thread_scratch().find_positions;
    if (!key_positions(k, s.keys.bits_per_plane, positions)) return std::nullopt;
    return find_key_row(s, l, positions, position_hash(positions), TermKeyOps<Key>::kBothPlanesKey);
}

/// Runs enter(target) on s, or, where the layout rule (takes_new_layout)
/// lays s out anew for k's unit count, on the new layout, which replaces s
/// only once enter has returned (a throw leaves s as it was).
template <class Key, class C, class Enter>
void in_layout_for(TermStore<C>& s, const Key& k, Enter&& enter) {
    const std::uint64_t units = TermKeyOps<Key>::n_units(k);
    if (takes_new_layout(s, units)) {
        TermStore<C> relaid = TermStore<C>::laid_out(units);
        enter(relaid);
        s = std::move(relaid);
        return;
    }
    enter(s);
}

/// upsert once the layout rule is settled: s keeps its layout.
template <class Key, class C>
void upsert_laid_out(TermStore<C>& s, TermRowTable& l, Key& k, C v, OnRepeat on_repeat) {
    using Ops = TermKeyOps<Key>;
    std::vector<std::uint32_t>& positions = thread_scratch().upsert_positions;
    const bool fits = key_positions(k, s.keys.bits_per_plane, positions);
    const auto planes = [&] {
        if constexpr (requires { Ops::relabel(k, s.n_units); }) Ops::relabel(k, s.n_units);
        Ops::check_fits(k, s.words_per_plane);
        // Planes narrower than the store are pushed as they are: the missing
        // high words are zero.
        return std::pair{Ops::x_words(k), Ops::z_words(k)};
    };
    // A key with a bit beyond the store's planes is in no row and fails
    // check_fits (which throws) before it could enter.
    if (!fits) {
        planes();
        check_invariant(false, "a key beyond the store's planes was taken to fit");
    }
    upsert_row(s, l, positions, position_hash(positions), Ops::kBothPlanesKey, v, on_repeat, planes);
}

/// Enters v under k as on_repeat says, appending a row for a new key.  The
/// layout rule applies to a store without rows.  Any failure (a key too wide
/// for the store, a width beyond the position limit, memory) comes before a
/// change: the store and the lookup stay as they were.
template <class Key, class C>
void upsert(TermStore<C>& s, TermRowTable& l, Key&& k, C v, OnRepeat on_repeat) {
    in_layout_for(s, k, [&](TermStore<C>& target) { upsert_laid_out(target, l, k, v, on_repeat); });
}

}  // namespace term_sum_detail

template <class C, class Planes>
void upsert_row(TermStore<C>& s, TermRowTable& l, std::span<const std::uint32_t> key, std::uint64_t h,
                bool both_planes, C v, OnRepeat on_repeat, Planes&& planes) {
    if (const std::optional<std::uint64_t> row = term_sum_detail::find_key_row(s, l, key, h, both_planes)) {
        check_invariant(on_repeat != OnRepeat::impossible, "a key repeats among rows of distinct keys");
        check_invariant(*row < s.coefficients.size(), "term lookup row beyond the store");
        C& c = s.coefficients[static_cast<std::size_t>(*row)];
        c = on_repeat == OnRepeat::add ? static_cast<C>(v + c) : v;
        return;
    }
    const auto [x, z] = planes();
    const std::uint64_t row = s.size();
    // Room first: once the row is pushed, entering it cannot fail.
    l.reserve(row + 1);
    s.push_term(x, z, v);
    l.insert(h, row);
}

/// Adds v to the row of k (computed in C), or appends a new row.
template <class Key, class C>
void add_term(TermStore<C>& s, TermRowTable& l, Key k, C v) {
    term_sum_detail::upsert(s, l, std::move(k), v, OnRepeat::add);
}

/// Sets the coefficient of k to v, appending a row when k is absent.
template <class Key, class C>
void set_term(TermStore<C>& s, TermRowTable& l, Key k, C v) {
    term_sum_detail::upsert(s, l, std::move(k), v, OnRepeat::assign);
}

/// Appends a row for k with coefficient v without looking k up, for a caller
/// whose keys are expected to be distinct and that indexes the store after
/// (index_rows).  The layout rule and the failures are those of
/// add_term for a new key; a failure leaves s as it was.
template <class Key, class C>
void append_unindexed(TermStore<C>& s, const Key& k, C v) {
    using Ops = TermKeyOps<Key>;
    const auto push = [&](TermStore<C>& target, const Key& key) {
        Ops::check_fits(key, target.words_per_plane);
        target.push_term(Ops::x_words(key), Ops::z_words(key), v);
    };
    term_sum_detail::in_layout_for(s, k, [&](TermStore<C>& target) {
        if constexpr (requires(Key& m) { Ops::relabel(m, target.n_units); }) {
            Key copy = k;
            Ops::relabel(copy, target.n_units);
            push(target, copy);
        } else {
            push(target, k);
        }
    });
}

/// Writes a store of a known number of rows in one pass over blocks of
/// consecutive rows: each block's rows in order by one thread into the
/// block's own buffer (append_row), then place_blocks.  Keys are laid out for
/// the store's unit count where the key type does that and refused
/// (ValueError) when they do not fit its planes.  The key arrays get the
/// capacities that appending the rows one by one gives them.
template <class Key, class C>
class TermStoreWriter {
public:
    using Ops = TermKeyOps<Key>;
    /// The positions of one block's rows, in row order.  Line-aligned: the
    /// blocks of one store sit side by side and grow on several threads at
    /// once, every append writing the block's size.
    struct alignas(64) Block : GrowableArray<std::uint32_t> {};

    /// With `keep_hashes`, append_planes also notes the hash32 of each row's
    /// key (take_hash32s), computed while the row's positions are at hand.
    /// Every row's offset, coefficient and (kept) hash is written by
    /// append_planes and every position by place_blocks, so the arrays are
    /// sized for overwriting.
    TermStoreWriter(std::uint64_t n_units, std::size_t rows, bool keep_hashes = false)
        : s_(TermStore<C>::laid_out(n_units)), rows_(rows) {
        reserve_huge(s_.keys.offsets, grown(rows + 1, s_.keys.offsets.capacity()));
        s_.keys.offsets.resize_for_overwrite(rows + 1);
        reserve_huge(s_.coefficients, rows);
        s_.coefficients.resize_for_overwrite(rows);
        if (keep_hashes) {
            reserve_huge(hash32s_, rows);
            hash32s_.resize_for_overwrite(rows);
        }
    }

    /// Row i from k and its coefficient, its positions appended to
    /// `block` (the buffer of the block holding row i, whose earlier rows
    /// were appended before).
    void append_row(std::size_t i, Key& k, C c, Block& block) {
        fit(k);
        append_planes(i, Ops::x_words(k), Ops::z_words(k), c, block);
    }
    /// As append_row for a key given as the planes the store holds (laid out
    /// for its unit count, no set bit beyond its planes).
    void append_planes(std::size_t i, std::span<const std::uint64_t> x, std::span<const std::uint64_t> z, C c,
                       Block& block) {
        // The positions go straight to the block's end, which has room for
        // every bit of the planes.
        const std::size_t room = 64 * (x.size() + z.size());
        std::uint32_t* const out = block.extend(room);
        const std::span<const std::uint32_t> written(out, static_cast<std::size_t>(write_positions(x, z, out, out + room) - out));
        block.commit(written.size());
        // The end of row i within its block; place_blocks adds the block's start.
        close_row(i, written, block.size());
        s_.coefficients[i] = c;
    }
    /// After every append_row: block b holds rows first[b] ... first[b + 1] - 1
    /// (first ascending from 0 to the row count).  Copies each block to its
    /// place in the store, the blocks spread over `run`'s ranges, each
    /// block's pages released as they are copied and the block emptied.
    void place_blocks(std::span<Block> blocks, std::span<const std::uint64_t> first,
                      const RangeRunner& run = run_ranges_inline) {
        check_invariant(first.size() == blocks.size() + 1 && first.back() == rows_, "blocks do not cover the rows");
        // Block b's positions start after those of the blocks before it.
        std::vector<std::uint64_t> base(blocks.size() + 1, 0);
        for (std::size_t b = 0; b < blocks.size(); ++b) base[b + 1] = base[b] + blocks[b].size();
        auto& out = s_.keys.positions;
        reserve_huge(out, grown(static_cast<std::size_t>(base.back()), 0));
        out.resize_for_overwrite(static_cast<std::size_t>(base.back()));
        run(blocks.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t b = begin; b < end; ++b) place_block(blocks[b], base[b], first[b], first[b + 1]);
        });
    }
    /// Row i's coefficient, for rows whose positions write_row gives later.
    void set_coefficient(std::size_t i, C c) { s_.coefficients[i] = c; }
    /// The store's positions sized for `total` positions in all (with the
    /// capacity place_blocks gives them), for write_row to fill.
    void size_positions(std::size_t total) {
        auto& out = s_.keys.positions;
        reserve_huge(out, grown(total, 0));
        out.resize_for_overwrite(total);
    }
    /// Row i's positions from its planes (as append_planes takes them),
    /// written from position `at` on, where the row before it ends; its
    /// offset and (kept) hash too.  Returns where row i ends.  After
    /// size_positions; rows may be written in any order, each range by one
    /// thread.
    [[gnu::always_inline]] std::size_t write_row(std::size_t i, std::span<const std::uint64_t> x,
                                                 std::span<const std::uint64_t> z, std::size_t at) {
        auto& positions = s_.keys.positions;
        const std::size_t count = static_cast<std::size_t>(row_position_count(x, z));
        check_invariant(at + count <= positions.size(), "a row is longer than its positions were sized");
        std::uint32_t* const out = positions.data() + at;
        put_positions(x, z, out);
        close_row(i, std::span<const std::uint32_t>(out, count), at + count);
        return at + count;
    }
    TermStore<C> finish() && { return std::move(s_); }
    /// The lookup tag (TermRowTable::tag_of) of each appended row's key, in
    /// row order, for index_rows (empty unless kept).
    OverwritableVector<std::uint32_t> take_hash32s() { return std::move(hash32s_); }

private:
    static std::size_t grown(std::size_t need, std::size_t cap) {
        while (cap < need) cap = std::max<std::size_t>(4, 2 * cap);
        return cap;
    }
    /// Copies `block` (rows r0 ... r1 - 1) to the store's positions from
    /// `base` on and makes its rows' offsets absolute; the block is emptied.
    void place_block(Block& block, std::uint64_t base, std::uint64_t r0, std::uint64_t r1) {
        auto& offsets = s_.keys.offsets;
        for (std::uint64_t i = r0; i < r1; ++i) offsets[i + 1] += base;
        std::uint32_t* const out = s_.keys.positions.data() + base;
        constexpr std::size_t kCopy = std::size_t{1} << 20;  // positions per copied piece
        for (std::size_t at = 0; at < block.size(); at += kCopy) {
            const std::size_t m = std::min(kCopy, block.size() - at);
            std::memcpy(out + at, block.data() + at, m * sizeof(std::uint32_t));
            block.discard_prefix(at + m);
        }
        Block().swap(block);
    }
    /// Lays k out for the store and checks that it fits.
    void fit(Key& k) const {
        if constexpr (requires { Ops::relabel(k, s_.n_units); }) Ops::relabel(k, s_.n_units);
        Ops::check_fits(k, s_.words_per_plane);
    }
    /// The positions of a key of planes x and z written from out on (at most
    /// up to end); one past the last.
    [[gnu::always_inline]] std::uint32_t* write_positions(std::span<const std::uint64_t> x,
                                                          std::span<const std::uint64_t> z, std::uint32_t* out,
                                                          std::uint32_t* const end) const {
        // A row has at most one position per bit of its planes.
        check_invariant(end - out >= static_cast<std::ptrdiff_t>(64 * (x.size() + z.size())),
                        "a row is longer than it was sized");
        return put_positions(x, z, out);
    }
    /// The positions of a key of planes x and z written from out on, where
    /// the caller made room for them; one past the last.
    [[gnu::always_inline]] std::uint32_t* put_positions(std::span<const std::uint64_t> x,
                                                        std::span<const std::uint64_t> z, std::uint32_t* out) const {
        const bool fits = for_each_row_position(x, z, s_.keys.bits_per_plane, [&](std::uint32_t p) { *out++ = p; });
        check_invariant(fits, "a key beyond the store's planes");
        return out;
    }
    /// After row i's positions were written: its lookup tag (when kept)
    /// from them, and `end`, where the row ends, as its offset.
    [[gnu::always_inline]] void close_row(std::size_t i, std::span<const std::uint32_t> written, std::size_t end) {
        if (!hash32s_.empty())
            hash32s_[i] = TermRowTable::tag_of(position_hash(key_part(written, s_.keys.bits_per_plane, Ops::kBothPlanesKey)));
        s_.keys.offsets[i + 1] = end;
    }

    TermStore<C> s_;
    std::size_t rows_;
    OverwritableVector<std::uint32_t> hash32s_;
};

/// Indexes the rows of s: the value (s, its lookup) with one entry per row,
/// the rows entered over `run`'s ranges.  `tags`, where not empty, holds the
/// tag (TermRowTable::tag_of of position_hash) of each row's key in row
/// order, as TermStoreWriter keeps them, so that the keys are not hashed
/// again.  Rows that repeat a key are met as on_repeat says: add or assign
/// merge them one by one, in row order, into the row of the key's first
/// occurrence (as add_term or set_term would build the sum); impossible, for
/// rows that hold distinct keys by construction, makes a repeat an invariant
/// failure.
template <class Key, class C>
TermSumValue<Key> index_rows(TermStore<C>&& s, OnRepeat on_repeat, const RangeRunner& run = run_ranges_inline,
                             std::span<const std::uint32_t> tags = {}) {
    const std::size_t rows = s.size();
    check_invariant(tags.empty() || tags.size() == rows, "row tags do not match the rows");
    TermSumValue<Key> v{DtypedStore{std::move(s)}, {}};
    const TermStore<C>& built = std::get<TermStore<C>>(v.term_store.store);
    if (v.lookup.fill(
            rows,
            [&](std::size_t r) {
                return tags.empty() ? TermRowTable::tag_of(term_sum_detail::row_hash<Key>(built, r)) : tags[r];
            },
            [&](std::size_t a, std::size_t b) { return term_sum_detail::same_rows<Key>(built, a, b); }, run))
        return v;
    check_invariant(on_repeat != OnRepeat::impossible, "a key repeats among rows of distinct keys");
    TermStore<C> merged = TermStore<C>::laid_out(built.n_units);
    TermRowTable lookup;
    std::vector<std::uint64_t> buffer;
    for (std::size_t r = 0; r < rows; ++r)
        term_sum_detail::upsert(merged, lookup, built.decode_term_fitted(buffer, r, TermKeyOps<Key>::from_planes),
                                built.coefficients[r], on_repeat);
    return TermSumValue<Key>{DtypedStore{std::move(merged)}, std::move(lookup)};
}

/// An independent copy: the same rows, layout and lookup; key arrays sized to
/// their lengths.
template <class Key>
TermSumValue<Key> copy_term_sum(const TermSumValue<Key>& v) {
    DtypedStore d{v.term_store.visit([](const auto& s) {
        return std::variant<TermStore<double>, TermStore<float>>(s.clone());
    })};
    return TermSumValue<Key>{std::move(d), v.lookup};
}

/// The weight of row r of s (from its positions, without decoding the key).
template <class Key, class C>
std::uint32_t row_weight(const TermStore<C>& s, std::size_t r) {
    return TermKeyOps<Key>::row_weight(s.keys.row(r), s.keys.bits_per_plane, s.n_units);
}

/// The store without the rows for which drop(weight, coefficient) is true,
/// survivors in their order.  drop may throw; s is never changed.
template <class Key, class C, class Drop>
TermStore<C> filter_rows(const TermStore<C>& s, Drop&& drop) {
    TermStore<C> out;
    out.keys = SparseKeys(s.words_per_plane);
    out.words_per_plane = s.words_per_plane;
    out.n_units = s.n_units;
    const std::size_t n = s.size();
    check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
    for (std::size_t r = 0; r < n; ++r) {
        const C c = s.coefficients[r];
        if (drop(row_weight<Key>(s, r), c)) continue;
        out.keys.push_positions(s.keys.row(r));
        out.coefficients.push_back(c);
    }
    return out;
}

/// Multiplies row r's coefficient by factor(weight of r), row by row in row
/// order, the factor rounded once to C and the product taken in C.  A throw
/// from factor leaves the rows before it damped and the rest unchanged.
template <class Key, class C, class Factor>
void damp_rows(TermStore<C>& s, Factor&& factor) {
    const std::size_t n = s.size();
    check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
    for (std::size_t r = 0; r < n; ++r) {
        const C f = static_cast<C>(factor(row_weight<Key>(s, r)));
        s.coefficients[r] = s.coefficients[r] * f;
    }
}

/// Multiplies every coefficient by factor (rounded once to C; products in C).
template <class C>
void scale_coefficients(TermStore<C>& s, double factor) {
    const C f = static_cast<C>(factor);
    for (C& c : s.coefficients) c = c * f;
}

/// Sum of c^2 in row order in f64, starting from -0.0.
template <class C>
double norm_squared(const TermStore<C>& s) {
    double acc = -0.0;
    const std::size_t n = s.size();
    for (std::size_t r = 0; r < n; ++r) {
        const double d = static_cast<double>(s.coefficients[r]);
        acc += d * d;
    }
    return acc;
}

/// Adds every row of `other` (same precision, decoded with other's unit count)
/// into (s, l), in other's row order.  A failing term stops the merge; the
/// terms before it stay merged.
template <class Key, class C>
void merge_rows(TermStore<C>& s, TermRowTable& l, const TermStore<C>& other) {
    const std::size_t n = other.size();
    check_invariant(other.coefficients.size() >= n, "term store is missing a coefficient");
    std::vector<std::uint64_t> buffer;
    for (std::size_t r = 0; r < n; ++r)
        add_term(s, l, other.decode_term_fitted(buffer, r, TermKeyOps<Key>::from_planes), other.coefficients[r]);
}

/// The row of v holding k, or none.
template <class Key>
std::optional<std::uint64_t> find_row(const TermSumValue<Key>& v, const Key& k) {
    return v.term_store.visit([&](const auto& s) { return term_sum_detail::find_row(s, v.lookup, k); });
}

/// The rows as (key, f64 coefficient) in row order, through visit(key, c).
template <class Key, class F>
void for_each_term(const TermSumValue<Key>& v, F&& visit) {
    v.term_store.visit([&](const auto& s) {
        const std::size_t n = s.size();
        check_invariant(s.coefficients.size() >= n, "term store is missing a coefficient");
        std::vector<std::uint64_t> buffer;
        for (std::size_t r = 0; r < n; ++r)
            visit(s.decode_term_fitted(buffer, r, TermKeyOps<Key>::from_planes),
                  static_cast<double>(s.coefficients[r]));
    });
}

}  // namespace vantor

/// The explicit instances of the term-sum operations for one key type: use
/// VANTOR_TERM_SUM_INSTANCES(extern template, Key) in the key's header and
/// VANTOR_TERM_SUM_INSTANCES(template, Key) in one source file.
#define VANTOR_TERM_SUM_INSTANCES(KW, Key)                                                              \
    namespace vantor {                                                                                  \
    KW void add_term<Key, double>(TermStore<double>&, TermRowTable&, Key, double);                      \
    KW void add_term<Key, float>(TermStore<float>&, TermRowTable&, Key, float);                         \
    KW void set_term<Key, double>(TermStore<double>&, TermRowTable&, Key, double);                      \
    KW void set_term<Key, float>(TermStore<float>&, TermRowTable&, Key, float);                         \
    KW TermSumValue<Key> index_rows<Key, double>(TermStore<double>&&, OnRepeat, const RangeRunner&,     \
                                                std::span<const std::uint32_t>);                        \
    KW TermSumValue<Key> index_rows<Key, float>(TermStore<float>&&, OnRepeat, const RangeRunner&,       \
                                               std::span<const std::uint32_t>);                         \
    KW TermSumValue<Key> copy_term_sum<Key>(const TermSumValue<Key>&);                                  \
    KW void append_unindexed<Key, double>(TermStore<double>&, const Key&, double);                      \
    KW void append_unindexed<Key, float>(TermStore<float>&, const Key&, float);                         \
    KW void merge_rows<Key, double>(TermStore<double>&, TermRowTable&, const TermStore<double>&);       \
    KW void merge_rows<Key, float>(TermStore<float>&, TermRowTable&, const TermStore<float>&);          \
    }
