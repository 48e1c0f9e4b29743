// Model files: chunking by the pool's thread count, the layout of the blobs
// read back with an independent decoder, bit-identical round trips across
// pool sizes and round sizes, and saves that fail without touching the previous file.
#include "surrogate/model_file.hpp"

#include "core/storage/file_oracle.test.hpp"
#include "surrogate/evaluate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>

namespace vantor {
namespace {

using Op = TapeOp;

std::uint64_t le64(const Bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v |= std::uint64_t{b[at + j]} << (8 * j);
    return v;
}

/// The blobs of a file, section by section, as the layout describes them.
struct Layout {
    std::uint64_t n_params = 0;
    std::vector<Bytes> tape, terms;  // the decompressed contents
};

Layout parse_layout(const Bytes& file) {
    Layout out;
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{'V', 'T', 'S', 'M', 9, 0, 0, 0}));
    out.n_params = le64(file, 8);
    std::size_t at = 16;
    for (std::vector<Bytes>* section : {&out.tape, &out.terms}) {
        const std::uint64_t n = le64(file, at);
        std::size_t blob = at + 8 + 8 * n;
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::uint64_t len = le64(file, at + 8 + 8 * i);
            const Bytes member(file.begin() + blob, file.begin() + blob + len);
            // Each blob starts with the fixed gzip header.
            EXPECT_EQ(Bytes(member.begin(), member.begin() + 10), (Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 0xff}));
            section->push_back(gunzip(member));
            blob += len;
        }
        at = blob;
    }
    EXPECT_EQ(at, file.size());
    return out;
}

SurrogateModel chain_model(std::size_t ops, std::size_t terms) {
    SurrogateModel m{{}, {Op::constant(0.5)}, 2};
    for (std::size_t i = 1; i < ops; ++i)
        m.tape.push_back(i % 2 ? Op::trig(i % 4 == 1 ? SymCoeffOp::Cos : SymCoeffOp::Sin, i % 2, i - 1)
                               : Op::add(i - 1, i / 2));
    for (std::size_t t = 0; t < terms; ++t) m.terms.push_back({1.0 + static_cast<double>(t), static_cast<std::int64_t>(t % ops)});
    return m;
}

void expect_same_model(const SurrogateModel& a, const SurrogateModel& b) {
    EXPECT_EQ(a.n_params, b.n_params);
    EXPECT_EQ(a.tape, b.tape);
    ASSERT_EQ(a.terms.size(), b.terms.size());
    for (std::size_t t = 0; t < a.terms.size(); ++t) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(a.terms[t].weight), std::bit_cast<std::uint64_t>(b.terms[t].weight));
        EXPECT_EQ(a.terms[t].slot, b.terms[t].slot);
    }
}

class ModelFileTest : public TempDirTest {};

TEST(ModelFileChunks, SizesFollowTheThreadCount) {
    using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;
    struct Case { std::size_t length, threads; Chunks chunks; };
    const Case cases[] = {
        {0, 8, {}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {5, 2, {{0, 3}, {3, 5}}},
        {5, 0, {{0, 5}}},
        {7, 3, {{0, 3}, {3, 6}, {6, 7}}},
        {9, 4, {{0, 3}, {3, 6}, {6, 9}}},  // ceil(9 / 4) = 3: only three chunks
    };
    for (const Case& c : cases) EXPECT_EQ(model_file_chunks(c.length, c.threads), c.chunks) << c.length << "/" << c.threads;
}

TEST_F(ModelFileTest, BlobsPerThreadAndGlobalSlots) {
    // Pool of 8: 3 operations -> 3 blobs of one, 2 terms -> 2 blobs of one.
    WorkerPool eight(8);
    const SurrogateModel small{{{0.25, 2}, {-1.0, -1}},
                               {Op::constant(1.5), Op::scale(-2.0, 0), Op::trig(SymCoeffOp::Cos, 2, 1)}, 3};
    write_model_file(small, path("small.vtsm"), eight);
    const Layout l = parse_layout(read_bytes(path("small.vtsm")));
    EXPECT_EQ(l.n_params, 3u);
    const std::vector<Bytes> tape = {
        {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f},
        {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0},
        {1, 0, 0, 0, 0, 0, 0, 0, 3, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    };
    const std::vector<Bytes> terms = {
        {0, 0, 0, 0, 0, 0, 0xd0, 0x3f, 2, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0xf0, 0xbf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
    };
    EXPECT_EQ(l.tape, tape);
    EXPECT_EQ(l.terms, terms);

    // Pool of 2: 5 operations -> blobs of 3 and 2; the last, Add(1, 3), keeps
    // its global slots in the file and after loading.
    WorkerPool two(2);
    const SurrogateModel five{{{1.0, 4}},
                              {Op::constant(1.0), Op::constant(2.0), Op::add(0, 1), Op::trig(SymCoeffOp::Sin, 0, 2),
                               Op::add(1, 3)},
                              1};
    write_model_file(five, path("five.vtsm"), two);
    const Layout f = parse_layout(read_bytes(path("five.vtsm")));
    ASSERT_EQ(f.tape.size(), 2u);
    EXPECT_EQ(le64(f.tape[0], 0), 3u);
    EXPECT_EQ(le64(f.tape[1], 0), 2u);
    EXPECT_EQ(Bytes(f.tape[1].end() - 17, f.tape[1].end()),
              (Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}));
    expect_same_model(read_model_file(path("five.vtsm"), eight), five);

    // The empty model is the 32-byte header alone.
    write_model_file({}, path("empty.vtsm"), eight);
    Bytes empty(32, 0);
    empty[0] = 'V', empty[1] = 'T', empty[2] = 'S', empty[3] = 'M', empty[4] = 9;
    EXPECT_EQ(read_bytes(path("empty.vtsm")), empty);
    expect_same_model(read_model_file(path("empty.vtsm"), two), {});
}

TEST_F(ModelFileTest, RoundTripsAcrossPoolSizes) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    const SurrogateModel m = chain_model(1001, 777);
    std::vector<std::vector<double>> sets;
    for (int j = 0; j < 5; ++j) sets.push_back({u(rng), u(rng)});
    WorkerPool one(1), three(3), seven(7);
    const std::vector<double> before = evaluate_batch_parallel(m, sets, one);
    for (WorkerPool* writer : {&one, &three}) {
        write_model_file(m, path("m.vtsm"), *writer);
        const Bytes written = read_bytes(path("m.vtsm"));
        for (WorkerPool* reader : {&one, &seven}) {
            const SurrogateModel back = read_model_file(path("m.vtsm"), *reader);
            expect_same_model(back, m);
            const std::vector<double> after = evaluate_batch_parallel(back, sets, seven);
            for (std::size_t j = 0; j < sets.size(); ++j)
                EXPECT_EQ(std::bit_cast<std::uint64_t>(after[j]), std::bit_cast<std::uint64_t>(before[j]));
            // Saving the loaded model on the same pool gives the same bytes.
            write_model_file(back, path("again.vtsm"), *writer);
            EXPECT_EQ(read_bytes(path("again.vtsm")), written);
        }
    }
}

// A model saved in rounds of a record or a few is byte-identical to one saved
// in a single round, and read back in small rounds it is the same model.
TEST_F(ModelFileTest, RoundsLeaveTheBytesAsOneRound) {
    const SurrogateModel m = chain_model(1001, 777);
    WorkerPool two(2);
    constexpr std::size_t kOneRound = std::size_t{1} << 40;
    write_model_file(m, path("one.vtsm"), two, kOneRound);
    const Bytes once = read_bytes(path("one.vtsm"));
    for (const std::size_t round_bytes : {std::size_t{1}, std::size_t{16}, std::size_t{100}, kModelFileRoundBytes}) {
        write_model_file(m, path("rounds.vtsm"), two, round_bytes);
        EXPECT_EQ(read_bytes(path("rounds.vtsm")), once) << round_bytes;
        expect_same_model(read_model_file(path("one.vtsm"), two, round_bytes), m);
    }
}

TEST_F(ModelFileTest, FailedSavesKeepThePreviousFile) {
    WorkerPool pool(2);
    const std::string target = path("keep.vtsm");
    write_model_file(chain_model(3, 2), target, pool);
    const Bytes kept = read_bytes(target);

    // Incompressible weights, so that the file passes the size limit.
    SurrogateModel big = chain_model(10, 0);
    std::mt19937_64 rng(5);
    for (int t = 0; t < 4000; ++t) big.terms.push_back({std::bit_cast<double>(rng() >> 2), 3});
    std::string message;
    {
        FileSizeLimit limit(4096);
        message = io_error_of([&] { write_model_file(big, target, pool); });
    }
    EXPECT_EQ(message, "File too large (os error 27)");
    EXPECT_EQ(read_bytes(target), kept);
    EXPECT_EQ(entries(), 1);  // no temporary file left behind

    EXPECT_EQ(io_error_of([&] { write_model_file(big, path("nowhere/m.vtsm"), pool); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(io_error_of([&] { write_model_file(big, "/dev/full", pool); }), "No space left on device (os error 28)");
    EXPECT_EQ(io_error_of([&] { write_model_file(big, path("a") + std::string(1, '\0'), pool); }),
              "path contains a NUL byte");
    EXPECT_EQ(io_error_of([&] { (void)read_model_file(path("absent"), pool); }),
              "No such file or directory (os error 2)");
    EXPECT_EQ(entries(), 1);
}

}  // namespace
}  // namespace vantor
