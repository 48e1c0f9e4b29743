#include "surrogate/model_file.hpp"

#include "core/errors.hpp"
#include "core/storage/file_io.hpp"
#include "core/storage/gzip_stream.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <span>

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTermRecord = 16;
constexpr std::size_t kLongestOp = 17;

// Runs job(i) for every i on the pool (a single job on the calling thread).
// Once a job fails, jobs of higher index that have not started are skipped,
// so the error rethrown is always that of the lowest failing index.
template <class Job>
void run_jobs(WorkerPool& pool, std::size_t count, Job&& job) {
    if (count == 1) {
        job(std::size_t{0});
        return;
    }
    std::atomic<std::size_t> first_failed{count};
    pool.for_each_partition(count, [&](std::size_t i) {
        if (i > first_failed.load(std::memory_order_relaxed)) return;
        try {
            job(i);
        } catch (...) {
            std::size_t seen = first_failed.load(std::memory_order_relaxed);
            while (i < seen && !first_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
            }
            throw;
        }
    });
}

// ---- encoding ----

std::size_t encode_op(const TapeOp& op, std::uint8_t* out) {
    out[0] = static_cast<std::uint8_t>(op.tag);
    switch (op.tag) {
        case SymCoeffOp::Const:
            put_le64(out + 1, op.a);
            return 9;
        case SymCoeffOp::Add:
        case SymCoeffOp::Scale:
            put_le64(out + 1, op.a);
            put_le64(out + 9, op.b);
            return 17;
        case SymCoeffOp::Cos:
        case SymCoeffOp::Sin:
            put_le32(out + 1, op.param);
            put_le64(out + 5, op.a);
            return 13;
    }
    throw FatalError("tape operation with an unknown tag");
}

Bytes encode_tape_chunk(std::span<const TapeOp> ops) {
    Bytes blob;
    VectorSink out(blob);
    GzipSink gz(out);
    std::uint8_t record[kLongestOp];
    put_le64(record, ops.size());
    gz.write(record, 8);
    for (const TapeOp& op : ops) gz.write(record, encode_op(op, record));
    gz.finish();
    return blob;
}

Bytes encode_term_chunk(std::span<const ModelTerm> terms) {
    Bytes blob;
    VectorSink out(blob);
    GzipSink gz(out);
    std::uint8_t record[kTermRecord];
    for (const ModelTerm& t : terms) {
        put_le64(record, std::bit_cast<std::uint64_t>(t.weight));
        put_le64(record + 8, static_cast<std::uint64_t>(t.slot));
        gz.write(record, kTermRecord);
    }
    gz.finish();
    return blob;
}

template <class T, class Encode>
std::vector<Bytes> encode_chunks(const std::vector<T>& list, WorkerPool& pool, Encode encode) {
    const auto chunks = model_file_chunks(list.size(), pool.thread_count());
    std::vector<Bytes> blobs(chunks.size());
    run_jobs(pool, chunks.size(), [&](std::size_t i) {
        const auto [begin, end] = chunks[i];
        blobs[i] = encode(std::span<const T>(list.data() + begin, end - begin));
    });
    return blobs;
}

// count, the lengths, then the blobs.
void write_section(ByteSink& out, const std::vector<Bytes>& blobs) {
    Bytes head(8 * (blobs.size() + 1));
    put_le64(head.data(), blobs.size());
    for (std::size_t i = 0; i < blobs.size(); ++i) put_le64(head.data() + 8 * (i + 1), blobs[i].size());
    out.write(head);
    for (const Bytes& b : blobs) out.write(b);
}

// ---- decoding ----

// A blob's content with its decompression bound: reads fail with IOError once
// more than `limit` bytes came out, and a member cut short is the
// decompressor's "unexpected end of file".
class BlobContent {
public:
    BlobContent(const Bytes& blob, std::uint64_t limit, const char* section, std::size_t index)
        : in_(blob), gz_(in_), limit_(limit), section_(section), index_(index) {}

    /// Up to n bytes; fewer only at the end of the member's content.
    std::size_t read(std::uint8_t* dst, std::size_t n) {
        const std::size_t got = gz_.read(dst, n);
        count_ += got;
        if (count_ > limit_)
            throw IOError(std::string("corrupt surrogate model file: ") + section_ + " blob " +
                          std::to_string(index_) + " decompresses to more than " + std::to_string(limit_) +
                          " bytes");
        if (got < n && !gz_.ended()) throw IOError("unexpected end of file");
        return got;
    }
    /// Reads the rest of the member (discarded), so that its trailer is checked.
    void skip_rest() {
        std::uint8_t scratch[8192];
        while (read(scratch, sizeof scratch) == sizeof scratch) {
        }
    }
    std::uint64_t count() const { return count_; }

private:
    SpanSource in_;
    GzipSource gz_;
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
    const char* section_;
    std::size_t index_;
};

std::string tape_error(std::size_t blob, const std::string& what) {
    return "corrupt CompiledCoeff tape: blob " + std::to_string(blob) + " " + what;
}

CompiledCoeff decode_tape_blob(const Bytes& blob, std::uint64_t limit, std::size_t index) {
    BlobContent in(blob, limit, "tape", index);
    std::uint8_t r[kLongestOp];
    if (in.read(r, 8) != 8) throw IOError(tape_error(index, "ends before its operation count"));
    const std::uint64_t k = get_le64(r);
    CompiledCoeff ops;  // grows with the records read, never sized by k
    for (std::uint64_t i = 0; i < k; ++i) {
        const auto cut = [&] {
            return IOError(tape_error(index, "ends inside operation " + std::to_string(i) + " of " + std::to_string(k)));
        };
        if (in.read(r, 1) != 1) throw cut();
        const std::uint8_t tag = r[0];
        std::size_t fields = 0;
        switch (tag) {
            case 0: fields = 8; break;
            case 1:
            case 2: fields = 16; break;
            case 3:
            case 4: fields = 12; break;
            default: throw IOError("corrupt CompiledCoeff tape: unknown op tag " + std::to_string(tag));
        }
        if (in.read(r + 1, fields) != fields) throw cut();
        TapeOp op;
        op.tag = static_cast<SymCoeffOp>(tag);
        if (tag == 3 || tag == 4) {
            op.param = get_le32(r + 1);
            op.a = get_le64(r + 5);
        } else {
            op.a = get_le64(r + 1);
            if (fields == 16) op.b = get_le64(r + 9);
        }
        ops.push_back(op);
    }
    in.skip_rest();  // bytes after the k-th operation are ignored
    return ops;
}

std::vector<ModelTerm> decode_term_blob(const Bytes& blob, std::uint64_t limit, std::size_t index) {
    BlobContent in(blob, limit, "term", index);
    std::vector<ModelTerm> terms;
    std::uint8_t chunk[512 * kTermRecord];
    for (;;) {
        const std::size_t got = in.read(chunk, sizeof chunk);
        for (std::size_t p = 0; p + kTermRecord <= got; p += kTermRecord)
            terms.push_back({std::bit_cast<double>(get_le64(chunk + p)), static_cast<std::int64_t>(get_le64(chunk + p + 8))});
        if (got < sizeof chunk) break;
    }
    if (in.count() % kTermRecord != 0)
        throw IOError("corrupt surrogate model terms: blob " + std::to_string(index) + " holds " +
                      std::to_string(in.count()) + " bytes, not a whole number of 16-byte terms");
    return terms;
}

// The section's blobs, each read into a buffer that grows only as its bytes
// arrive: a count or length the file cannot back ends in kShortReadMessage.
std::vector<Bytes> read_section(BufferedReader& in) {
    const std::uint64_t count = in.read_u64();
    if (count > std::numeric_limits<std::uint64_t>::max() / 8) throw IOError(kShortReadMessage);
    Bytes lengths;
    in.read_growing(lengths, 8 * count);
    std::vector<Bytes> blobs(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < blobs.size(); ++i) in.read_growing(blobs[i], get_le64(lengths.data() + 8 * i));
    return blobs;
}

// Each blob's decompression bound, by its length.
std::vector<std::uint64_t> blob_limits(const std::vector<Bytes>& blobs) {
    using u128 = unsigned __int128;
    std::vector<std::uint64_t> limits;
    for (const Bytes& b : blobs) {
        const u128 limit = u128{b.size()} * kBlobExpansion;
        limits.push_back(static_cast<std::uint64_t>(std::min<u128>(limit, std::numeric_limits<std::uint64_t>::max())));
    }
    return limits;
}

template <class List, class Decode>
List decode_section(const std::vector<Bytes>& blobs, WorkerPool& pool, Decode decode) {
    const std::vector<std::uint64_t> limits = blob_limits(blobs);
    std::vector<List> parts(blobs.size());
    run_jobs(pool, blobs.size(), [&](std::size_t i) { parts[i] = decode(blobs[i], limits[i], i); });
    std::size_t total = 0;
    for (const List& p : parts) total += p.size();
    List out;
    out.reserve(total);
    for (List& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
        List().swap(p);
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> model_file_chunks(std::size_t length, std::size_t n) {
    const std::size_t threads = std::max<std::size_t>(n, 1);
    const std::size_t size = std::max<std::size_t>(length / threads + (length % threads != 0), 1);
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    for (std::size_t begin = 0; begin < length; begin += size) chunks.emplace_back(begin, std::min(begin + size, length));
    return chunks;
}

void write_model_file(const SurrogateModel& model, const std::string& path, WorkerPool& pool) {
    check_path(path);
    // Everything is compressed before the file is touched.
    const std::vector<Bytes> tape = encode_chunks(model.tape, pool, encode_tape_chunk);
    const std::vector<Bytes> terms = encode_chunks(model.terms, pool, encode_term_chunk);

    AtomicFile file(path);
    std::uint8_t head[16];
    put_le32(head, kModelFileMagic);
    put_le32(head + 4, kModelFileVersion);
    put_le64(head + 8, model.n_params);
    file.write(head, sizeof head);
    write_section(file, tape);
    write_section(file, terms);
    file.commit();
}

SurrogateModel read_model_file(const std::string& path, WorkerPool& pool) {
    InputFile file(path);
    BufferedReader in(file);
    // Both fields are read before either is checked.
    const std::uint32_t magic = in.read_u32();
    const std::uint32_t version = in.read_u32();
    if (magic != kModelFileMagic || version != kModelFileVersion) throw IOError(kModelFileFormatMessage);

    SurrogateModel model;
    model.n_params = in.read_u64();
    {
        const std::vector<Bytes> blobs = read_section(in);
        model.tape = decode_section<CompiledCoeff>(blobs, pool, decode_tape_blob);
    }
    {
        const std::vector<Bytes> blobs = read_section(in);
        model.terms = decode_section<std::vector<ModelTerm>>(blobs, pool, decode_term_blob);
    }
    if (auto defect = find_model_defect(model)) throw IOError(*defect);
    return model;
}

}  // namespace vantor
