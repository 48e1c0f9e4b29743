#include "core/storage/term_file.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "core/algebra/bitset.hpp"
#include "core/errors.hpp"
#include "core/storage/file_io.hpp"
#include "core/storage/gzip_stream.hpp"
#include "core/storage/term_sum_ops.hpp"

namespace vantor {

namespace {

constexpr std::uint64_t kMaxReservedTerms = 1 << 16;  // reservations made on a header's word

std::uint64_t bytes_for_bits(std::uint64_t n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

// Little-endian bytes into words (a short last chunk fills the low bytes).
void bytes_to_words(std::span<const std::uint8_t> bytes, std::span<std::uint64_t> words) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        words[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
}

void check_header(const TermFileHeader& h, KeyAlgebra algebra) {
    if (h.count == 0) return;  // nothing is read or allocated on the header's word
    if (h.n_units > kMaxLayoutUnits) {
        throw IOError("term file header names " + std::to_string(h.n_units) +
                      " units, more than the " + std::to_string(kMaxLayoutUnits) +
                      " a term sum can hold");
    }
    if (algebra == KeyAlgebra::pauli && h.key_bytes < 2 * bytes_for_bits(h.n_units)) {
        throw IOError("term file keys of " + std::to_string(h.key_bytes) + " bytes are too short for " +
                      std::to_string(h.n_units) + " qubits");
    }
    // count records of key_bytes + 8 bytes must be addressable as one stream.
    if (h.key_bytes > UINT64_MAX - 8 || h.count > UINT64_MAX / (h.key_bytes + 8)) {
        throw IOError("term file header announces more data than a file can hold");
    }
    // No key byte past both planes of the store width can carry a bit the sum
    // holds; a longer key would only make the reader buffer the stream.
    const std::uint64_t longest = 16 * layout_words_per_plane(h.n_units);
    if (h.key_bytes > longest) {
        throw IOError("term file keys of " + std::to_string(h.key_bytes) + " bytes are too long for " +
                      std::to_string(h.n_units) + (algebra == KeyAlgebra::pauli ? " qubits" : " modes") +
                      " (at most " + std::to_string(longest) + ")");
    }
}

// Turns the key bytes of a file's terms into the planes its store's rows
// hold.  Plane buffers are sized from key data already read, never from the
// header alone: a Pauli key holds at least the 2 ceil(n/8) bytes that its two
// planes take; a Majorana key's modes take only the words it carries.
class KeyDecoder {
public:
    KeyDecoder(KeyAlgebra algebra, const TermFileHeader& h, std::uint64_t words_per_plane,
               ModeParityPrefix parity_prefix)
        : algebra_(algebra), n_units_(h.n_units), mask_bytes_(bytes_for_bits(h.n_units)),
          w_(static_cast<std::size_t>(words_per_plane)), parity_prefix_(parity_prefix) {}

    /// The two planes of a key (valid until the next call); throws IOError
    /// for a Majorana key with a mode beyond the store's plane.
    std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> operator()(
        std::span<const std::uint8_t> key) {
        return algebra_ == KeyAlgebra::pauli ? pauli(key) : majorana(key);
    }

private:
    // The x mask, then the z mask; bytes past the two masks are ignored.
    std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> pauli(std::span<const std::uint8_t> key) {
        planes_.assign(2 * w_, 0);
        const std::span<std::uint64_t> x(planes_.data(), w_), z(planes_.data() + w_, w_);
        const auto l = static_cast<std::size_t>(mask_bytes_);
        bytes_to_words(key.subspan(0, l), x);
        bytes_to_words(key.subspan(l, l), z);
        return {x, z};
    }
    // The mode mask, then the parity prefix recomputed from it.
    std::pair<std::span<const std::uint64_t>, std::span<const std::uint64_t>> majorana(
        std::span<const std::uint8_t> key) {
        const std::size_t plane_bytes = 8 * w_;
        if (key.size() > plane_bytes && std::any_of(key.begin() + static_cast<std::ptrdiff_t>(plane_bytes), key.end(),
                                                    [](std::uint8_t b) { return b != 0; })) {
            throw IOError("term file key sets mode bits beyond the " + std::to_string(64 * w_) +
                          " modes of a sum on " + std::to_string(n_units_) + " modes");
        }
        const std::size_t mode_bytes = std::min(key.size(), plane_bytes);
        planes_.assign((mode_bytes + 7) / 8, 0);
        bytes_to_words(key.subspan(0, mode_bytes), planes_);
        prefix_ = parity_prefix_(Bitset::from_words(planes_), n_units_);
        check_invariant(prefix_.size() <= w_, "parity prefix wider than the store");
        return {planes_, prefix_.words()};
    }

    KeyAlgebra algebra_;
    std::uint64_t n_units_;
    std::uint64_t mask_bytes_;
    std::size_t w_;
    ModeParityPrefix parity_prefix_;
    std::vector<std::uint64_t> planes_;
    Bitset prefix_;
};

}  // namespace

// ---------------------------------------------------------------------------

std::uint64_t term_file_key_bytes(KeyAlgebra algebra, std::uint64_t n_units) {
    const std::uint64_t l = bytes_for_bits(n_units);
    return algebra == KeyAlgebra::pauli ? 2 * l : l;
}

void append_mask_bytes(std::span<const std::uint64_t> words, std::uint64_t n_bytes,
                       std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(n_bytes), 0);
    std::uint8_t* dst = out.data() + start;
    const std::uint64_t stored = std::min<std::uint64_t>(n_bytes, 8 * static_cast<std::uint64_t>(words.size()));
    for (std::uint64_t i = 0; i < stored; ++i)
        dst[i] = static_cast<std::uint8_t>(words[static_cast<std::size_t>(i / 8)] >> (8 * (i % 8)));
}

template <class C>
void write_term_file(const std::string& path, const TermStore<C>& store, KeyAlgebra algebra) {
    const std::uint64_t count = store.size();
    check_invariant(store.coefficients.size() >= count, "term store is missing a coefficient");
    const std::uint64_t n = count > 0 ? store.n_units : 0;
    const std::uint64_t l = bytes_for_bits(n);
    const std::uint64_t key_bytes = count > 0 ? term_file_key_bytes(algebra, n) : 0;

    AtomicFile file(path);
    GzipSink sink(file);
    std::uint8_t header[24];
    put_le64(header, count);
    put_le64(header + 8, key_bytes);
    put_le64(header + 16, n);
    sink.write(header, sizeof header);

    const std::size_t w = static_cast<std::size_t>(store.words_per_plane);
    std::vector<std::uint64_t> planes(2 * w, 0);
    std::vector<std::uint8_t> record;
    for (std::uint64_t i = 0; i < count; ++i) {
        std::span<std::uint64_t> x(planes.data(), w), z(planes.data() + w, w);
        store.keys.decode_row(static_cast<std::size_t>(i), x, z);
        record.clear();
        append_mask_bytes(x, l, record);
        if (algebra == KeyAlgebra::pauli) append_mask_bytes(z, l, record);
        std::uint8_t coeff[8];
        double value = static_cast<double>(store.coefficients[static_cast<std::size_t>(i)]);
        std::uint64_t bits;
        std::memcpy(&bits, &value, 8);
        put_le64(coeff, bits);
        record.insert(record.end(), coeff, coeff + 8);
        sink.write(record);
    }
    sink.finish();
    file.commit();
}

template void write_term_file<double>(const std::string&, const TermStore<double>&, KeyAlgebra);
template void write_term_file<float>(const std::string&, const TermStore<float>&, KeyAlgebra);

void write_term_file(const std::string& path, const DtypedStore& store, KeyAlgebra algebra) {
    store.visit([&](const auto& s) { write_term_file(path, s, algebra); });
}

// ---------------------------------------------------------------------------

struct TermFileReader::Impl {
    InputFile file;
    GzipSource source;
    TermFileHeader header;
    std::uint64_t remaining = 0;
    std::vector<std::uint8_t> key;
    double coefficient = 0.0;
    bool finished = false;

    Impl(const std::string& path, KeyAlgebra algebra) : file(path), source(file) {
        std::uint8_t raw[24];
        source.read_exact(raw, sizeof raw);
        header.count = get_le64(raw);
        header.key_bytes = get_le64(raw + 8);
        header.n_units = get_le64(raw + 16);
        check_header(header, algebra);
        remaining = header.count;
    }
};

TermFileReader::TermFileReader(const std::string& path, KeyAlgebra algebra)
    : impl_(std::make_unique<Impl>(path, algebra)) {}
TermFileReader::~TermFileReader() = default;
TermFileReader::TermFileReader(TermFileReader&&) noexcept = default;
TermFileReader& TermFileReader::operator=(TermFileReader&&) noexcept = default;

const TermFileHeader& TermFileReader::header() const { return impl_->header; }
std::uint64_t TermFileReader::remaining() const { return impl_->remaining; }
std::span<const std::uint8_t> TermFileReader::key() const { return impl_->key; }
double TermFileReader::coefficient() const { return impl_->coefficient; }

bool TermFileReader::next() {
    Impl& m = *impl_;
    if (m.remaining == 0) {
        if (!m.finished) {
            m.source.finish();
            m.finished = true;
        }
        return false;
    }
    m.source.read_growing(m.key, m.header.key_bytes);
    std::uint8_t raw[8];
    m.source.read_exact(raw, sizeof raw);
    const std::uint64_t bits = get_le64(raw);
    std::memcpy(&m.coefficient, &bits, 8);
    --m.remaining;
    return true;
}

TermStore<double> read_term_file(const std::string& path, KeyAlgebra algebra, ModeParityPrefix parity_prefix,
                                 TermRowTable* index) {
    check_invariant(algebra == KeyAlgebra::pauli || parity_prefix != nullptr,
                    "Majorana keys read without a parity prefix");
    TermFileReader reader(path, algebra);
    const TermFileHeader h = reader.header();
    TermStore<double> store = h.count > 0 ? TermStore<double>::laid_out(h.n_units) : TermStore<double>{};
    store.coefficients.reserve(static_cast<std::size_t>(std::min(h.count, kMaxReservedTerms)));
    TermRowTable rows;
    rows.reserve(std::min(h.count, kMaxReservedTerms));
    KeyDecoder decode(algebra, h, store.words_per_plane, parity_prefix);
    // Repeated keys are found through the term lookup the sum keeps: a Pauli
    // key is both planes, a Majorana key its modes (the prefix follows).
    const bool both_planes = algebra == KeyAlgebra::pauli;
    std::vector<std::uint32_t> key_at;
    while (reader.next()) {
        const auto [x, z] = decode(reader.key());
        key_at.clear();
        const bool fits = for_each_row_position(x, both_planes ? z : std::span<const std::uint64_t>{},
                                                store.keys.bits_per_plane, [&](std::uint32_t p) { key_at.push_back(p); });
        check_invariant(fits, "a decoded key beyond the store's planes");
        // A key named twice keeps its first row and its last coefficient.
        upsert_row(store, rows, key_at, position_hash(key_at), both_planes, reader.coefficient(), OnRepeat::assign,
                   [&] { return std::pair{x, z}; });
    }
    if (index) *index = std::move(rows);
    return store;
}

}  // namespace vantor
