#include "core/storage/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/errors.hpp"
#include "core/interrupt.hpp"

namespace vantor {
namespace {

// Reads and writes go to the system in pieces of at most this size, so that
// a pending signal is seen between them.
constexpr std::size_t kIoChunk = 1 << 20;

void write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        check_interrupt();
        const std::size_t piece = std::min(n, kIoChunk);
        const ssize_t w = retry_interrupted([&] { return ::write(fd, data, piece); });
        if (w < 0) throw_os_io_error(errno);
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace

std::size_t SpanSource::read_some(std::uint8_t* dst, std::size_t n) {
    const std::size_t take = std::min(n, rest_.size());
    // An empty span may hold a null pointer, which memcpy must not see even for 0 bytes.
    if (take == 0) return 0;
    std::memcpy(dst, rest_.data(), take);
    rest_ = rest_.subspan(take);
    return take;
}

// A path reaches the system as a C string: an embedded NUL would silently
// name a different, shorter path.
void check_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw IOError("path contains a NUL byte");
}

// ---------------------------------------------------------------------------

AtomicFile::AtomicFile(const std::string& path) : target_(path) {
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
        // Opening a FIFO waits for its reader.
        fd_ = retry_interrupted([&] { return ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC); });
        if (fd_ < 0) throw_os_io_error(errno);
        return;
    }
    const std::size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    if (base.size() > 200) base.resize(200);  // keep the temporary name within NAME_MAX
    static std::atomic<std::uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
        tmp_ = dir + "." + base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
        fd_ = retry_interrupted([&] { return ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666); });
        if (fd_ >= 0) break;
        const int err = errno;
        if (err == EEXIST && attempt < 100) continue;
        tmp_.clear();
        throw_os_io_error(err);
    }
    // A replaced file keeps its permission bits.
    if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::fchmod(fd_, st.st_mode & 07777);
}

AtomicFile::~AtomicFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !tmp_.empty()) ::unlink(tmp_.c_str());
}

void AtomicFile::write(const std::uint8_t* data, std::size_t n) { write_all(fd_, data, n); }

void AtomicFile::commit() {
    if (!tmp_.empty() && retry_interrupted([&] { return ::fsync(fd_); }) != 0) throw_os_io_error(errno);
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw_os_io_error(errno);
    if (!tmp_.empty() && ::rename(tmp_.c_str(), target_.c_str()) != 0) throw_os_io_error(errno);
    committed_ = true;
}

// ---------------------------------------------------------------------------

InputFile::InputFile(const std::string& path) {
    check_path(path);
    // Opening a FIFO waits for its writer.
    fd_ = retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd_ < 0) throw_os_io_error(errno);
}

InputFile::~InputFile() { ::close(fd_); }

std::size_t InputFile::read_some(std::uint8_t* dst, std::size_t n) {
    check_interrupt();  // once per chunk of a long file
    const std::size_t piece = std::min(n, kIoChunk);
    const ssize_t got = retry_interrupted([&] { return ::read(fd_, dst, piece); });
    if (got < 0) throw_os_io_error(errno);
    return static_cast<std::size_t>(got);
}

// ---------------------------------------------------------------------------

void BufferedReader::read_exact(std::uint8_t* dst, std::size_t n) {
    while (n > 0) {
        if (pos_ == len_) {
            // Large reads bypass the buffer.
            if (n >= buffer_.size()) {
                const std::size_t got = in_.read_some(dst, n);
                if (got == 0) throw IOError(kShortReadMessage);
                dst += got;
                n -= got;
                continue;
            }
            pos_ = 0;
            len_ = in_.read_some(buffer_.data(), buffer_.size());
            if (len_ == 0) throw IOError(kShortReadMessage);
        }
        const std::size_t take = std::min(n, len_ - pos_);
        std::memcpy(dst, buffer_.data() + pos_, take);
        pos_ += take;
        dst += take;
        n -= take;
    }
}

void BufferedReader::read_growing(std::vector<std::uint8_t>& buf, std::uint64_t n) {
    constexpr std::uint64_t kStep = 1 << 20;
    buf.clear();
    std::uint64_t have = 0;
    while (have < n) {
        // Each step at most doubles what the data has already shown to exist.
        const std::uint64_t chunk = std::min(n - have, std::max(kStep, have));
        buf.resize(static_cast<std::size_t>(have + chunk));
        read_exact(buf.data() + have, static_cast<std::size_t>(chunk));
        have += chunk;
    }
}

std::uint32_t BufferedReader::read_u32() {
    std::uint8_t raw[4];
    read_exact(raw, sizeof raw);
    return get_le32(raw);
}

std::uint64_t BufferedReader::read_u64() {
    std::uint8_t raw[8];
    read_exact(raw, sizeof raw);
    return get_le64(raw);
}

}  // namespace vantor
