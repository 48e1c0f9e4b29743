#pragma once
// Small helpers shared by the engine's steps and passes: coefficient-type
// rules, the layer position, the busy-time clock, and the TermIndex-ceiling
// outcome.
#include "core/errors.hpp"
#include "core/storage/operator_index.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vantor {

/// Coefficient-type rules of an engine instance (Coeff = double or float).
/// A float64 factor is rounded once to Coeff (round to nearest) before it
/// multiplies a coefficient; magnitudes are taken in Coeff and widened
/// exactly to float64 for every comparison and plug-in call.
template <class Coeff>
struct CoeffRules {
    static_assert(std::is_same_v<Coeff, double> || std::is_same_v<Coeff, float>,
                  "coefficients are float64 or float32");
    /// A float64 factor in the coefficient type.
    static Coeff factor(double f) noexcept { return static_cast<Coeff>(f); }
    /// |c| taken in the coefficient type, widened to float64 (-0.0 gives +0.0, NaN stays NaN).
    static double magnitude(Coeff c) noexcept { return static_cast<double>(std::fabs(c)); }
};

/// Success with a count of rows, or the TermIndex ceiling reached somewhere.
struct RowCount {
    std::uint64_t rows = 0;
    bool ceiling = false;

    static RowCount ok(std::uint64_t n) noexcept { return {n, false}; }
    static RowCount ceiling_reached() noexcept { return {0, true}; }
};

/// Throws the run's RuntimeError for a ceiling outcome; returns the count otherwise.
inline std::uint64_t rows_or_throw(RowCount r) {
    if (r.ceiling) throw RuntimeError(kTermIndexCeilingMessage);
    return r.rows;
}

/// Monotonic start instant of a task; add_to() adds the elapsed nanoseconds
/// to a shared busy-time total with one atomic addition.
class BusyTimer {
public:
    BusyTimer() noexcept : start_(std::chrono::steady_clock::now()) {}
    std::uint64_t elapsed_ns() const noexcept {
        auto d = std::chrono::steady_clock::now() - start_;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
        return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    }
    /// Elapsed time as float64 seconds: whole seconds plus nanoseconds / 1e9.
    double elapsed_s() const noexcept {
        std::uint64_t ns = elapsed_ns();
        return static_cast<double>(ns / 1000000000ULL) + static_cast<double>(ns % 1000000000ULL) / 1e9;
    }
    void add_to(std::atomic<std::uint64_t>& total) const noexcept { total.fetch_add(elapsed_ns()); }

private:
    std::chrono::steady_clock::time_point start_;
};

}  // namespace vantor

// Expands M(Algebra, Coeff, W) for the seven key widths of one algebra and
// coefficient type.  Each algebra uses it for the extern declarations of its
// engine instances (engine_instances.hpp) and their explicit instantiations.
#define VANTOR_ENGINE_WIDTHS(M, ALGEBRA, COEFF) \
    M(ALGEBRA, COEFF, 1)                        \
    M(ALGEBRA, COEFF, 2)                        \
    M(ALGEBRA, COEFF, 4)                        \
    M(ALGEBRA, COEFF, 8)                        \
    M(ALGEBRA, COEFF, 16)                       \
    M(ALGEBRA, COEFF, 32)                       \
    M(ALGEBRA, COEFF, 64)
