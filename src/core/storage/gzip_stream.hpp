#pragma once
// Gzip members through zlib's stream interface, shared by the term and model
// files.  Written members are byte-exact: the fixed 10-byte header
// 1f 8b 08 00 00 00 00 00 00 ff (modification time 0, OS byte 255), deflate at
// level 6, the CRC-32 and length trailer.  Read members are checked to their
// end: a cut or corrupt member is an IOError carrying zlib's message, never a
// short success.
#include "core/storage/file_io.hpp"

#include <zlib.h>

#include <cstdint>
#include <span>
#include <vector>

namespace vantor {

/// One gzip member written through deflate into a sink, in blocks of at
/// most 8 KiB.
class GzipSink {
public:
    explicit GzipSink(ByteSink& out);
    ~GzipSink();
    GzipSink(const GzipSink&) = delete;
    GzipSink& operator=(const GzipSink&) = delete;

    void write(const std::uint8_t* data, std::size_t n);
    void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }
    /// Compresses what is staged and writes the rest of the member with its trailer.
    void finish();

private:
    void deflate_staged(int flush);

    ByteSink& out_;
    z_stream zs_;
    gz_header header_;
    bool live_ = false;
    std::vector<std::uint8_t> in_;
    std::size_t in_len_ = 0;
    std::vector<std::uint8_t> staged_out_;
};

/// bytes as one complete gzip member.
std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> bytes);

/// The first gzip member of a source, decompressed on demand (at most 8 KiB
/// ahead of what was read); bytes after the member are never read.
class GzipSource {
public:
    explicit GzipSource(ByteSource& in);
    ~GzipSource();
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    /// Reads up to n content bytes; fewer only where the content stops (the
    /// member's end, or a source cut before it: see ended()).
    std::size_t read(std::uint8_t* dst, std::size_t n);
    /// Fills dst exactly; IOError kShortReadMessage when the content stops first.
    void read_exact(std::uint8_t* dst, std::size_t n);
    /// Reads exactly n bytes into buf, growing it only as content arrives.
    void read_growing(std::vector<std::uint8_t>& buf, std::uint64_t n);
    /// Reads through to the end of the member, so that zlib checks its CRC-32
    /// and length; content not read yet is skipped.  IOError "unexpected end
    /// of file" when the source ends first.
    void finish();
    /// True once the member's end was reached (and its trailer matched).
    bool ended() const { return ended_ && out_pos_ == out_len_; }

private:
    bool refill();

    ByteSource& in_;
    z_stream zs_;
    std::vector<std::uint8_t> raw_;
    std::vector<std::uint8_t> out_;
    std::size_t out_pos_ = 0;
    std::size_t out_len_ = 0;
    bool eof_ = false;
    bool ended_ = false;
};

}  // namespace vantor
