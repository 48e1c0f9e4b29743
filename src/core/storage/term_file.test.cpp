#include "core/storage/term_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/algebra/bitset.hpp"
#include "core/errors.hpp"
#include "core/storage/file_oracle.test.hpp"
#include "core/storage/large_buffer.test.hpp"

namespace vantor {
namespace {

using Words = std::vector<std::uint64_t>;

class TermFileTest : public TempDirTest {};

void put_u64(Bytes& b, std::uint64_t v) {
    for (int j = 0; j < 8; ++j) b.push_back(static_cast<std::uint8_t>(v >> (8 * j)));
}
void put_f64(Bytes& b, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    put_u64(b, bits);
}
Bytes content(std::uint64_t count, std::uint64_t key_bytes, std::uint64_t n) {
    Bytes b;
    put_u64(b, count);
    put_u64(b, key_bytes);
    put_u64(b, n);
    return b;
}

// Reference parity prefix of a mode mask on n modes, site by site: bit k
// (k < n / 2) is the parity of the sites 0 ... k holding exactly one mode.
// Past the stored words the parity no longer changes, so an even one ends it.
Bitset reference_parity_prefix(const Bitset& modes, std::uint64_t n) {
    Bitset prefix;
    bool odd = false;
    for (std::uint64_t k = 0; k < n / 2 && (odd || 2 * k < 64 * modes.size()); ++k) {
        odd ^= modes.test(2 * k) != modes.test(2 * k + 1);
        if (odd) prefix.set(k);
    }
    return prefix;
}

// The reader under test, with the reference prefix as its Majorana hook.
TermStore<double> read_term_file(const std::string& path, KeyAlgebra algebra) {
    return vantor::read_term_file(path, algebra, reference_parity_prefix);
}

// A Majorana store row: the modes and their recomputed parity prefix.
void push_majorana(TermStore<double>& s, const Words& modes, double c) {
    Words x(s.words_per_plane, 0), z(s.words_per_plane, 0);
    std::copy(modes.begin(), modes.end(), x.begin());
    const Bitset p = reference_parity_prefix(Bitset::from_words(modes), s.n_units);
    std::copy(p.words().begin(), p.words().end(), z.begin());
    s.push_term(x, z, c);
}

// An empty blob's source has no data pointer at all; reading it copies nothing.
TEST(SpanSourceTest, EmptySpanReadsNothing) {
    SpanSource empty{std::span<const std::uint8_t>{}};
    std::uint8_t buf[4] = {7, 7, 7, 7};
    EXPECT_EQ(empty.read_some(buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 7);
}

TEST_F(TermFileTest, TinyPauliFileBytes) {
    auto s = TermStore<double>::laid_out(3);
    s.push_term(Words{1}, Words{4}, 0.5);  // X on qubit 0, Z on qubit 2
    write_term_file(path("a.gz"), s, KeyAlgebra::pauli);
    const Bytes file = read_bytes(path("a.gz"));
    const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
    ASSERT_GE(file.size(), header.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 10), header);
    Bytes expect = content(1, 2, 3);
    expect.insert(expect.end(), {0x01, 0x04, 0, 0, 0, 0, 0, 0, 0xe0, 0x3f});
    EXPECT_EQ(gunzip(file), expect);

    // The same sum saved again gives the same bytes.
    write_term_file(path("b.gz"), DtypedStore{s.clone()}, KeyAlgebra::pauli);
    EXPECT_EQ(read_bytes(path("b.gz")), file);
}

TEST_F(TermFileTest, EmptySum) {
    const auto s = TermStore<float>::laid_out(100);
    write_term_file(path("e.gz"), s, KeyAlgebra::majorana);
    EXPECT_EQ(gunzip(read_bytes(path("e.gz"))), Bytes(24, 0));
    const TermStore<double> back = read_term_file(path("e.gz"), KeyAlgebra::majorana);
    EXPECT_EQ(back.size(), 0u);
    EXPECT_EQ(back.n_units, 0u);
    EXPECT_EQ(back.words_per_plane, 1u);
}

TEST_F(TermFileTest, RoundTripsAtSeveralWidths) {
    std::mt19937_64 rng(7);
    for (const KeyAlgebra algebra : {KeyAlgebra::pauli, KeyAlgebra::majorana}) {
        for (const std::uint64_t n : {1u, 3u, 10u, 64u, 65u, 200u, 1000u, 2048u, 4096u}) {
            auto s = TermStore<float>::laid_out(n);
            const std::size_t w = s.words_per_plane;
            for (int t = 0; t < 20; ++t) {
                Words x(w, 0), z(w, 0);
                for (int b = 0; b < 6; ++b) x[rng() % w] |= 1ULL << (rng() % 64);
                for (std::size_t i = 0; i < w; ++i) {  // keep keys within n units
                    const std::uint64_t lo = 64 * i;
                    if (lo >= n) x[i] = 0;
                    else if (n - lo < 64) x[i] &= (1ULL << (n - lo)) - 1;
                }
                if (algebra == KeyAlgebra::pauli) {
                    z = x;
                    z[0] ^= 1;
                    if (n < 64) z[0] &= (1ULL << n) - 1;
                    s.push_term(x, z, static_cast<float>(t) * 0.1f - 1.0f);
                } else {
                    bool dup = false;
                    for (std::size_t r = 0; r < s.size() && !dup; ++r) {
                        Words a(w), b(w);
                        s.keys.decode_row(r, a, b);
                        dup = a == x;
                    }
                    if (dup) continue;
                    Words p(w, 0);
                    const Bitset pp = reference_parity_prefix(Bitset::from_words(x), n);
                    std::copy(pp.words().begin(), pp.words().end(), p.begin());
                    s.push_term(x, p, static_cast<float>(t) * 0.1f - 1.0f);
                }
            }
            // Pauli keys above may repeat; keep the first of each.
            if (algebra == KeyAlgebra::pauli) {
                TermStore<float> u = TermStore<float>::laid_out(n);
                for (std::size_t r = 0; r < s.size(); ++r) {
                    const auto row = s.keys.row(r);
                    bool seen = false;
                    for (std::size_t q = 0; q < u.size() && !seen; ++q) {
                        const auto o = u.keys.row(q);
                        seen = std::equal(o.begin(), o.end(), row.begin(), row.end());
                    }
                    if (!seen) u.keys.push_positions(row), u.coefficients.push_back(s.coefficients[r]);
                }
                s = std::move(u);
            }
            write_term_file(path("r.gz"), s, algebra);
            const TermStore<double> back = read_term_file(path("r.gz"), algebra);
            EXPECT_EQ(back.n_units, n);
            EXPECT_EQ(back.words_per_plane, s.words_per_plane);
            EXPECT_EQ(back.keys.offsets, s.keys.offsets) << n;
            EXPECT_EQ(back.keys.positions, s.keys.positions) << n;
            ASSERT_EQ(back.coefficients.size(), s.coefficients.size());
            for (std::size_t i = 0; i < s.size(); ++i)
                EXPECT_EQ(back.coefficients[i], static_cast<double>(s.coefficients[i]));
        }
    }
}

TEST_F(TermFileTest, MajoranaKeyWidthAndPrefix) {
    auto s = TermStore<double>::laid_out(10);
    push_majorana(s, {0b1000000101}, 2.0);  // modes 0, 2, 9
    write_term_file(path("m.gz"), s, KeyAlgebra::majorana);
    const Bytes c = gunzip(read_bytes(path("m.gz")));
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 24), content(1, 2, 10));
    EXPECT_EQ(c[24], 0x05);
    EXPECT_EQ(c[25], 0x02);
    const TermStore<double> back = read_term_file(path("m.gz"), KeyAlgebra::majorana);
    EXPECT_EQ(back.keys.positions, s.keys.positions);  // prefix recomputed on reading
}

TEST_F(TermFileTest, RepeatedKeysAndTrailingData) {
    Bytes c = content(3, 2, 3);
    for (const auto& [key, v] : std::vector<std::pair<std::uint8_t, double>>{{1, 1.0}, {2, 2.0}, {1, 3.0}}) {
        c.push_back(key);
        c.push_back(0);
        put_f64(c, v);
    }
    c.insert(c.end(), {9, 9, 9, 9});  // after the announced terms: ignored
    write_bytes(path("d.gz"), gzip(c));
    const TermStore<double> s = read_term_file(path("d.gz"), KeyAlgebra::pauli);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s.keys.positions, (std::vector<std::uint32_t>{0, 1}));  // first-occurrence order
    EXPECT_EQ(s.coefficients, (std::vector<double>{3.0, 2.0}));      // last occurrence wins

    // Longer Pauli keys are accepted, their extra bytes ignored.
    Bytes l = content(1, 5, 3);
    l.insert(l.end(), {0x02, 0x01, 0xaa, 0xbb, 0xcc});
    put_f64(l, 0.25);
    write_bytes(path("l.gz"), gzip(l));
    EXPECT_EQ(read_term_file(path("l.gz"), KeyAlgebra::pauli).keys.positions,
              (std::vector<std::uint32_t>{1, 64}));
}

TEST_F(TermFileTest, DamagedFiles) {
    Bytes good = content(2, 2, 3);
    good.insert(good.end(), {1, 0});
    put_f64(good, 1.0);
    good.insert(good.end(), {0, 1});
    put_f64(good, 2.0);
    const Bytes gz = gzip(good);
    const std::size_t n = gz.size();

    struct Case { const char* name; Bytes file; const char* message; };
    auto patched = [&](std::size_t at, std::uint8_t x) { Bytes b = gz; b[at] ^= x; return b; };
    Bytes truncated_terms = content(3, 2, 3);  // announces more terms than present
    truncated_terms.insert(truncated_terms.end(), good.begin() + 24, good.end());
    const Case cases[] = {
        {"empty file", {}, "failed to fill whole buffer"},
        {"short header", gzip(Bytes(good.begin(), good.begin() + 20)), "failed to fill whole buffer"},
        {"missing terms", gzip(truncated_terms), "failed to fill whole buffer"},
        {"cut inside the data", Bytes(gz.begin(), gz.begin() + 20), "failed to fill whole buffer"},
        {"cut inside the trailer", Bytes(gz.begin(), gz.end() - 3), "unexpected end of file"},
        {"bad crc", patched(n - 8, 0x01), "incorrect data check"},
        {"bad length", patched(n - 4, 0x01), "incorrect length check"},
        {"not gzip", Bytes(40, 'a'), "incorrect header check"},
    };
    for (const auto& c : cases) {
        write_bytes(path("bad.gz"), c.file);
        EXPECT_EQ(io_error_of([&] { read_term_file(path("bad.gz"), KeyAlgebra::pauli); }), c.message) << c.name;
    }
    EXPECT_EQ(io_error_of([&] { read_term_file(path("missing.gz"), KeyAlgebra::pauli); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_of([&] { read_term_file(dir_.string(), KeyAlgebra::pauli); }),
              "Is a directory (os error 21)");
    // A NUL inside the path never names the shorter path before it.
    write_bytes(path("nul"), gz);
    EXPECT_EQ(io_error_of([&] { read_term_file(path("nul") + std::string(1, '\0') + "x", KeyAlgebra::pauli); }),
              "path contains a NUL byte");
}

TEST_F(TermFileTest, InconsistentHeaders) {
    Bytes huge_key = content(1, 1ULL << 40, 3);  // longer than any key on 3 qubits
    huge_key.insert(huge_key.end(), 100, 0);
    Bytes unbacked_key = content(1, 16, 3);  // key size the data cannot back
    unbacked_key.insert(unbacked_key.end(), 10, 0);
    Bytes majorana_wide = content(1, 16, 10);  // a mode bit past the 64 of the width
    majorana_wide.insert(majorana_wide.end(), {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    put_f64(majorana_wide, 1.0);

    struct Case { const char* name; Bytes content; KeyAlgebra algebra; const char* message; };
    const Case cases[] = {
        {"pauli key too short", content(1, 1, 9), KeyAlgebra::pauli,
         "term file keys of 1 bytes are too short for 9 qubits"},
        {"unit count beyond the layout limit", content(1, 1, (1ULL << 31) + 1), KeyAlgebra::majorana,
         "term file header names 2147483649 units, more than the 2147483648 a term sum can hold"},
        {"record size overflows", content(1ULL << 62, 8, 3), KeyAlgebra::pauli,
         "term file header announces more data than a file can hold"},
        {"key size near 2^64", content(1, ~0ULL, 3), KeyAlgebra::pauli,
         "term file header announces more data than a file can hold"},
        {"count without data", content(~0ULL >> 8, 2, 3), KeyAlgebra::pauli, "failed to fill whole buffer"},
        {"key bytes without data", unbacked_key, KeyAlgebra::pauli, "failed to fill whole buffer"},
        {"key longer than the width", huge_key, KeyAlgebra::pauli,
         "term file keys of 1099511627776 bytes are too long for 3 qubits (at most 16)"},
        {"majorana key longer than the width", content(1, 17, 10), KeyAlgebra::majorana,
         "term file keys of 17 bytes are too long for 10 modes (at most 16)"},
        {"majorana modes beyond the width", majorana_wide, KeyAlgebra::majorana,
         "term file key sets mode bits beyond the 64 modes of a sum on 10 modes"},
    };
    for (const auto& c : cases) {
        write_bytes(path("h.gz"), gzip(c.content));
        EXPECT_EQ(io_error_of([&] { read_term_file(path("h.gz"), c.algebra); }), c.message) << c.name;
    }
    // A short Majorana key is accepted: the missing high bytes are zero.
    Bytes short_key = content(1, 1, 20);
    short_key.push_back(0x03);
    put_f64(short_key, 1.0);
    write_bytes(path("s.gz"), gzip(short_key));
    EXPECT_EQ(read_term_file(path("s.gz"), KeyAlgebra::majorana).keys.positions,
              (std::vector<std::uint32_t>{0, 1}));  // modes 0, 1; prefix empty
}

// Caps the process's address space at its current size plus `extra` bytes
// for the lifetime of the object, so that a large allocation fails.
class AddressSpaceCap {
public:
    explicit AddressSpaceCap(std::uint64_t extra) {
        ::getrlimit(RLIMIT_AS, &old_);
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        const std::uint64_t cap = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + extra;
        rlimit lim = old_;
        if (old_.rlim_max == RLIM_INFINITY || cap <= old_.rlim_max) lim.rlim_cur = cap;
        active_ = pages > 0 && ::setrlimit(RLIMIT_AS, &lim) == 0;
    }
    ~AddressSpaceCap() { ::setrlimit(RLIMIT_AS, &old_); }
    bool active() const { return active_; }

private:
    rlimit old_{};
    bool active_ = false;
};

TEST_F(TermFileTest, HeaderDoesNotSizeThePlaneBuffers) {
    // Widest unit count a store takes: planes of 2^25 words (256 MiB) each.
    const std::uint64_t n = 1ULL << 31;
    Bytes pauli = content(1, 2 * (n / 8), n);  // announces a key the data does not hold
    put_u64(pauli, 0);
    Bytes majorana = content(1, 0, n);  // the identity on 2^31 modes: an empty key
    put_f64(majorana, 0.5);
    write_bytes(path("p.gz"), gzip(pauli));
    write_bytes(path("m.gz"), gzip(majorana));

    const AddressSpaceCap cap(320ULL << 20);
    if (!cap.active()) GTEST_SKIP() << "cannot limit the address space";
    EXPECT_EQ(io_error_of([&] { read_term_file(path("p.gz"), KeyAlgebra::pauli); }),
              "failed to fill whole buffer");
    const TermStore<double> s = read_term_file(path("m.gz"), KeyAlgebra::majorana);
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(s.n_units, n);
    EXPECT_TRUE(s.keys.positions.empty());
    EXPECT_EQ(s.coefficients, (std::vector<double>{0.5}));
}

TEST_F(TermFileTest, StreamingReader) {
    Bytes c = content(2, 2, 3);
    c.insert(c.end(), {1, 0});
    put_f64(c, 1.5);
    c.insert(c.end(), {4, 2});
    put_f64(c, -2.0);
    write_bytes(path("s.gz"), gzip(c));
    TermFileReader r(path("s.gz"), KeyAlgebra::pauli);
    EXPECT_EQ(r.header().count, 2u);
    EXPECT_EQ(r.header().n_units, 3u);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(Bytes(r.key().begin(), r.key().end()), (Bytes{1, 0}));
    EXPECT_EQ(r.coefficient(), 1.5);
    ASSERT_TRUE(r.next());
    EXPECT_EQ(Bytes(r.key().begin(), r.key().end()), (Bytes{4, 2}));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_FALSE(r.next());
    EXPECT_FALSE(r.next());

    // A failed read leaves the count of remaining terms as it was.
    Bytes more = c;
    more[0] = 3;  // announces a third term that is not there
    write_bytes(path("cut.gz"), gzip(more));
    TermFileReader rc(path("cut.gz"), KeyAlgebra::pauli);
    EXPECT_TRUE(rc.next());
    EXPECT_TRUE(rc.next());
    EXPECT_EQ(io_error_of([&] { rc.next(); }), "failed to fill whole buffer");
    EXPECT_EQ(rc.remaining(), 1u);
    Bytes cut = gzip(c);
    cut[cut.size() - 6] ^= 0x40;
    write_bytes(path("crc.gz"), cut);
    // The trailer's CRC is checked whenever the decompressor reaches it: here
    // at the first read, since the whole member arrives at once.
    EXPECT_EQ(io_error_of([&] {
                  TermFileReader rb(path("crc.gz"), KeyAlgebra::pauli);
                  while (rb.next()) {
                  }
              }),
              "incorrect data check");
}

TEST_F(TermFileTest, FailedWriteKeepsThePreviousFile) {
    auto s = TermStore<double>::laid_out(3);
    s.push_term(Words{1}, Words{0}, 1.0);
    const std::string target = path("keep.gz");
    write_term_file(target, s, KeyAlgebra::pauli);
    const Bytes before = read_bytes(target);
    ::chmod(target.c_str(), 0640);

    // Replacing a file keeps its permission bits; no temporary file is left.
    s.coefficients[0] = 2.0;
    write_term_file(target, s, KeyAlgebra::pauli);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_NE(read_bytes(target), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    fs::create_directories(dir_ / "sub");
    write_bytes(path("sub/inner"), {1, 2, 3});
    EXPECT_EQ(io_error_of([&] { write_term_file(path("sub"), s, KeyAlgebra::pauli); }),
              "Is a directory (os error 21)");
    EXPECT_EQ(read_bytes(path("sub/inner")), (Bytes{1, 2, 3}));
    EXPECT_EQ(io_error_of([&] { write_term_file(path("nowhere/x.gz"), s, KeyAlgebra::pauli); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_of([&] { write_term_file(path("x") + std::string(1, '\0') + "y", s, KeyAlgebra::pauli); }),
              "path contains a NUL byte");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // keep.gz, sub

    // A write that fails part-way (here: the file size limit) leaves the
    // previous file as it was and no temporary file behind.
    {
        std::mt19937_64 rng(3);
        // Enough incompressible coefficients to pass the limit below.
        auto wide = TermStore<double>::laid_out(64);
        for (std::uint64_t t = 0; t < 4000; ++t) wide.push_term(Words{t}, Words{0}, static_cast<double>(rng()));
        const Bytes kept = read_bytes(target);
        std::string message;
        {
            FileSizeLimit limit(4096);
            message = io_error_of([&] { write_term_file(target, wide, KeyAlgebra::pauli); });
        }
        EXPECT_EQ(message, "File too large (os error 27)");
        EXPECT_EQ(read_bytes(target), kept);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
    }

    // A target that is not a regular file (here a FIFO) is written in place,
    // not replaced by a regular file.
    {
        const std::string fifo = path("pipe");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        write_term_file(fifo, s, KeyAlgebra::pauli);
        Bytes got(1 << 16);
        const ssize_t n = ::read(reader, got.data(), got.size());
        ::close(reader);
        ASSERT_GT(n, 0);
        got.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(got, read_bytes(target));  // the same sum as keep.gz
        EXPECT_TRUE(fs::is_fifo(fifo));
        fs::remove(fifo);
    }

    // A symbolic link is followed: the file it names is replaced.
    fs::create_symlink(target, dir_ / "link.gz");
    write_term_file(path("link.gz"), TermStore<double>::laid_out(0), KeyAlgebra::pauli);
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.gz"));
    EXPECT_EQ(gunzip(read_bytes(target)), Bytes(24, 0));
}

}  // namespace
}  // namespace vantor
