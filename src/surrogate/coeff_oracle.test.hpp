#pragma once
// Test oracle for coefficient graphs, independent of the walks under test:
// plain recursion over small graphs that multiplies a coefficient out into
// its monomials, evaluates polynomials and graphs at given angles, and makes
// random shared graphs.
#include "surrogate/symcoeff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace vantor::oracle {

/// parameter -> (cos power, sin power); empty = the constant monomial.
using Monomial = std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;
/// One monomial of the multiplied-out sum before merging: its key and the
/// product of the constant and every Scale factor above it (innermost first).
using Path = std::pair<Monomial, double>;
/// Merged monomials: key -> sum of constants.
using Polynomial = std::map<Monomial, double>;

inline std::vector<Path> paths(const SymCoeff& n) {
    switch (n.tag()) {
        case SymCoeffOp::Const:
            return {Path{{}, n.value()}};
        case SymCoeffOp::Add: {
            std::vector<Path> out = paths(n.first());
            for (Path& p : paths(n.second())) out.push_back(std::move(p));
            return out;
        }
        case SymCoeffOp::Scale: {
            std::vector<Path> out = paths(n.child());
            for (Path& p : out) p.second = n.factor() * p.second;
            return out;
        }
        default: {
            std::vector<Path> out = paths(n.child());
            for (Path& p : out) {
                auto& powers = p.first[n.param()];
                (n.tag() == SymCoeffOp::Cos ? powers.first : powers.second) += 1;
            }
            return out;
        }
    }
}

inline std::vector<Path> paths(const CoeffRef& c) { return c ? paths(*c) : std::vector<Path>{}; }

/// Multiplied out and merged; monomials whose constants sum to zero are left out.
inline Polynomial expand(const CoeffRef& c) {
    Polynomial out;
    for (const Path& p : paths(c)) out[p.first] += p.second;
    std::erase_if(out, [](const auto& e) { return e.second == 0.0; });
    return out;
}

inline std::uint32_t frequency(const Monomial& m) {
    std::uint32_t f = 0;
    for (const auto& [p, powers] : m) f += powers.first + powers.second;
    return f;
}

inline double value(const Polynomial& poly, const std::vector<double>& theta) {
    double s = 0.0;
    for (const auto& [m, c] : poly) {
        double t = c;
        for (const auto& [p, powers] : m)
            t *= std::pow(std::cos(theta[p]), powers.first) * std::pow(std::sin(theta[p]), powers.second);
        s += t;
    }
    return s;
}

/// The graph's value node by node, with the same operations a tape performs
/// (table value times operand, factor times operand, a + b).
inline double direct_value(const SymCoeff& n, const std::vector<double>& table) {
    switch (n.tag()) {
        case SymCoeffOp::Const: return n.value();
        case SymCoeffOp::Add: return direct_value(n.first(), table) + direct_value(n.second(), table);
        case SymCoeffOp::Scale: return n.factor() * direct_value(n.child(), table);
        case SymCoeffOp::Cos: return table[2 * n.param()] * direct_value(n.child(), table);
        default: return table[2 * n.param() + 1] * direct_value(n.child(), table);
    }
}

inline std::vector<double> random_angles(std::mt19937_64& rng, std::size_t n) {
    std::uniform_real_distribution<double> u(-3.2, 3.2);
    std::vector<double> theta(n);
    for (double& t : theta) t = u(rng);
    return theta;
}

/// [cos t0, sin t0, cos t1, sin t1, ...]
inline std::vector<double> cos_sin_table(const std::vector<double>& theta) {
    std::vector<double> t;
    for (double x : theta) {
        t.push_back(std::cos(x));
        t.push_back(std::sin(x));
    }
    return t;
}

/// A random DAG: every new node is a Const or combines earlier nodes (so
/// subgraphs are shared); `nodes` holds every node made, the last one on top.
/// Constants and factors are small dyadic numbers or their multiples of 3, so
/// sums and products of a few hundred monomials stay exact.
inline std::vector<CoeffRef> random_dag(std::mt19937_64& rng, int size, std::uint32_t params) {
    static const double consts[] = {1.0, -2.0, 0.5, 3.0, -1.0, 0.25, 0.0, 1.0};
    static const double factors[] = {2.0, -0.5, 3.0, -1.0, 0.75, 0.125};
    std::vector<CoeffRef> nodes;
    auto pick = [&]() -> const CoeffRef& {
        // favour recent nodes so that graphs get deep
        const std::size_t n = nodes.size();
        const std::size_t back = std::uniform_int_distribution<std::size_t>(0, std::min<std::size_t>(n - 1, 5))(rng);
        return rng() % 3 ? nodes[n - 1 - back] : nodes[rng() % n];
    };
    nodes.push_back(sym_const(consts[rng() % 8]));
    while (static_cast<int>(nodes.size()) < size) {
        switch (rng() % 6) {
            case 0: nodes.push_back(sym_const(consts[rng() % 8])); break;
            case 1:
            case 2: {
                CoeffRef a = pick();
                nodes.push_back(sym_add(std::move(a), pick()));
                break;
            }
            case 3: nodes.push_back(sym_scale(factors[rng() % 6], pick())); break;
            case 4: nodes.push_back(sym_cos(static_cast<std::uint32_t>(rng() % params), pick())); break;
            default: nodes.push_back(sym_sin(static_cast<std::uint32_t>(rng() % params), pick())); break;
        }
    }
    return nodes;
}

}  // namespace vantor::oracle
