/*
 * Builds each event line by appending to one string, and writes lines to a descriptor through an
 * 8192-byte buffer. JsonLine's constructor writes the "event" member, so every later field is led
 * by a comma from key(). BufferedFile gathers lines until the next one would overflow the buffer,
 * then hands the bytes to write_all, which loops over partial writes. Nothing reaches the file for
 * certain until close() has flushed it.
 */
#include "core/run/json_lines.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/number_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace vantor {

JsonLine::JsonLine(const char* event) {
    text_ = "{\"event\":\"";
    text_ += event;
    text_ += '"';
}

JsonLine& JsonLine::str(const char* key, const char* value) {
    this->key(key);
    text_ += '"';
    text_ += value;
    text_ += '"';
    return *this;
}

JsonLine& JsonLine::u64(const char* key, std::uint64_t v) {
    this->key(key);
    text_ += std::to_string(v);
    return *this;
}

JsonLine& JsonLine::u128(const char* key, unsigned __int128 v) {
    this->key(key);
    text_ += format_u128(v);
    return *this;
}

JsonLine& JsonLine::exp(const char* key, double v, int precision) {
    this->key(key);
    text_ += std::isfinite(v) ? format_exponent(v, precision) : "null";
    return *this;
}

JsonLine& JsonLine::fixed(const char* key, double v, int decimals) {
    this->key(key);
    text_ += std::isfinite(v) ? format_fixed(v, decimals) : "null";
    return *this;
}

JsonLine& JsonLine::opt_fixed(const char* key, const std::optional<double>& v, int decimals) {
    if (v) return fixed(key, *v, decimals);
    this->key(key);
    text_ += "null";
    return *this;
}

// Call once per line: the text is moved out, so the builder is finished after this.
std::string JsonLine::done() {
    text_ += "}\n";
    return std::move(text_);
}

// No field is ever first, so the leading comma is always right: JsonLine("gate").u64("terms",
// 5).done() gives {"event":"gate","terms":5} and a line feed.
void JsonLine::key(const char* k) {
    text_ += ",\"";
    text_ += k;
    text_ += "\":";
}

JsonLine gate_event_line(const char* event, std::uint64_t gate_idx, std::uint64_t layer_idx,
                         const std::optional<std::uint64_t>& qiskit_gate_idx) {
    JsonLine line(event);
    line.u64("gate_idx", gate_idx).u64("layer_idx", layer_idx).opt("qiskit_gate_idx", qiskit_gate_idx);
    return line;
}

// A zero whole counts as 1, so share(0, 0) is 0.0 rather than NaN.
double event_share(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(std::max<std::uint64_t>(whole, 1));
}

// Zero wall time is floored at 1e-12; zero partitions still yields a non-finite value, which
// fixed() writes as null.
double event_occupancy(double busy_s, double wall_s, std::uint64_t partitions) {
    return busy_s / (std::fmax(wall_s, 1e-12) * static_cast<double>(partitions));
}

BufferedFile::BufferedFile(const std::string& path) {
    // Opening a FIFO waits for its reader.
    fd_ = retry_interrupted([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666); });
    if (fd_ < 0) throw_os_io_error(errno);
    buffer_.reserve(kCapacity);
}

BufferedFile::~BufferedFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Flushing first keeps bytes in order: with 8000 bytes buffered and a 300-byte line, the 8000 go
// out and the 300 are buffered; a line of 8192 bytes or more goes straight out after the flush.
void BufferedFile::write(const std::string& s) {
    if (buffer_.size() + s.size() > kCapacity) flush();
    if (s.size() >= kCapacity)
        write_all(s.data(), s.size());
    else
        buffer_ += s;
}

void BufferedFile::flush() {
    write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
}

// fd_ is cleared before close so the destructor never closes it a second time, even when this
// throws; EINTR from close is not counted as failure.
void BufferedFile::close() {
    flush();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) throw_os_io_error(errno);
}

void BufferedFile::write_all(const char* p, std::size_t n) {
    while (n > 0) {
        check_interrupt();
        const ssize_t w = retry_interrupted([&] { return ::write(fd_, p, n); });
        if (w < 0) throw_os_io_error(errno);
        // A write of zero bytes is reported as EIO, since retrying it could loop forever.
        if (w == 0) throw_os_io_error(EIO);
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

}  // namespace vantor
