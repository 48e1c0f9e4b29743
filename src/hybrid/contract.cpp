#include "hybrid/contract.hpp"

#include "core/errors.hpp"
#include "core/interrupt.hpp"
#include "core/pool/worker_pool.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vantor {
namespace {

/// Pauli codes of a factor.
enum : std::uint8_t { kX = 0, kY = 1, kZ = 2 };

/// The Pauli matrices op[s'][s] by code; -i and -1 carry the negative zero
/// of a negation.
const SiteOperator kPauliMatrices[3] = {
    {Complex(0.0, 0.0), Complex(1.0, 0.0), Complex(1.0, 0.0), Complex(0.0, 0.0)},
    {Complex(0.0, 0.0), Complex(-0.0, -1.0), Complex(0.0, 1.0), Complex(0.0, 0.0)},
    {Complex(1.0, 0.0), Complex(0.0, 0.0), Complex(0.0, 0.0), Complex(-1.0, -0.0)},
};

struct Factor {
    std::uint64_t site;
    std::uint8_t code;
};

/// Row i's positions and the split between its x part and its z part.
struct RowParts {
    std::span<const std::uint32_t> x;
    std::span<const std::uint32_t> z;
};

RowParts row_parts(const TermStore<double>& store, std::size_t i) {
    check_invariant(i + 1 < store.keys.offsets.size(), "term index past the key offsets");
    const std::uint64_t begin = store.keys.offsets[i], end = store.keys.offsets[i + 1];
    check_invariant(begin <= end && end <= store.keys.positions.size(), "term key outside the position array");
    const std::span<const std::uint32_t> run(store.keys.positions.data() + begin, end - begin);
    const auto split = std::lower_bound(run.begin(), run.end(), store.keys.bits_per_plane);
    const std::size_t e = static_cast<std::size_t>(split - run.begin());
    return {run.first(e), run.subspan(e)};
}

/// The factors of row i in ascending site order: x only is X, x and z is Y,
/// z only is Z.
std::vector<Factor> factors_of(const TermStore<double>& store, std::size_t i) {
    const RowParts parts = row_parts(store, i);
    const std::uint64_t bits = store.keys.bits_per_plane;
    std::vector<Factor> out;
    out.reserve(parts.x.size() + parts.z.size());
    std::size_t xi = 0, zi = 0;
    while (xi < parts.x.size() || zi < parts.z.size()) {
        const bool has_x = xi < parts.x.size(), has_z = zi < parts.z.size();
        const std::uint64_t x = has_x ? parts.x[xi] : 0, z = has_z ? parts.z[zi] - bits : 0;
        if (has_x && has_z && x == z) {
            out.push_back({x, kY});
            ++xi, ++zi;
        } else if (has_x && (!has_z || x < z)) {
            out.push_back({x, kX});
            ++xi;
        } else {
            out.push_back({z, kZ});
            ++zi;
        }
    }
    return out;
}

/// value * 2^-exp.  Powers beyond any double's range are clamped, which
/// changes nothing: the result is already zero or infinite there.
Complex lowered(const ScaledComplex& v, std::int64_t exp) {
    const std::int64_t power = std::clamp<std::int64_t>(v.exp - exp, INT_MIN / 2, INT_MAX / 2);
    if (power == 0) return v.value;
    return {std::ldexp(v.value.real(), static_cast<int>(power)), std::ldexp(v.value.imag(), static_cast<int>(power))};
}

/// Sum of v in index order, starting from +0.
Complex ordered_sum(std::span<const Complex> v) {
    Complex s(0.0, 0.0);
    for (const Complex& c : v) s += c;
    return s;
}

/// Runs of at most this many terms are summed in order; longer ones are
/// halved (the first half takes floor(len / 2)) and their sums added.
constexpr std::size_t kLeafTerms = 64;

Complex halving_sum(std::span<const Complex> v) {
    if (v.size() <= kLeafTerms) return ordered_sum(v);
    const std::size_t half = v.size() / 2;
    const Complex first = halving_sum(v.first(half));
    const Complex second = halving_sum(v.subspan(half));
    return first + second;
}

}  // namespace

void check_term_sites(const TermStore<double>& store, std::uint64_t n_sites) {
    const std::uint64_t bits = store.keys.bits_per_plane;
    for (std::size_t i = 0; i < store.size(); ++i) {
        // Each part ascends, so its first position at or beyond n_sites is its lowest such qubit.
        const RowParts parts = row_parts(store, i);
        std::optional<std::uint64_t> qubit;
        const auto x = std::lower_bound(parts.x.begin(), parts.x.end(), n_sites);
        if (x != parts.x.end()) qubit = *x;
        const auto z = std::lower_bound(parts.z.begin(), parts.z.end(), bits + n_sites);
        if (z != parts.z.end()) qubit = std::min(qubit.value_or(*z - bits), *z - bits);
        if (qubit)
            throw ValueError("observable acts on qubit " + std::to_string(*qubit) + ", outside the state's " +
                             std::to_string(n_sites) + " sites");
    }
}

ScaledComplex term_expectation(const TermContext& ctx, std::size_t i) {
    const std::vector<Factor> factors = factors_of(ctx.store, i);
    const std::vector<MpsTensor>& sites = ctx.mps.tensors;
    const MpsEnvironments& envs = ctx.envs;
    check_invariant(envs.left.size() == sites.size() + 1 && envs.right.size() == sites.size() + 1 &&
                        envs.left_exp.size() == envs.left.size() && envs.right_exp.size() == envs.right.size(),
                    "environments do not match the state");
    check_invariant(i < ctx.store.coefficients.size(), "term store is missing a coefficient");
    const double c = ctx.store.coefficients[i];

    Complex value;
    std::int64_t exp = 0;
    if (factors.empty()) {
        // The identity: <Psi|Psi>.
        const Environment& norm = envs.left.back();
        check_invariant(!norm.empty(), "the last left environment is empty");
        value = norm[0];
        exp = envs.left_exp.back();
    } else {
        const std::uint64_t first = factors.front().site, last = factors.back().site;
        check_invariant(last < sites.size(), "term factor beyond the last site");
        Environment e = envs.left[first];
        exp = envs.left_exp[first];
        std::size_t next = 0;
        for (std::uint64_t j = first; j <= last; ++j) {
            const SiteOperator* op = nullptr;
            if (next < factors.size() && factors[next].site == j) op = &kPauliMatrices[factors[next++].code];
            e = transfer_step(e, sites[j].chi_l, sites[j], op);
            exp += 2 * sites[j].exp + rescale(e);
        }
        // Ket index with ket index, bra index with bra index.
        const Environment& r = envs.right[last + 1];
        exp += envs.right_exp[last + 1];
        value = Complex(0.0, 0.0);
        for (std::size_t k = 0; k < std::min(e.size(), r.size()); ++k) value += textbook_product(e[k], r[k]);
    }
    // The coefficient joins as mantissa and power of two, so that a large or
    // tiny c cannot overflow the value before it is brought to N's scale.
    int c_exp = 0;
    const double c_mant = std::isfinite(c) ? std::frexp(c, &c_exp) : c;
    return {.value = {value.real() * c_mant, value.imag() * c_mant}, .exp = exp + c_exp};
}

Complex sum_term_expectations(const Mps& mps, const MpsEnvironments& envs, const TermStore<double>& store,
                              WorkerPool& pool, std::int64_t exp) {
    check_term_sites(store, mps.n_sites);
    const TermContext ctx{.store = store, .mps = mps, .envs = envs};
    const std::size_t count = store.size();
    if (count < kParallelTermThreshold) {
        Complex s(0.0, 0.0);
        for (std::size_t i = 0; i < count; ++i) {
            check_interrupt();
            s += lowered(term_expectation(ctx, i), exp);
        }
        return s;
    }
    // Chunks start at one term per worker and double while a chunk takes less
    // than kChunkTime, so that pending signals are seen between chunks however
    // long a term takes.  Each value lands at its own index: the chunking does
    // not change the result.
    constexpr auto kChunkTime = std::chrono::milliseconds(10);
    std::vector<Complex> values(count);
    std::size_t chunk = pool.thread_count();
    for (std::size_t done = 0; done < count;) {
        check_interrupt();
        const std::size_t len = std::min(chunk, count - done);
        const auto start = std::chrono::steady_clock::now();
        pool.for_each_range(len, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = done + begin; i < done + end; ++i) values[i] = lowered(term_expectation(ctx, i), exp);
        });
        if (std::chrono::steady_clock::now() - start < kChunkTime) chunk = std::min(2 * chunk, count);
        done += len;
    }
    return halving_sum(values);
}

double normalised_expectation(const Mps& mps, const MpsEnvironments& envs, const TermStore<double>& store,
                              WorkerPool& pool) {
    check_invariant(!envs.left.empty() && !envs.left.back().empty() && envs.left_exp.size() == envs.left.size(),
                    "the last left environment is empty");
    // N's mantissa is brought into [0.5, 1) and S is taken at N's power of
    // two, so S / N is formed from numbers of the size of the result.
    Complex n = envs.left.back()[0];
    const std::int64_t power = rescale(std::span<Complex>(&n, 1), 0);
    const Complex s = sum_term_expectations(mps, envs, store, pool, envs.left_exp.back() + power);
    return (s.real() * n.real() + s.imag() * n.imag()) / (n.real() * n.real() + n.imag() * n.imag());
}

}  // namespace vantor
