#pragma once
// Surrogate model files.  Little-endian throughout (f64 as IEEE 754 bytes):
//   "VTSM", u32 version 9, u64 n_params,
//   u64 T, T u64 tape blob lengths, the T tape blobs,
//   u64 N, N u64 term blob lengths, the N term blobs;
// nothing after the last term blob is read.  A blob is one gzip member (the
// fixed header of core/storage/gzip_stream.hpp, level 6).  A tape blob holds
// u64 K, then K operations, each a tag byte and its fields:
//   0 Const f64 value | 1 Add u64 a, u64 b | 2 Scale f64 c, u64 b |
//   3 Cos u32 p, u64 a | 4 Sin u32 p, u64 a,
// with slots indexing the whole tape (all blobs in order).  A term blob holds
// 16-byte records: f64 weight, i64 slot (-1: no coefficient).  The writer
// cuts each list into one chunk per pool thread, so T and N depend on the
// machine; the reader takes any counts.  The algebra is not recorded.
#include "core/pool/worker_pool.hpp"
#include "surrogate/model.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantor {

/// "VTSM" read as a little-endian u32.
inline constexpr std::uint32_t kModelFileMagic = 0x4D535456;
inline constexpr std::uint32_t kModelFileVersion = 9;
inline constexpr const char* kModelFileFormatMessage =
    "unrecognized or outdated surrogate model file (format changed); rebuild the model";

/// A blob may decompress to at most kBlobExpansion times its compressed
/// size: deflate's largest ratio (a 258-byte match from two 1-bit codes is
/// 1032:1), so no member a deflater can produce is refused, while a crafted
/// one (a gzip bomb) still grows buffers only as its content arrives.
inline constexpr std::uint64_t kBlobExpansion = 1032;

/// Content bytes each blob's encoder or decoder handles per round: about
/// 35 ms of deflate at level 6, less for inflate, so that the calling thread
/// sees a pending signal well within a second even on a loaded machine,
/// while the join between rounds costs little.  The file's bytes do not
/// depend on it.
inline constexpr std::size_t kModelFileRoundBytes = std::size_t{1} << 20;

/// The chunks [begin, end) of a list of `length` entries cut for n threads
/// (0 taken as 1): size s = max(ceil(length / n), 1), ceil(length / s) chunks.
std::vector<std::pair<std::size_t, std::size_t>> model_file_chunks(std::size_t length, std::size_t n);

/// Writes the model, its lists cut for pool's thread count and compressed on
/// pool, to a temporary file beside path that then replaces path (a failure
/// leaves path as it was).  Compresses in rounds of `round_bytes` per blob
/// (smaller in tests), checking for pending signals between them.  Throws
/// IOError.
void write_model_file(const SurrogateModel& model, const std::string& path, WorkerPool& pool,
                      std::size_t round_bytes = kModelFileRoundBytes);

/// Reads a model file, decompressing its blobs on pool, and checks the model
/// (find_model_defect).  Declared counts and lengths never size memory beyond
/// what the data holds.  Decompresses in rounds of `round_bytes` per blob, as
/// the writer.  Throws IOError, never for a file's sake anything else.
SurrogateModel read_model_file(const std::string& path, WorkerPool& pool,
                               std::size_t round_bytes = kModelFileRoundBytes);

}  // namespace vantor
