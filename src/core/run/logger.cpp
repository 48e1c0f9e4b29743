#include "core/run/logger.hpp"

#include "core/errors.hpp"
#include "core/run/number_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace vantor {
namespace {

/// Builds one JSON object without spaces: {"k":v,...}\n.
class JsonLine {
public:
    explicit JsonLine(const char* event) {
        text_ = "{\"event\":\"";
        text_ += event;
        text_ += '"';
    }
    JsonLine& str(const char* key, const char* value) {
        this->key(key);
        text_ += '"';
        text_ += value;
        text_ += '"';
        return *this;
    }
    JsonLine& u64(const char* key, std::uint64_t v) {
        this->key(key);
        text_ += std::to_string(v);
        return *this;
    }
    template <class T>
    JsonLine& opt(const char* key, const std::optional<T>& v) {
        this->key(key);
        text_ += v ? std::to_string(*v) : "null";
        return *this;
    }
    // Non-finite values have no JSON form: they are written as null so that
    // every line stays valid JSON.
    JsonLine& exp(const char* key, double v, int precision) {
        this->key(key);
        text_ += std::isfinite(v) ? format_exponent(v, precision) : "null";
        return *this;
    }
    JsonLine& fixed4(const char* key, double v) {
        this->key(key);
        text_ += std::isfinite(v) ? format_fixed(v, 4) : "null";
        return *this;
    }
    std::string done() {
        text_ += "}\n";
        return std::move(text_);
    }

private:
    void key(const char* k) {
        text_ += ",\"";
        text_ += k;
        text_ += "\":";
    }
    std::string text_;
};

double share(std::uint64_t part, std::uint64_t whole) {
    return static_cast<double>(part) / static_cast<double>(std::max<std::uint64_t>(whole, 1));
}

double occupancy(double busy_s, double wall_s, std::uint64_t partitions) {
    return busy_s / (std::fmax(wall_s, 1e-12) * static_cast<double>(partitions));
}

[[noreturn]] void throw_io(int err) { throw IOError(os_error_text(err)); }

/// A file written through one 8192-byte buffer; every failure is an IOError.
class BufferedFile {
public:
    explicit BufferedFile(const std::string& path) {
        do {
            fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw_io(errno);
        buffer_.reserve(kCapacity);
    }
    ~BufferedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    void write(const std::string& s) {
        if (buffer_.size() + s.size() > kCapacity) flush();
        if (s.size() >= kCapacity)
            write_all(s.data(), s.size());
        else
            buffer_ += s;
    }
    void flush() {
        write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void close() {
        flush();
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) throw_io(errno);
    }

private:
    static constexpr std::size_t kCapacity = 8192;
    void write_all(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_io(errno);
            }
            if (w == 0) throw_io(EIO);
            p += w;
            n -= static_cast<std::size_t>(w);
        }
    }
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace

std::string format_gate_event(const GateTruncationRecord& r) {
    return JsonLine("gate")
        .u64("gate_idx", r.gate_idx)
        .u64("layer_idx", r.layer_idx)
        .opt("qiskit_gate_idx", r.qiskit_gate_idx)
        .u64("terms", r.terms_after)
        .exp("ms_per_gate", r.elapsed_ms, 3)
        .done();
}

std::string format_truncation_event(const GateTruncationRecord& r,
                                    std::optional<std::uint32_t> weight_cutoff,
                                    std::optional<double> coeff_cutoff) {
    return JsonLine("truncation")
        .u64("gate_idx", r.gate_idx)
        .u64("layer_idx", r.layer_idx)
        .opt("qiskit_gate_idx", r.qiskit_gate_idx)
        .str("trigger", "emit")
        .str("truncation_model", "emit_gate")
        .u64("terms_before", r.terms_before)
        .u64("terms_after", r.terms_after)
        .u64("terms_gained", r.terms_gained)
        .u64("terms_discarded", r.terms_discarded)
        .exp("discarded_coeff_l1", r.discarded_coeff_l1, 6)
        .exp("discarded_coeff_max", r.discarded_coeff_max, 6)
        .opt("weight_cutoff", weight_cutoff)
        .exp("coeff_cutoff", coeff_cutoff.value_or(0.0), 6)
        .exp("elapsed_ms", r.elapsed_ms, 3)
        .done();
}

std::string format_engine_phases_event(const EnginePhaseStats& s) {
    return JsonLine("engine_phases")
        .u64("partitions", s.partitions)
        .exp("scan_s", s.scan_s, 6)
        .exp("absorb_s", s.absorb_s, 6)
        .exp("claims_s", s.claims_s, 6)
        .fixed4("scan_occupancy", occupancy(s.scan_busy_s, s.scan_s, s.partitions))
        .fixed4("absorb_occupancy", occupancy(s.absorb_busy_s, s.absorb_s, s.partitions))
        .fixed4("claims_occupancy", occupancy(s.claims_busy_s, s.claims_s, s.partitions))
        .u64("terms", s.terms)
        .u64("inline_positions", s.inline_positions)
        .u64("overflow_rows", s.overflow_rows)
        .fixed4("overflow_share", share(s.overflow_rows, s.terms))
        .u64("visited", s.visited)
        .u64("emitted", s.emitted)
        .u64("declined", s.declined)
        .fixed4("emitted_share", share(s.emitted, s.visited))
        .fixed4("declined_share", share(s.declined, s.visited))
        .u64("exchange_hits", s.exchange_hits)
        .fixed4("exchange_hit_share", share(s.exchange_hits, s.emitted))
        .done();
}

void write_run_events(const std::optional<LoggerSettings>& logger, const TruncationSettings& settings,
                      std::span<const GateTruncationRecord> records, const EnginePhaseStats& stats) {
    if (!logger) return;
    BufferedFile file(logger->filename);
    const std::uint64_t every = std::max<std::uint64_t>(logger->log_every, 1);
    for (const GateTruncationRecord& r : records) {
        if (r.gate_idx % every != 0) continue;
        file.write(format_gate_event(r));
        file.write(format_truncation_event(r, settings.weight_cutoff, settings.coeff_cutoff));
    }
    file.write(format_engine_phases_event(stats));
    file.close();
}

}  // namespace vantor
