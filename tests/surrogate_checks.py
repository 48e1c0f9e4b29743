"""What the surrogate build tests of both algebras share: a direct symbolic
expansion of the back-propagation (the reference for truncation, monomial
counts and records), the check of a build's event log, saved models, and
builds in a process whose address space is capped."""
import math
import pathlib
import struct

from event_log import events
from term_file_support import run_capped


class Expansion:
    """Back-propagation with every coefficient kept as its list of monomials
    (constant, sorted trigonometric factors (p, "c" | "s")), one per path, and
    the build's flush after every gate: equal monomials merged (simplify),
    then, unless fewer than min_terms terms are alive, monomials with more
    than `frequency` factors or a constant below `coefficient` dropped, and
    terms without monomials or heavier than `weight` removed.

    A fixed angle with |cos| < 1e-9 maps terms exactly, adding no factor and
    no staying part (the build folds it), except under a weight cutoff for a
    rotation that changes some weight (not algebra.folds(g)), which branches
    like any other fixed angle; |sin| < 1e-9 only scales.  algebra provides
    commutes(g, key), product(g, key) -> (phase, key) with G K = phase times
    the operator of key, weight(key), folds(g) and value(key, state), the
    key's expectation value on the reference state."""

    def __init__(self, algebra, terms, frequency=None, coefficient=None, weight_cutoff=None, min_terms=None,
                 simplify=False):
        self.algebra = algebra
        self.terms = {k: [(c, ())] for k, c in terms.items()}
        self.frequency, self.coefficient, self.weight = frequency, coefficient, weight_cutoff
        self.min_terms, self.simplify = min_terms, simplify
        self.records = []  # per gate: terms before the flush, terms after, monomials after

    def gate(self, g, param, angle):
        folds = (param is None and abs(math.cos(angle)) < 1e-9
                 and (self.weight is None or self.algebra.folds(g)))
        out, branches = {}, []
        for key, monos in self.terms.items():
            if self.algebra.commutes(g, key):
                out.setdefault(key, []).extend(monos)
                continue
            if param is None and abs(math.sin(angle)) < 1e-9:
                out.setdefault(key, []).extend((c * math.cos(angle), f) for c, f in monos)
                continue
            phase, prod = self.algebra.product(g, key)
            sign = -phase.imag
            if param is None:
                if not folds:
                    out.setdefault(key, []).extend((c * math.cos(angle), f) for c, f in monos)
                branches.append((prod, [(sign * math.sin(angle) * c, f) for c, f in monos]))
            else:
                out.setdefault(key, []).extend((c, tuple(sorted(f + ((param, "c"),)))) for c, f in monos)
                branches.append((prod, [(sign * c, tuple(sorted(f + ((param, "s"),)))) for c, f in monos]))
        for key, monos in branches:
            out.setdefault(key, []).extend(monos)
        self.terms = out
        self.flush()

    def flush(self):
        before = len(self.terms)
        if self.simplify:
            for key, monos in self.terms.items():
                merged = {}
                for c, f in monos:
                    merged[f] = merged.get(f, 0.0) + c
                self.terms[key] = [(c, f) for f, c in merged.items() if c != 0.0]
        if self.min_terms is None or before >= self.min_terms:
            for key in list(self.terms):
                monos = [(c, f) for c, f in self.terms[key]
                         if (self.frequency is None or len(f) <= self.frequency)
                         and (self.coefficient is None or abs(c) >= self.coefficient)]
                if not monos or (self.weight is not None and self.algebra.weight(key) > self.weight):
                    del self.terms[key]
                else:
                    self.terms[key] = monos
        self.records.append((before, len(self.terms), sum(len(m) for m in self.terms.values())))

    def run(self, gates):
        """gates: layers of (key, param_index or None, angle) in circuit order."""
        for layer in reversed(gates):
            for g, k, a in reversed(layer):
                self.gate(g, k, a)
        return self

    def value(self, params, state):
        def mono(c, f):
            return c * math.prod(math.cos(params[p]) if t == "c" else math.sin(params[p]) for p, t in f)

        return sum(self.algebra.value(k, state) * sum(mono(c, f) for c, f in m) for k, m in self.terms.items())

    def read_terms(self, state):
        """The terms a model keeps: those with a non-zero value on the reference state."""
        return {k: m for k, m in self.terms.items() if self.algebra.value(k, state) != 0.0}

    def assert_model(self, model, state, param_sets, tol):
        """The model's terms, monomials and values at each parameter set."""
        read = self.read_terms(state)
        assert model.n_monomials == sum(len(m) for m in read.values())
        assert model.n_terms == len(read)
        for params in param_sets:
            assert abs(model.evaluate(params) - self.value(params, state)) <= tol, params


def assert_build_log(path, gates, n_observable_terms, want, settings, partitions, inline_positions):
    """The event log of a build of `gates` (layers of (key, param_index,
    angle), each gate's qiskit_gate_idx its place in its layer) from an
    observable of that many distinct terms, against the Expansion `want` of
    the same build with the truncation `settings` (its keyword arguments)."""
    n_gates = sum(len(layer) for layer in gates)
    lines = events(path)
    assert [r["event"] for r in lines] == ["gate"] * n_gates + ["surrogate_merge"] * n_gates + ["engine_phases"]
    # Gates in processing order: the last layer first, its last gate first.
    order = [(len(gates) - 1 - l, i) for l in range(len(gates)) for i in reversed(range(len(gates[-1 - l])))]
    monomials_before = n_observable_terms
    for g, (gate, merge, (before, after, monomials)) in enumerate(zip(lines, lines[n_gates:], want.records)):
        layer_idx, qiskit = order[g]
        assert gate == {"event": "gate", "gate_idx": g, "layer_idx": len(gates) - 1 - layer_idx,
                        "qiskit_gate_idx": qiskit, "terms": after, "monomials": monomials,
                        "ms_per_gate": gate["ms_per_gate"]}
        assert merge == {"event": "surrogate_merge", "gate_idx": g, "layer_idx": gate["layer_idx"],
                         "qiskit_gate_idx": qiskit, "trigger": "emit", "terms_before": before, "terms_after": after,
                         "terms_discarded": before - after, "monomials_before": monomials_before,
                         "monomials_after": monomials,
                         "monomials_discarded": max(monomials_before - monomials, 0),
                         "frequency": settings.get("frequency"), "weight": settings.get("weight_cutoff"),
                         "coefficient": settings.get("coefficient"), "elapsed_ms": merge["elapsed_ms"]}
        monomials_before = monomials
    phases = lines[-1]
    assert (phases["partitions"], phases["terms"], phases["inline_positions"]) == (partitions, len(want.terms),
                                                                                   inline_positions)
    assert phases["claims_s"] == 0.0 and phases["claims_occupancy"] == 0.0
    assert phases["declined"] == 0 and phases["emitted"] == phases["visited"] > 0
    return phases


def bits(v):
    return struct.pack("<d", v)


def assert_saved_model_round_trip(model, model_class, path, param_sets):
    """model saved to path loads as an equal model of model_class that evaluates bit-identically."""
    model.save(str(path))
    loaded = model_class.load(str(path))
    assert type(loaded) is model_class
    assert (loaded.n_params, loaded.n_terms, loaded.n_monomials) == (model.n_params, model.n_terms, model.n_monomials)
    assert [bits(loaded.evaluate(p)) for p in param_sets] == [bits(model.evaluate(p)) for p in param_sets]
    assert [bits(v) for v in loaded.evaluate_batch(param_sets)] == [bits(v) for v in model.evaluate_batch(param_sets)]


# Builds on n units in one process capped at 400 MiB above the module: one
# past the cap (X then ZZ layers, three times, from Z on every unit: 2^n
# branches), then two of about a third of the cap (X on 19 units).  The
# operators are given as expressions in q and n.
CAPPED_BUILDS = """
    import sys
    sys.path.insert(0, {tests!r})
    from pauli_circuits import ParamCircuit as Circuit
    from pauli_circuits import ParamGate as Gate
    n = {n}
    obs = core.{observable}
    xs = [Gate(core.{x}, q) for q in range(n)]
    zz = [Gate(core.{zz}, q) for q in range(n - 1)]
    prop = core.{propagator}(n_threads=1)
    for layers in [[xs, zz] * 3, [xs[:19]], [xs[:19]]]:
        try:
            print(prop.build(obs, Circuit(layers, n)).evaluate([0.0] * n))
        except MemoryError:
            print("MemoryError")
"""


def capped_builds(propagator, observable, x, zz, n=24):
    """The output lines of CAPPED_BUILDS; the observable's value on the reference state is 1."""
    code = CAPPED_BUILDS.format(tests=str(pathlib.Path(__file__).resolve().parent), n=n, propagator=propagator,
                                observable=observable, x=x, zz=zz)
    out = run_capped(code, 400 * 2**20)
    assert out.returncode == 0, out.stderr
    return out.stdout.split()
