"""Domain-wall melting of spinless fermions in the t-V chain, as Majorana rotations.

    H = -t sum_i (c_i^+ c_{i+1} + h.c.) + V sum_i n_i n_{i+1}

on an open chain, started from the Fock state with the left half filled (or
from the density wave 1010...).  The evolution is a second-order Trotter
circuit; the densities <n_i(t)> near the wall and the correlator
<n_{c-1} n_c> across it are back-propagated one observable at a time and
evaluated on the Fock state, keeping terms whose coefficient is at least the
cutoff.  (V = 2t is the isotropic point of the equivalent XXZ chain: below it
the wall melts ballistically, well above it the wall stays sharp.)  At the
defaults the densities are within 0.01 of an exact state-vector run of the
same circuit; a lower cutoff tightens this at a steeply growing term count.

Conventions.  Jordan-Wigner with site k on qubit k (bit k of the Fock state
is n_k): c_k = (gamma_2k + i gamma_2k+1) / 2.  The engine's monomial on modes
a < b is M(a, b) = i gamma_a gamma_b and on a < b < c < d it is
gamma_a gamma_b gamma_c gamma_d, so for i < j

    n_k                 = (1 + M(2k, 2k+1)) / 2
    c_i^+ c_j + h.c.    = (M(2i, 2j+1) - M(2i+1, 2j)) / 2
    n_i n_j             = (1 + M(2i, 2i+1) + M(2j, 2j+1) - M(2i, 2i+1, 2j, 2j+1)) / 4.

A gate (G, theta) is exp(-i theta G / 2), so exp(-i tau a G) is (G, 2 a tau);
the two monomials of a hopping term commute, as do all the interaction terms.

    python examples/fermion_chain.py [--sites 200] [--steps 10] [--dt 0.2] [--t 1] [--V 1]
                                     [--state wall|cdw] [--cutoff 1e-4] [--dtype float64] [--threads N]
"""
import argparse
import time

import vantor
from vantor import Circuit, Gate

# One second-order step: even bonds, odd bonds, interaction, odd bonds, even bonds.
STRANG_STEP = [("even", 0.5), ("odd", 0.5), ("interaction", 1.0), ("odd", 0.5), ("even", 0.5)]


def majorana(n_sites, *modes):
    return vantor.MajoranaMonomial(sum(1 << a for a in modes), 2 * n_sites)


def density(n_sites, k, dtype="float64"):
    """n_k = (1 + M(2k, 2k+1)) / 2."""
    return vantor.MajoranaTermSum({majorana(n_sites): 0.5, majorana(n_sites, 2 * k, 2 * k + 1): 0.5}, dtype)


def density_pair(n_sites, i, j, dtype="float64"):
    """n_i n_j for i < j."""
    return vantor.MajoranaTermSum({majorana(n_sites): 0.25, majorana(n_sites, 2 * i, 2 * i + 1): 0.25,
                                 majorana(n_sites, 2 * j, 2 * j + 1): 0.25,
                                 majorana(n_sites, 2 * i, 2 * i + 1, 2 * j, 2 * j + 1): -0.25}, dtype)


def schedule(steps):
    """The layers of `steps` second-order steps as (kind, fraction of dt); the
    half layers that meet between two steps are merged into one."""
    out = []
    for _ in range(steps):
        for kind, fraction in STRANG_STEP:
            if out and out[-1][0] == kind:
                out[-1] = (kind, out[-1][1] + fraction)
            else:
                out.append((kind, fraction))
    return out


def layer_terms(n_sites, kind, tau, t, v):
    """(generator, angle) pairs of exp(-i tau H_kind)."""
    if kind == "interaction":
        # V n_i n_j: the quartic monomial per bond, and the bilinear of each site
        # once per bond it belongs to (d_k bonds), up to a global phase.
        quartic = [(majorana(n_sites, 2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 3), -v * tau / 2)
                   for i in range(n_sites - 1)]
        bonds = [(k > 0) + (k < n_sites - 1) for k in range(n_sites)]
        return quartic + [(majorana(n_sites, 2 * k, 2 * k + 1), v * tau * d / 2) for k, d in enumerate(bonds)]
    first = 0 if kind == "even" else 1
    out = []
    for i in range(first, n_sites - 1, 2):
        j = i + 1
        out += [(majorana(n_sites, 2 * i, 2 * j + 1), -t * tau), (majorana(n_sites, 2 * i + 1, 2 * j), t * tau)]
    return out


def tv_circuit(n_sites, steps, dt, t=1.0, v=1.0):
    """The Trotter circuit for time steps * dt, one layer per entry of schedule(steps)."""
    layers, index = [], 0
    for kind, fraction in schedule(steps):
        layer = []
        for generator, angle in layer_terms(n_sites, kind, fraction * dt, t, v):
            layer.append(Gate(generator, angle, qiskit_gate_idx=index))
            index += 1
        layers.append(layer)
    return Circuit(layers)


def fock_state(n_sites, kind):
    """Bit k set where site k is occupied: the left half ("wall") or every even site ("cdw")."""
    if kind == "wall":
        return (1 << (n_sites // 2)) - 1
    return sum(1 << k for k in range(0, n_sites, 2))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sites", type=int, default=200)
    parser.add_argument("--steps", type=int, default=10)
    parser.add_argument("--dt", type=float, default=0.2)
    parser.add_argument("--t", type=float, default=1.0, help="hopping")
    parser.add_argument("--V", type=float, default=1.0, help="nearest-neighbour interaction")
    parser.add_argument("--state", choices=["wall", "cdw"], default="wall")
    parser.add_argument("--window", type=int, default=4, help="sites shown on each side of the centre")
    parser.add_argument("--cutoff", type=float, default=1e-4, help="coefficient cutoff")
    parser.add_argument("--dtype", choices=["float64", "float32"], default="float64")
    parser.add_argument("--threads", type=int, default=None)
    args = parser.parse_args(argv)

    n, c = args.sites, args.sites // 2
    circuit = tv_circuit(n, args.steps, args.dt, args.t, args.V)
    state = fock_state(n, args.state)
    propagator = vantor.MajoranaPropagator(truncation=vantor.CoefficientTruncator(args.cutoff), n_threads=args.threads)
    print(f"t-V chain, {n} sites, t = {args.t:g}, V = {args.V:g}, {args.state} state; {args.steps} Trotter steps of "
          f"dt = {args.dt:g} (time {args.steps * args.dt:g}, {sum(map(len, circuit.layers))} gates); "
          f"cutoff {args.cutoff:g}, {args.dtype}")
    print(f"{'site':>6} {'<n_i(t)>':>10} {'<n_i(0)>':>9} {'peak terms':>11}")
    start, peak, densities = time.perf_counter(), 0, {}
    for k in range(max(c - args.window, 0), min(c + args.window, n)):
        r = propagator.expectation_value(density(n, k, args.dtype), circuit, state)
        densities[k], peak = r.expectation_value, max(peak, max(r.n_terms))
        print(f"{k:>6} {r.expectation_value:>10.6f} {(state >> k) & 1:>9} {max(r.n_terms):>11}")
    r = propagator.expectation_value(density_pair(n, c - 1, c, args.dtype), circuit, state)
    peak = max(peak, max(r.n_terms))
    connected = r.expectation_value - densities[c - 1] * densities[c]
    print(f"<n_{c - 1} n_{c}> = {r.expectation_value:.6f}, connected {connected:.6f} ({max(r.n_terms)} terms at most)")
    print(f"terms: {peak} at most in one run; time: {time.perf_counter() - start:.2f} s "
          f"for {len(densities) + 1} observables")


if __name__ == "__main__":
    main()
