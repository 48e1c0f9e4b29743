/*
 * Streams gzip members through zlib. GzipSink copies caller bytes into an 8 KiB staging buffer and
 * runs deflate each time it fills, passing every produced block to the sink; finish deflates what
 * is left with Z_FINISH to emit the last blocks and the trailer. GzipSource pulls compressed bytes
 * from its source 32 KiB at a time into raw_, inflates them into an 8 KiB out_ window, and read
 * copies out of that window. refill is the only caller of inflate and the only place eof_ and
 * ended_ change. A sink's member is complete only after finish, and a source's trailer is checked
 * only once its end is reached.
 */
#include "core/storage/gzip_stream.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/errors.hpp"

namespace vantor {
namespace {

constexpr std::size_t kRawInputBuffer = 32 * 1024;  // compressed bytes read per call
constexpr std::size_t kStreamBuffer = 8 * 1024;     // decompressed / uncompressed staging

// Memory exhaustion becomes bad_alloc; any other code becomes an IOError with the stream's own
// message when zlib set one, else the generic text for the code.
[[noreturn]] void throw_zlib_error(const z_stream& zs, int code) {
    if (code == Z_MEM_ERROR) throw std::bad_alloc();
    throw IOError(zs.msg != nullptr ? zs.msg : zError(code));
}

}  // namespace

GzipSink::GzipSink(ByteSink& out) : out_(out), in_(kStreamBuffer), staged_out_(kStreamBuffer) {
    std::memset(&zs_, 0, sizeof zs_);
    // Window bits 15 + 16 select zlib's gzip wrapper rather than the zlib one; the header set
    // below fixes time 0 and OS byte 255, so the bytes do not depend on when or where they were
    // written.
    const int rc = deflateInit2(&zs_, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw_zlib_error(zs_, rc);
    live_ = true;
    std::memset(&header_, 0, sizeof header_);
    header_.time = 0;
    header_.os = 255;
    // zlib keeps a pointer to header_ rather than a copy, which is why it is a member that lives
    // as long as zs_; it must be set before the first deflate call.
    const int hrc = deflateSetHeader(&zs_, &header_);
    if (hrc != Z_OK) throw_zlib_error(zs_, hrc);
}

GzipSink::~GzipSink() {
    if (live_) deflateEnd(&zs_);
}

void GzipSink::write(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        // Only what fits in the staging buffer is copied; deflate runs just when the buffer is
        // full, so n = 0 does nothing and a partial block waits for more data or finish.
        const std::size_t take = std::min(n, in_.size() - in_len_);
        std::memcpy(in_.data() + in_len_, data, take);
        in_len_ += take;
        data += take;
        n -= take;
        if (in_len_ == in_.size()) deflate_staged(Z_NO_FLUSH);
    }
}

void GzipSink::finish() { deflate_staged(Z_FINISH); }

void GzipSink::deflate_staged(int flush) {
    zs_.next_in = in_.data();
    zs_.avail_in = static_cast<uInt>(in_len_);
    for (;;) {
        zs_.next_out = staged_out_.data();
        zs_.avail_out = static_cast<uInt>(staged_out_.size());
        const int rc = deflate(&zs_, flush);
        if (rc == Z_STREAM_ERROR) throw_zlib_error(zs_, rc);
        // Each pass hands on exactly the produced bytes, size minus avail_out, which may be zero.
        // With Z_FINISH the loop repeats until Z_STREAM_END, since the final blocks and trailer
        // can take several output buffers.
        out_.write(staged_out_.data(), staged_out_.size() - zs_.avail_out);
        if (flush == Z_FINISH) {
            if (rc == Z_STREAM_END) break;
        } else if (zs_.avail_out != 0) {
            break;  // deflate stopped with room left: the input is consumed
        }
    }
    // Deflate has taken all staged input by now, so the buffer refills from position 0.
    in_len_ = 0;
}

std::vector<std::uint8_t> gzip_compress(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    VectorSink sink(out);
    GzipSink gz(sink);
    gz.write(bytes);
    gz.finish();
    return out;
}

// ---------------------------------------------------------------------------

GzipSource::GzipSource(ByteSource& in) : in_(in), raw_(kRawInputBuffer), out_(kStreamBuffer) {
    std::memset(&zs_, 0, sizeof zs_);
    const int rc = inflateInit2(&zs_, 15 + 16);  // gzip only
    if (rc != Z_OK) throw_zlib_error(zs_, rc);
}

GzipSource::~GzipSource() { inflateEnd(&zs_); }

std::size_t GzipSource::read(std::uint8_t* dst, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        if (out_pos_ == out_len_ && !refill()) break;
        const std::size_t take = std::min(n - done, out_len_ - out_pos_);
        std::memcpy(dst + done, out_.data() + out_pos_, take);
        out_pos_ += take;
        done += take;
    }
    return done;
}

void GzipSource::read_exact(std::uint8_t* dst, std::size_t n) {
    if (read(dst, n) != n) throw IOError(kShortReadMessage);
}

// A buffer already large enough is read in one call; otherwise it grows ahead of each read by at
// most 64 KiB. Example: n = 150 KiB reads chunks of 64, 64 and 22 KiB.
void GzipSource::read_growing(std::vector<std::uint8_t>& buf, std::uint64_t n) {
    constexpr std::size_t kChunk = 64 * 1024;  // a buffer grows by this much per read
    if (buf.size() >= n) {
        buf.resize(static_cast<std::size_t>(n));
        read_exact(buf.data(), buf.size());
        return;
    }
    std::size_t have = 0;
    while (have < n) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n - have, kChunk));
        if (buf.size() < have + chunk) buf.resize(have + chunk);
        read_exact(buf.data() + have, chunk);
        have += chunk;
    }
    buf.resize(have);
}

void GzipSource::finish() {
    // The unread part of the window is dropped first, then each refilled window is dropped in
    // turn; only ended_ tells the member's end apart from a cut source.
    out_pos_ = out_len_;
    while (refill()) out_pos_ = out_len_;
    if (!ended_) throw IOError("unexpected end of file");
}

// Decompresses more content; false at the end of the member or of the source.
bool GzipSource::refill() {
    // The window is emptied on entry, so a caller must have used everything in it.
    out_pos_ = out_len_ = 0;
    if (ended_) return false;
    for (;;) {
        // New compressed bytes are read only after zlib has taken all earlier ones; a read of 0
        // sets eof_ but still runs inflate, so output it holds back can drain.
        if (zs_.avail_in == 0 && !eof_) {
            const std::size_t got = in_.read_some(raw_.data(), raw_.size());
            if (got == 0) eof_ = true;
            zs_.next_in = raw_.data();
            zs_.avail_in = static_cast<uInt>(got);
        }
        zs_.next_out = out_.data();
        zs_.avail_out = static_cast<uInt>(out_.size());
        const int rc = inflate(&zs_, Z_NO_FLUSH);
        out_len_ = out_.size() - zs_.avail_out;
        // The final window is still reported as content when this last call produced bytes; every
        // later call returns false at the ended_ check.
        if (rc == Z_STREAM_END) {
            ended_ = true;  // the trailer matched: zlib verified CRC-32 and length
            return out_len_ > 0;
        }
        // Z_OK with no output means inflate took input without producing any, such as header
        // bytes, so the loop feeds it more.
        if (rc == Z_OK) {
            if (out_len_ > 0) return true;
            continue;
        }
        // Z_BUF_ERROR means no progress was possible; with the source exhausted and no input left,
        // false is returned with ended_ unset, which finish turns into an error.
        if (rc == Z_BUF_ERROR) {
            if (out_len_ > 0) return true;
            if (eof_ && zs_.avail_in == 0) return false;  // cut before the member's end
            continue;
        }
        if (rc == Z_NEED_DICT) throw IOError("gzip stream needs a preset dictionary");
        throw_zlib_error(zs_, rc);
    }
}

}  // namespace vantor
