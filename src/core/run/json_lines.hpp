#pragma once
// The building blocks of the JSON Lines event logs: a line builder and a buffered file
// whose every failure is an IOError, so that an incomplete log is never taken
// for a success.
#include <cstdint>
#include <optional>
#include <string>

namespace vantor {

/// Builds one JSON object without spaces: {"event":"...","k":v,...}\n.
/// Values are never escaped (keys and texts are the writers' own).  Non-finite
/// numbers have no JSON form and are written as null, so every line stays
/// valid JSON.
class JsonLine {
public:
    explicit JsonLine(const char* event);
    JsonLine& str(const char* key, const char* value);
    JsonLine& u64(const char* key, std::uint64_t v);
    /// An unsigned 128-bit count in full (up to 39 digits).
    JsonLine& u128(const char* key, unsigned __int128 v);
    /// The integer, or null when absent.
    template <class T>
    JsonLine& opt(const char* key, const std::optional<T>& v) {
        this->key(key);
        text_ += v ? std::to_string(*v) : "null";
        return *this;
    }
    /// d.ddd...e<exp> with `precision` digits after the point.
    JsonLine& exp(const char* key, double v, int precision);
    /// Exactly `decimals` digits after the point, correctly rounded.
    JsonLine& fixed(const char* key, double v, int decimals);
    /// fixed(), or null when absent.
    JsonLine& opt_fixed(const char* key, const std::optional<double>& v, int decimals);
    /// The finished line, with its line feed.
    std::string done();

private:
    void key(const char* k);
    std::string text_;
};

/// A line of one gate's event, begun with its position: gate_idx, layer_idx,
/// qiskit_gate_idx (null when absent).
JsonLine gate_event_line(const char* event, std::uint64_t gate_idx, std::uint64_t layer_idx,
                         const std::optional<std::uint64_t>& qiskit_gate_idx);

/// part / max(whole, 1), in f64: the shares of the "engine_phases" lines.
double event_share(std::uint64_t part, std::uint64_t whole);
/// busy / (max(wall, 1e-12) * partitions): a phase's occupancy.
double event_occupancy(double busy_s, double wall_s, std::uint64_t partitions);

/// A file created (or truncated) for writing through one 8192-byte buffer.
/// Every open, write, flush and close failure is an IOError
/// "<description> (os error N)" carrying the error number.  A blocking open
/// or write (a FIFO, a full pipe) interrupted by a signal runs its handler and
/// stops when the handler raises; callers from Python release the lock.
class BufferedFile {
public:
    explicit BufferedFile(const std::string& path);
    ~BufferedFile();
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    void write(const std::string& s);
    void flush();
    /// Flushes and closes; required for the write to count as complete.
    void close();

private:
    static constexpr std::size_t kCapacity = 8192;
    void write_all(const char* p, std::size_t n);
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace vantor
