#include "surrogate/model_file.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pool/pool_rounds.hpp"
#include "core/storage/file_io.hpp"
#include "core/storage/gzip_stream.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <memory>
#include <span>
#include <type_traits>

namespace vantor {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTermRecord = 16;
constexpr std::size_t kLongestOp = 17;

// Records per round of `round_bytes` content bytes: a term record is 16
// bytes, a tape operation 9 to 17.
std::size_t round_records(std::size_t round_bytes) { return std::max<std::size_t>(round_bytes / kTermRecord, 1); }

// Steps every job (an encoder or decoder of one blob) to its end in rounds,
// then takes their results in order, freeing each job as it goes.
template <class Job>
auto run_steps(WorkerPool& pool, std::vector<std::unique_ptr<Job>>& jobs) {
    run_in_rounds(pool, jobs.size(), [&](std::size_t i) { return jobs[i]->step(); });
    std::vector<decltype(jobs[0]->take())> out;
    out.reserve(jobs.size());
    for (auto& job : jobs) {
        out.push_back(job->take());
        job.reset();
    }
    return out;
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

void write_record(GzipSink& gz, const TapeOp& op) {
    std::uint8_t record[kLongestOp];
    gz.write(record, encode_op(op, record));
}

void write_record(GzipSink& gz, const ModelTerm& t) {
    std::uint8_t record[kTermRecord];
    put_le64(record, std::bit_cast<std::uint64_t>(t.weight));
    put_le64(record + 8, static_cast<std::uint64_t>(t.slot));
    gz.write(record, kTermRecord);
}

// One blob being compressed: a tape chunk is its operation count, then its
// operations; a term chunk its records.  Each step writes about a round's bytes
// of content, record by record as a single pass would, so the member's bytes
// do not depend on the rounds.
template <class T>
class ChunkEncoder {
public:
    ChunkEncoder(std::span<const T> items, std::size_t round_bytes)
        : items_(items), records_(round_records(round_bytes)), out_(blob_), gz_(out_) {
        if constexpr (std::is_same_v<T, TapeOp>) {
            std::uint8_t count[8];
            put_le64(count, items.size());
            gz_.write(count, 8);
        }
    }
    /// Compresses the next records; true once the member is finished.
    bool step() {
        const std::size_t end = std::min(items_.size(), next_ + records_);
        for (; next_ < end; ++next_) write_record(gz_, items_[next_]);
        if (next_ < items_.size()) return false;
        gz_.finish();
        return true;
    }
    Bytes take() { return std::move(blob_); }

private:
    std::span<const T> items_;
    const std::size_t records_;
    std::size_t next_ = 0;
    Bytes blob_;
    VectorSink out_;
    GzipSink gz_;
};

template <class T>
std::vector<Bytes> encode_chunks(const std::vector<T>& list, WorkerPool& pool, std::size_t round_bytes) {
    const auto chunks = model_file_chunks(list.size(), pool.thread_count());
    std::vector<std::unique_ptr<ChunkEncoder<T>>> encoders;
    for (const auto& [begin, end] : chunks)
        encoders.push_back(
            std::make_unique<ChunkEncoder<T>>(std::span<const T>(list.data() + begin, end - begin), round_bytes));
    return run_steps(pool, encoders);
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
    BlobContent(const Bytes& blob, std::uint64_t limit, const char* section, std::size_t index, std::size_t round_bytes)
        : in_(blob), gz_(in_), limit_(limit), section_(section), index_(index), round_bytes_(round_bytes) {}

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
    /// Reads on through the rest of the member (discarded), about a round's
    /// bytes at a time, so that its trailer is checked; true once at its end.
    bool skip_some() {
        std::uint8_t scratch[8192];
        for (std::size_t n = 0; n < round_bytes_; n += sizeof scratch)
            if (read(scratch, sizeof scratch) < sizeof scratch) return true;
        return false;
    }
    std::uint64_t count() const { return count_; }
    std::size_t round_bytes() const { return round_bytes_; }

private:
    SpanSource in_;
    GzipSource gz_;
    std::uint64_t limit_;
    std::uint64_t count_ = 0;
    const char* section_;
    std::size_t index_;
    std::size_t round_bytes_;
};

std::string tape_error(std::size_t blob, const std::string& what) {
    return "corrupt CompiledCoeff tape: blob " + std::to_string(blob) + " " + what;
}

// One tape blob being decoded, about a round's bytes of content per step.
class TapeDecoder {
public:
    TapeDecoder(const Bytes& blob, std::uint64_t limit, std::size_t index, std::size_t round_bytes)
        : in_(blob, limit, "tape", index, round_bytes), index_(index) {}

    /// Decodes the next operations; true once the member was read to its end.
    bool step() {
        if (!counted_) {
            std::uint8_t r[8];
            if (in_.read(r, 8) != 8) throw IOError(tape_error(index_, "ends before its operation count"));
            k_ = get_le64(r);
            counted_ = true;
        }
        // The bytes after the k-th operation are ignored.
        if (ops_.size() == k_) return in_.skip_some();
        const std::uint64_t end = std::min<std::uint64_t>(k_, ops_.size() + round_records(in_.round_bytes()));
        // Grows with the records read, never sized by k.
        for (std::uint64_t i = ops_.size(); i < end; ++i) ops_.push_back(read_op(i));
        return false;
    }
    CompiledCoeff take() { return std::move(ops_); }

private:
    /// Operation i: its tag byte, then the tag's fields.
    TapeOp read_op(std::uint64_t i) {
        const auto cut = [&] {
            return IOError(tape_error(index_, "ends inside operation " + std::to_string(i) + " of " + std::to_string(k_)));
        };
        std::uint8_t r[kLongestOp];
        if (in_.read(r, 1) != 1) throw cut();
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
        if (in_.read(r + 1, fields) != fields) throw cut();
        TapeOp op;
        op.tag = static_cast<SymCoeffOp>(tag);
        if (tag == 3 || tag == 4) {
            op.param = get_le32(r + 1);
            op.a = get_le64(r + 5);
        } else {
            op.a = get_le64(r + 1);
            if (fields == 16) op.b = get_le64(r + 9);
        }
        return op;
    }

    BlobContent in_;
    std::size_t index_;
    bool counted_ = false;
    std::uint64_t k_ = 0;
    CompiledCoeff ops_;
};

// One term blob being decoded, about a round's bytes of content per step.
class TermDecoder {
public:
    TermDecoder(const Bytes& blob, std::uint64_t limit, std::size_t index, std::size_t round_bytes)
        : in_(blob, limit, "term", index, round_bytes), index_(index) {}

    /// Decodes the next terms; true once the member was read to its end.
    bool step() {
        std::uint8_t chunk[512 * kTermRecord];
        for (std::size_t n = 0; n < in_.round_bytes(); n += sizeof chunk) {
            const std::size_t got = in_.read(chunk, sizeof chunk);
            for (std::size_t p = 0; p + kTermRecord <= got; p += kTermRecord)
                terms_.push_back({std::bit_cast<double>(get_le64(chunk + p)), static_cast<std::int64_t>(get_le64(chunk + p + 8))});
            if (got < sizeof chunk) {
                if (in_.count() % kTermRecord != 0)
                    throw IOError("corrupt surrogate model terms: blob " + std::to_string(index_) + " holds " +
                                  std::to_string(in_.count()) + " bytes, not a whole number of 16-byte terms");
                return true;
            }
        }
        return false;
    }
    std::vector<ModelTerm> take() { return std::move(terms_); }

private:
    BlobContent in_;
    std::size_t index_;
    std::vector<ModelTerm> terms_;
};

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

// The section's list: its blobs decoded in rounds on the pool, then joined
// in blob order, a piece at a time with a signal check before each.
template <class List, class Decoder>
List decode_section(const std::vector<Bytes>& blobs, WorkerPool& pool, std::size_t round_bytes) {
    const std::vector<std::uint64_t> limits = blob_limits(blobs);
    std::vector<std::unique_ptr<Decoder>> decoders;
    for (std::size_t i = 0; i < blobs.size(); ++i)
        decoders.push_back(std::make_unique<Decoder>(blobs[i], limits[i], i, round_bytes));
    std::vector<List> parts = run_steps(pool, decoders);
    std::size_t total = 0;
    for (const List& p : parts) total += p.size();
    List out;
    out.reserve(total);
    const std::size_t piece = std::max<std::size_t>((64 * round_bytes) / sizeof(typename List::value_type), 1);
    for (List& p : parts) {
        for (std::size_t at = 0; at < p.size(); at += piece) {
            check_interrupt();
            const std::size_t end = std::min(p.size(), at + piece);
            out.insert(out.end(), p.begin() + static_cast<std::ptrdiff_t>(at), p.begin() + static_cast<std::ptrdiff_t>(end));
        }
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

void write_model_file(const SurrogateModel& model, const std::string& path, WorkerPool& pool, std::size_t round_bytes) {
    check_path(path);
    // Everything is compressed before the file is touched.
    const std::vector<Bytes> tape = encode_chunks(model.tape, pool, round_bytes);
    const std::vector<Bytes> terms = encode_chunks(model.terms, pool, round_bytes);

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

SurrogateModel read_model_file(const std::string& path, WorkerPool& pool, std::size_t round_bytes) {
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
        model.tape = decode_section<CompiledCoeff, TapeDecoder>(blobs, pool, round_bytes);
    }
    {
        const std::vector<Bytes> blobs = read_section(in);
        model.terms = decode_section<std::vector<ModelTerm>, TermDecoder>(blobs, pool, round_bytes);
    }
    if (auto defect = find_model_defect(model)) throw IOError(*defect);
    return model;
}

}  // namespace vantor
