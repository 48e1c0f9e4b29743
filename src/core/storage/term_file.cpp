#include "core/storage/term_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/algebra/bitset.hpp"
#include "core/errors.hpp"

namespace vantor {

namespace {

constexpr std::size_t kRawInputBuffer = 32 * 1024;  // compressed bytes read per call
constexpr std::size_t kStreamBuffer = 8 * 1024;     // decompressed / uncompressed staging
constexpr std::size_t kKeyChunk = 64 * 1024;        // a key buffer grows by this much per read
constexpr std::uint64_t kMaxReservedTerms = 1 << 16;  // reservations made on a header's word

[[noreturn]] void throw_os_error(int err) { throw IOError(os_error_text(err)); }

// A path reaches the system as a C string: an embedded NUL would silently
// name a different, shorter path.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw IOError("path contains a NUL byte");
}

[[noreturn]] void throw_zlib_error(const z_stream& zs, int code) {
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    throw IOError(zs.msg != nullptr ? zs.msg : zError(code));
}

void write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            throw_os_error(errno);
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int j = 0; j < 8; ++j) out[j] = static_cast<std::uint8_t>(v >> (8 * j));
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v |= static_cast<std::uint64_t>(in[j]) << (8 * j);
    return v;
}

std::uint64_t bytes_for_bits(std::uint64_t n) { return n / 8 + (n % 8 != 0 ? 1 : 0); }

// Little-endian bytes into words (a short last chunk fills the low bytes).
void bytes_to_words(std::span<const std::uint8_t> bytes, std::span<std::uint64_t> words) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
        words[i / 8] |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i % 8));
}

// ---------------------------------------------------------------------------
// Output: a temporary file beside the target, renamed over it on commit.
// A target that exists and is neither a regular file nor a directory (a
// device such as /dev/null, a FIFO) is written in place: renaming over it
// would replace the node itself.

class TempFile {
public:
    explicit TempFile(const std::string& path) : target_(path) {
        check_path(path);
        // Replace what a symbolic link points to, not the link itself.
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (char* real = ::realpath(path.c_str(), nullptr)) {
                target_ = real;
                std::free(real);
            }
        }
        if (::stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            do fd_ = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            while (fd_ < 0 && errno == EINTR);
            if (fd_ < 0) throw_os_error(errno);
            return;
        }
        const std::size_t slash = target_.rfind('/');
        const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
        if (base.size() > 200) base.resize(200);  // keep the temporary name within NAME_MAX
        static std::atomic<std::uint64_t> counter{0};
        for (int attempt = 0;; ++attempt) {
            tmp_ = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                   std::to_string(counter.fetch_add(1));
            fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) break;
            const int err = errno;
            if ((err == EEXIST || err == EINTR) && attempt < 100) continue;
            tmp_.clear();
            throw_os_error(err);
        }
        // A replaced file keeps its permission bits.
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            (void)::fchmod(fd_, st.st_mode & 07777);
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    int fd() const { return fd_; }

    void commit() {
        if (!tmp_.empty() && ::fsync(fd_) != 0) throw_os_error(errno);
        const int rc = ::close(fd_);
        fd_ = -1;
        if (rc != 0) throw_os_error(errno);
        if (!tmp_.empty() && ::rename(tmp_.c_str(), target_.c_str()) != 0) throw_os_error(errno);
        committed_ = true;
    }

private:
    std::string target_;
    std::string tmp_;
    int fd_ = -1;
    bool committed_ = false;
};

// A gzip member written through deflate into a file descriptor.
class GzipSink {
public:
    explicit GzipSink(int fd) : fd_(fd), in_(kStreamBuffer), out_(kStreamBuffer) {
        std::memset(&zs_, 0, sizeof zs_);
        const int rc = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) throw_zlib_error(zs_, rc);
        live_ = true;
        std::memset(&header_, 0, sizeof header_);
        header_.time = 0;
        header_.os = 255;
        const int hrc = deflateSetHeader(&zs_, &header_);
        if (hrc != Z_OK) throw_zlib_error(zs_, hrc);
    }
    ~GzipSink() {
        if (live_) deflateEnd(&zs_);
    }
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;

    void write(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            const std::size_t take = std::min(n, in_.size() - in_len_);
            std::memcpy(in_.data() + in_len_, data, take);
            in_len_ += take;
            data += take;
            n -= take;
            if (in_len_ == in_.size()) deflate_staged(Z_NO_FLUSH);
        }
    }
    void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }

    /// Compresses what is staged, writes the trailer and everything still buffered.
    void finish() { deflate_staged(Z_FINISH); }

private:
    void deflate_staged(int flush) {
        zs_.next_in = in_.data();
        zs_.avail_in = static_cast<uInt>(in_len_);
        for (;;) {
            zs_.next_out = out_.data();
            zs_.avail_out = static_cast<uInt>(out_.size());
            const int rc = deflate(&zs_, flush);
            if (rc == Z_STREAM_ERROR) throw_zlib_error(zs_, rc);
            write_all(fd_, out_.data(), out_.size() - zs_.avail_out);
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) break;
            } else if (zs_.avail_out != 0) {
                break;  // deflate stopped with room left: the input is consumed
            }
        }
        in_len_ = 0;
    }

    int fd_;
    z_stream zs_;
    gz_header header_;
    bool live_ = false;
    std::vector<std::uint8_t> in_;
    std::size_t in_len_ = 0;
    std::vector<std::uint8_t> out_;
};

// ---------------------------------------------------------------------------
// Input: the first gzip member of a file, decompressed on demand.

class GzipSource {
public:
    explicit GzipSource(const std::string& path) : raw_(kRawInputBuffer), out_(kStreamBuffer) {
        check_path(path);
        for (;;) {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ >= 0) break;
            if (errno != EINTR) throw_os_error(errno);
        }
        std::memset(&zs_, 0, sizeof zs_);
        const int rc = inflateInit2(&zs_, 15 + 16);  // gzip only
        if (rc != Z_OK) {
            ::close(fd_);
            throw_zlib_error(zs_, rc);
        }
    }
    ~GzipSource() {
        inflateEnd(&zs_);
        ::close(fd_);
    }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    /// Fills dst exactly; throws IOError "failed to fill whole buffer" when the
    /// member's content ends first.
    void read_exact(std::uint8_t* dst, std::size_t n) {
        while (n > 0) {
            if (out_pos_ == out_len_ && !refill()) throw IOError(kShortTermFileMessage);
            const std::size_t take = std::min(n, out_len_ - out_pos_);
            std::memcpy(dst, out_.data() + out_pos_, take);
            out_pos_ += take;
            dst += take;
            n -= take;
        }
    }

    /// Reads exactly n bytes into buf, growing it only as data arrives, so a
    /// header cannot make it allocate more than the stream backs.
    void read_growing(std::vector<std::uint8_t>& buf, std::uint64_t n) {
        std::size_t have = 0;
        if (buf.size() >= n) {
            buf.resize(static_cast<std::size_t>(n));
            read_exact(buf.data(), buf.size());
            return;
        }
        while (have < n) {
            const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n - have, kKeyChunk));
            if (buf.size() < have + chunk) buf.resize(have + chunk);
            read_exact(buf.data() + have, chunk);
            have += chunk;
        }
        buf.resize(have);
    }

    /// Reads through to the end of the member, so that zlib checks its CRC-32
    /// and length; content after the terms is skipped.
    void finish() {
        out_pos_ = out_len_;
        while (refill()) out_pos_ = out_len_;
        if (!ended_) throw IOError("unexpected end of file");
    }

private:
    /// Decompresses more content; false at the end of the member.
    bool refill() {
        out_pos_ = out_len_ = 0;
        if (ended_) return false;
        for (;;) {
            if (zs_.avail_in == 0 && !eof_) {
                ssize_t got;
                do got = ::read(fd_, raw_.data(), raw_.size());
                while (got < 0 && errno == EINTR);
                if (got < 0) throw_os_error(errno);
                if (got == 0) eof_ = true;
                zs_.next_in = raw_.data();
                zs_.avail_in = static_cast<uInt>(got);
            }
            zs_.next_out = out_.data();
            zs_.avail_out = static_cast<uInt>(out_.size());
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            out_len_ = out_.size() - zs_.avail_out;
            if (rc == Z_STREAM_END) {
                ended_ = true;  // the trailer matched: zlib verified CRC-32 and length
                return out_len_ > 0;
            }
            if (rc == Z_OK) {
                if (out_len_ > 0) return true;
                continue;
            }
            if (rc == Z_BUF_ERROR) {
                if (out_len_ > 0) return true;
                if (eof_ && zs_.avail_in == 0) return false;  // cut before the member's end
                continue;
            }
            if (rc == Z_NEED_DICT) throw IOError("gzip stream needs a preset dictionary");
            throw_zlib_error(zs_, rc);
        }
    }

    int fd_ = -1;
    z_stream zs_;
    std::vector<std::uint8_t> raw_;
    std::vector<std::uint8_t> out_;
    std::size_t out_pos_ = 0;
    std::size_t out_len_ = 0;
    bool eof_ = false;
    bool ended_ = false;
};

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

// Open-addressing set of store rows, keyed by their positions, used to merge
// repeated keys while a file is read.  A key is looked up from its two planes,
// walking the positions SparseKeys::push would store, so no copy of a row is
// made (one Majorana key can hold a prefix of 2^30 positions).
class RowSet {
public:
    explicit RowSet(std::uint64_t expected) {
        std::size_t n = 16;
        while (n < 2 * std::min<std::uint64_t>(expected, kMaxReservedTerms)) n *= 2;
        slots_.assign(n, 0);
    }
    /// The row holding the positions of these planes, or none; on none, `row` is entered.
    std::optional<std::uint64_t> find_or_insert(const SparseKeys& keys, std::span<const std::uint64_t> x,
                                                std::span<const std::uint64_t> z, std::uint64_t row) {
        std::uint64_t count = 0;
        for (const std::uint64_t w : x) count += static_cast<std::uint64_t>(std::popcount(w));
        for (const std::uint64_t w : z) count += static_cast<std::uint64_t>(std::popcount(w));
        Hash hash(count);
        for_each_position(x, z, keys.bits_per_plane, [&hash](std::uint32_t p) { hash.add(p); });
        const std::uint64_t h = hash.value();
        std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t s = slots_[i];
            if (s == 0) break;
            const auto other = keys.row(static_cast<std::size_t>(s - 1));
            if (other.size() != count) continue;
            std::size_t j = 0;
            bool same = true;
            for_each_position(x, z, keys.bits_per_plane, [&](std::uint32_t p) { same = same && other[j++] == p; });
            if (same) return s - 1;
        }
        if (2 * (used_ + 1) > slots_.size()) grow(keys);
        mask = slots_.size() - 1;
        std::size_t i = h & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = row + 1;
        ++used_;
        return std::nullopt;
    }

private:
    class Hash {
    public:
        explicit Hash(std::uint64_t count) : h_(0x9e3779b97f4a7c15ULL ^ count) {}
        void add(std::uint32_t p) { h_ = (h_ ^ p) * 0x100000001b3ULL + 0x632be59bd9b4e019ULL; }
        std::uint64_t value() const {
            std::uint64_t h = h_ ^ (h_ >> 31);
            h *= 0xbf58476d1ce4e5b9ULL;
            return h ^ (h >> 29);
        }

    private:
        std::uint64_t h_;
    };
    static std::uint64_t hash(std::span<const std::uint32_t> pos) {
        Hash h(pos.size());
        for (const std::uint32_t p : pos) h.add(p);
        return h.value();
    }
    // f(position) for each set bit of the planes, as SparseKeys::push stores
    // them: x bits first, then z bits shifted by bits_per_plane.
    template <class F>
    static void for_each_position(std::span<const std::uint64_t> x, std::span<const std::uint64_t> z,
                                  std::uint64_t bits_per_plane, F&& f) {
        auto plane = [&f](std::span<const std::uint64_t> words, std::uint64_t base) {
            for (std::size_t j = 0; j < words.size(); ++j)
                for (std::uint64_t w = words[j]; w != 0; w &= w - 1)
                    f(static_cast<std::uint32_t>(base + 64 * j + static_cast<std::uint64_t>(std::countr_zero(w))));
        };
        plane(x, 0);
        plane(z, bits_per_plane);
    }
    void grow(const SparseKeys& keys) {
        std::vector<std::uint64_t> old(2 * slots_.size(), 0);
        old.swap(slots_);
        const std::size_t mask = slots_.size() - 1;
        for (const std::uint64_t s : old) {
            if (s == 0) continue;
            std::size_t i = hash(keys.row(static_cast<std::size_t>(s - 1))) & mask;
            while (slots_[i] != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }
    std::vector<std::uint64_t> slots_;
    std::uint64_t used_ = 0;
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

    TempFile file(path);
    GzipSink sink(file.fd());
    std::uint8_t header[24];
    put_u64(header, count);
    put_u64(header + 8, key_bytes);
    put_u64(header + 16, n);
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
        put_u64(coeff, bits);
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
    GzipSource source;
    TermFileHeader header;
    std::uint64_t remaining = 0;
    std::vector<std::uint8_t> key;
    double coefficient = 0.0;
    bool finished = false;

    Impl(const std::string& path, KeyAlgebra algebra) : source(path) {
        std::uint8_t raw[24];
        source.read_exact(raw, sizeof raw);
        header.count = get_u64(raw);
        header.key_bytes = get_u64(raw + 8);
        header.n_units = get_u64(raw + 16);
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
    const std::uint64_t bits = get_u64(raw);
    std::memcpy(&m.coefficient, &bits, 8);
    --m.remaining;
    return true;
}

TermStore<double> read_term_file(const std::string& path, KeyAlgebra algebra, ModeParityPrefix parity_prefix) {
    check_invariant(algebra == KeyAlgebra::pauli || parity_prefix != nullptr,
                    "Majorana keys read without a parity prefix");
    TermFileReader reader(path, algebra);
    const TermFileHeader h = reader.header();
    TermStore<double> store = h.count > 0 ? TermStore<double>::laid_out(h.n_units) : TermStore<double>{};
    const std::size_t w = static_cast<std::size_t>(store.words_per_plane);
    const std::uint64_t l = bytes_for_bits(h.n_units);
    const std::uint64_t plane_bytes = 8 * static_cast<std::uint64_t>(w);

    store.coefficients.reserve(static_cast<std::size_t>(std::min(h.count, kMaxReservedTerms)));
    RowSet rows(h.count);
    // Plane buffers are sized from key data already read, never from the
    // header alone: a Pauli key holds at least the 2 ceil(n/8) bytes that its
    // two planes take; a Majorana key's modes take only the words it carries.
    std::vector<std::uint64_t> planes;
    Bitset prefix;
    while (reader.next()) {
        const auto key = reader.key();
        std::span<const std::uint64_t> x, z;
        if (algebra == KeyAlgebra::pauli) {
            planes.assign(2 * w, 0);
            std::span<std::uint64_t> xw(planes.data(), w), zw(planes.data() + w, w);
            // Bytes past the two masks are ignored.
            bytes_to_words(key.subspan(0, static_cast<std::size_t>(l)), xw);
            bytes_to_words(key.subspan(static_cast<std::size_t>(l), static_cast<std::size_t>(l)), zw);
            x = xw;
            z = zw;
        } else {
            if (key.size() > plane_bytes &&
                std::any_of(key.begin() + static_cast<std::ptrdiff_t>(plane_bytes), key.end(),
                            [](std::uint8_t b) { return b != 0; })) {
                throw IOError("term file key sets mode bits beyond the " + std::to_string(64 * w) +
                              " modes of a sum on " + std::to_string(h.n_units) + " modes");
            }
            const std::size_t mode_bytes = std::min<std::size_t>(key.size(), plane_bytes);
            planes.assign((mode_bytes + 7) / 8, 0);
            bytes_to_words(key.subspan(0, mode_bytes), planes);
            prefix = parity_prefix(Bitset::from_words(planes), h.n_units);
            check_invariant(prefix.size() <= w, "parity prefix wider than the store");
            x = planes;
            z = prefix.words();
        }
        if (auto row = rows.find_or_insert(store.keys, x, z, store.size())) {
            store.coefficients[static_cast<std::size_t>(*row)] = reader.coefficient();  // last one wins
        } else {
            store.push_term(x, z, reader.coefficient());
        }
    }
    return store;
}

}  // namespace vantor
