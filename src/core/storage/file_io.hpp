#pragma once
// Files as byte streams, shared by the term and model files.  Writing goes to
// a temporary file beside the target that replaces it only once complete, so
// a failed save never destroys the previous file.  Every failure is an
// IOError: "<system description> (os error N)" carrying the error number, or
// the texts below.  Blocking calls (a FIFO's open, a pipe's read or write)
// interrupted by a signal run its handler (core/interrupt.hpp) and go on
// unless the handler raises; long reads and writes check for pending signals
// between their chunks.  Callers from Python release the interpreter lock
// around them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vantor {

/// Message of a read that runs out of data before the bytes it needs.
inline constexpr const char* kShortReadMessage = "failed to fill whole buffer";

/// Where compressed or plain bytes are written.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    /// Writes all n bytes or throws.
    virtual void write(const std::uint8_t* data, std::size_t n) = 0;
    void write(std::span<const std::uint8_t> bytes) { write(bytes.data(), bytes.size()); }
};

/// Where bytes are read from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    /// Reads at most n bytes into dst; 0 only at the end of the data.  Throws on error.
    virtual std::size_t read_some(std::uint8_t* dst, std::size_t n) = 0;
};

/// Appends to a byte vector.
class VectorSink final : public ByteSink {
public:
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    using ByteSink::write;
    void write(const std::uint8_t* data, std::size_t n) override { out_.insert(out_.end(), data, data + n); }

private:
    std::vector<std::uint8_t>& out_;
};

/// Reads a byte span from its start.
class SpanSource final : public ByteSource {
public:
    explicit SpanSource(std::span<const std::uint8_t> bytes) : rest_(bytes) {}
    std::size_t read_some(std::uint8_t* dst, std::size_t n) override;

private:
    std::span<const std::uint8_t> rest_;
};

/// IOError "path contains a NUL byte" for a path the system would read as a
/// shorter one.
void check_path(const std::string& path);

/// A file replaced as a whole: bytes go to a temporary file beside the target
/// (same directory, O_EXCL, the target's permission bits), renamed over the
/// target by commit() after fsync and close.  Without commit the temporary
/// file is removed and the target left as it was.  A symbolic link is
/// followed (the file it names is replaced); a target that exists and is
/// neither a regular file nor a directory (a device, a FIFO) is written in
/// place, since renaming over it would replace the node itself.
class AtomicFile final : public ByteSink {
public:
    explicit AtomicFile(const std::string& path);
    ~AtomicFile() override;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    using ByteSink::write;
    /// Unbuffered: every call reaches the system.
    void write(const std::uint8_t* data, std::size_t n) override;
    /// fsync, close and rename over the target; any failure is an IOError and
    /// leaves the target untouched.
    void commit();

private:
    std::string target_;
    std::string tmp_;  // empty when writing in place
    int fd_ = -1;
    bool committed_ = false;
};

/// A file opened for reading, read without a buffer of its own.
class InputFile final : public ByteSource {
public:
    explicit InputFile(const std::string& path);
    ~InputFile() override;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    std::size_t read_some(std::uint8_t* dst, std::size_t n) override;

private:
    int fd_ = -1;
};

/// Exact reads from a source through an 8 KiB buffer.
class BufferedReader {
public:
    explicit BufferedReader(ByteSource& in) : in_(in), buffer_(kCapacity) {}

    /// Fills dst exactly; IOError kShortReadMessage when the data ends first.
    void read_exact(std::uint8_t* dst, std::size_t n);
    /// Reads exactly n bytes into buf (resized to n), growing it only as the
    /// bytes arrive, so a declared length cannot allocate more than the data holds.
    void read_growing(std::vector<std::uint8_t>& buf, std::uint64_t n);
    std::uint32_t read_u32();
    std::uint64_t read_u64();

private:
    static constexpr std::size_t kCapacity = 8 * 1024;
    ByteSource& in_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
};

/// Little-endian fields.
inline void put_le64(std::uint8_t* out, std::uint64_t v) {
    for (int j = 0; j < 8; ++j) out[j] = static_cast<std::uint8_t>(v >> (8 * j));
}
inline void put_le32(std::uint8_t* out, std::uint32_t v) {
    for (int j = 0; j < 4; ++j) out[j] = static_cast<std::uint8_t>(v >> (8 * j));
}
inline std::uint64_t get_le64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int j = 0; j < 8; ++j) v |= static_cast<std::uint64_t>(in[j]) << (8 * j);
    return v;
}
inline std::uint32_t get_le32(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int j = 0; j < 4; ++j) v |= static_cast<std::uint32_t>(in[j]) << (8 * j);
    return v;
}

}  // namespace vantor
