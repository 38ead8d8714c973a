"""A/B comparison of two builds of _tavpy on a fixed set of problems.

Each build runs in its own worker process (its module directory first on
sys.path); the parent sends the same calls to both, alternating which one
goes first, and takes the median time of each call over the repetitions.
Every returned value is compared after a canonical rendering (floats by
repr, so bit for bit; a RuntimeError by its text); wall-clock fields are left
out. Exits 1 when any result differs between the builds.

    python bench/ab_compare.py --old DIR --new DIR [--repetitions N]
"""

import argparse
import hashlib
import json
import statistics
import subprocess
import sys
import time
from fractions import Fraction

from model_dicts import recipe

# ---------------------------------------------------------------------------
# Problems. Approximate crystal positions are enough: what matters is the
# shape of the search (site counts, pool sizes, nested recipes).


def lattice(a, b, c):
    return {"a": [a, 0.0, 0.0], "b": [0.0, b, 0.0], "c": [0.0, 0.0, c]}


def ready_model(cell, atoms, expansion, recipes, prefix, rg_find_factor=1):
    return {
        "lattice": cell,
        "atoms": [{"kind": k, "oxidation": q, "x": x, "y": y, "z": z} for k, q, (x, y, z) in atoms],
        "supercell_expansion": list(expansion),
        "rg_find_factor": rg_find_factor,
        "chop_level": 8.0,
        "output_prefix": prefix,
        "recipes": recipes,
    }



def olivine_atoms():
    """LiFePO4 (Pnma), 28 sites per cell."""
    def four_c(x, z):
        return [(x, 0.25, z), (0.5 - x, 0.75, z + 0.5), (-x, 0.75, -z), (x + 0.5, 0.25, 0.5 - z)]

    def eight_d(x, y, z):
        return [(x, y, z), (0.5 - x, -y, z + 0.5), (-x, y + 0.5, -z), (x + 0.5, 0.5 - y, 0.5 - z),
                (-x, -y, -z), (x + 0.5, y, 0.5 - z), (x, 0.5 - y, z), (0.5 - x, y + 0.5, z + 0.5)]

    atoms = [("Li", 1.0, p) for p in [(0, 0, 0), (0.5, 0, 0.5), (0, 0.5, 0), (0.5, 0.5, 0.5)]]
    atoms += [("Fe", 2.0, p) for p in four_c(0.2822, 0.9747)]
    atoms += [("P", 5.0, p) for p in four_c(0.0950, 0.4182)]
    atoms += [("O", -2.0, p) for p in four_c(0.0968, 0.7428) + four_c(0.4571, 0.2060)
              + eight_d(0.1656, 0.0465, 0.2848)]
    return [(k, q, tuple(c % 1.0 for c in p)) for k, q, p in atoms]


def lifepo4(expansion, vacancies, primaries):
    """Li/vacancy ordering with as many Fe3+ for neutrality."""
    n = 4 * expansion[0] * expansion[1] * expansion[2]
    ready = ready_model(lattice(10.33, 6.01, 4.69), olivine_atoms(), expansion, [
        recipe("Li", 1.0, n, [("Va", 0.0, vacancies)]),
        recipe("Fe", 2.0, n, [("Fe3", 3.0, vacancies)]),
    ], "lfp")
    return ready, primaries


def perovskite_atoms():
    return [("Sr", 2.0, (0.0, 0.0, 0.0)), ("Ti", 4.0, (0.5, 0.5, 0.5)), ("O", -2.0, (0.5, 0.5, 0.0)),
            ("O", -2.0, (0.5, 0.0, 0.5)), ("O", -2.0, (0.0, 0.5, 0.5))]


def srtio3(expansion, iron, primaries):
    """Fe3+ on Ti with one O vacancy per two Fe."""
    cells = expansion[0] * expansion[1] * expansion[2]
    ready = ready_model(lattice(3.905, 3.905, 3.905), perovskite_atoms(), expansion, [
        recipe("Ti", 4.0, cells, [("Fe", 3.0, iron)]),
        recipe("O", -2.0, 3 * cells, [("Vo", 0.0, iron // 2)]),
    ], "sto")
    return ready, primaries


def rutile_atoms():
    u = 0.305
    return [("Ti", 4.0, (0.0, 0.0, 0.0)), ("Ti", 4.0, (0.5, 0.5, 0.5)), ("O", -2.0, (u, u, 0.0)),
            ("O", -2.0, (1 - u, 1 - u, 0.0)), ("O", -2.0, (0.5 + u, 0.5 - u, 0.5)),
            ("O", -2.0, (0.5 - u, 0.5 + u, 0.5))]


def tio2(expansion, pairs, primaries):
    """Nb5+ and Ti3+ in pairs on the Ti sites: one recipe."""
    n = 2 * expansion[0] * expansion[1] * expansion[2]
    ready = ready_model(lattice(4.594, 4.594, 2.959), rutile_atoms(), expansion, [
        recipe("Ti", 4.0, n, [("Nb", 5.0, pairs), ("Ti3", 3.0, pairs)]),
    ], "rutile")
    return ready, primaries


def slab_cube(l):
    """Simple cubic sites 2 Å apart; the canonical expansion puts cations
    and anions in two slabs, so that every round finds an exchange."""
    half = l * l * l // 2
    return ready_model(lattice(2.0, 2.0, 2.0), [("X", 0.0, (0.0, 0.0, 0.0))], (l, l, l),
                       [recipe("X", 0.0, 0, [("A", 1.0, half), ("B", -1.0, half)])], "cube")


def solve_call(problem, save_memory=True):
    ready, primaries = problem
    return ("solve", {"ready": ready, "options": {
        "swap": False, "enumeration_save_memory": save_memory, "local_enumeration_limit": primaries}})


def swap_call(l, rounds, mode=1):
    return ("compute_swap_loop", slab_cube(l), {"max_swap": rounds, "mode": mode})


def generalized_call(l, starts, steps):
    return ("compute_generalized_swap_loop", slab_cube(l), {
        "number_starts": starts, "max_steps_per_start": steps, "seed": 7,
        "site_groups": [{"name": "ions", "source_kind": "X", "allowed": ["A", "B"]}],
        "element_charges": [{"kind": "A", "oxidation": 1.0}, {"kind": "B", "oxidation": -1.0}],
    })


def conversion_call(n_atoms, number=float, other_key=None):
    """A solve input of n_atoms listed atoms whose expansion no supercell
    fits in: the call is the input's conversion, then one check's error.
    Each coordinate is number(float), so that the same positions can be
    given as Python numbers that take the slower path to a double; with
    other_key, every atom also holds that key, which is no str, so that
    each of its lookups may compare keys in Python code."""
    atoms = [("A" if k % 2 else "B", 1.0 if k % 2 else -1.0,
              tuple(number((k * f) % 1.0) for f in (0.6180339887, 0.4142135624, 0.7320508076)))
             for k in range(n_atoms)]
    ready = ready_model(lattice(100.0, 100.0, 100.0), atoms, (2147483647,) * 3, [], "conversion")
    if other_key is not None:
        ready["atoms"] = [{other_key: None, **atom} for atom in ready["atoms"]]
    return ("solve", {"ready": ready, "options": {"swap": False}})


SWAP_ROUNDS = 12

CASES = [
    # (name, sites, call)
    ("solve rutile Nb/Ti3 one recipe", 48, solve_call(tio2((2, 2, 2), 3, 40000))),
    ("solve SrTiO3 4 Fe/2 Vo", 60, solve_call(srtio3((3, 2, 2), 4, 100))),
    ("solve LiFePO4 Li/Va nested", 112, solve_call(lifepo4((2, 1, 2), 3, 120))),
    ("solve LiFePO4 kept entries", 112, solve_call(lifepo4((2, 1, 2), 2, 20), save_memory=False)),
    ("solve SrTiO3 Fe/Vo nested", 135, solve_call(srtio3((3, 3, 3), 2, 1000))),
    ("solve SrTiO3 4 Fe/2 Vo", 135, solve_call(srtio3((3, 3, 3), 4, 8))),
    ("swap loop 1 round", 216, swap_call(6, 1)),
    (f"swap loop {SWAP_ROUNDS} rounds", 216, swap_call(6, SWAP_ROUNDS)),
    ("swap loop first improvement", 216, swap_call(6, 40, mode=2)),
    ("generalized swap", 64, generalized_call(4, 4, 20)),
    ("generalized swap", 216, generalized_call(6, 1, 10)),
    ("solve input conversion", 100000, conversion_call(100000)),
    # Exact rationals equal to the floats above: the same refusal, each
    # coordinate reached through its __float__.
    ("solve input conversion, Fraction coordinates", 100000, conversion_call(100000, Fraction)),
    ("solve input conversion, atoms with an int key", 100000, conversion_call(100000, other_key=0)),
]

# Wall-clock values: the only fields that may differ between two runs.
TIMED_KEYS = {"total_cpu_time", "elapsed_sec"}
TIMED_MARKERS = ("elapsed_sec=", "time=", "_time")


def canonical(value, out):
    if isinstance(value, dict):
        out.append("{")
        for key, item in value.items():
            out.append(repr(key) + ":")
            canonical("<timed>" if key in TIMED_KEYS else item, out)
        out.append("}")
    elif isinstance(value, (list, tuple)):
        out.append("[")
        for item in value:
            canonical(item, out)
        out.append("]")
    elif isinstance(value, str) and any(m in value for m in TIMED_MARKERS):
        out.append("<timed line>")
    else:
        out.append(type(value).__name__ + ":" + repr(value))


def fingerprint(result):
    """One hash per top-level key, so that a difference names its field."""
    parts = {}
    for key, item in result.items():
        out = []
        canonical("<timed>" if key in TIMED_KEYS else item, out)
        parts[key] = hashlib.sha256("".join(out).encode()).hexdigest()
    return parts


def worker(module_dir):
    sys.path.insert(0, module_dir)
    import _tavpy

    for line in sys.stdin:
        name, *args = CASES[json.loads(line)][2]
        function = getattr(_tavpy, name)
        start = time.perf_counter()
        try:
            result = function(*args)
        except RuntimeError as error:
            result = {"error": str(error)}
        seconds = time.perf_counter() - start
        print(json.dumps({"seconds": seconds, "fingerprint": fingerprint(result),
                          "module": _tavpy.__file__}), flush=True)


class Build:
    def __init__(self, label, module_dir):
        self.label = label
        self.process = subprocess.Popen([sys.executable, __file__, "--worker", module_dir],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def run(self, case):
        self.process.stdin.write(json.dumps(case) + "\n")
        self.process.stdin.flush()
        reply = self.process.stdout.readline()
        if not reply:
            raise RuntimeError(f"the {self.label} worker stopped")
        return json.loads(reply)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--old", help="directory holding the old build's _tavpy")
    parser.add_argument("--new", help="directory holding the new build's _tavpy")
    parser.add_argument("--old-label", default="old")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker)
        return 0

    old, new = Build(args.old_label, args.old), Build("new", args.new)
    times = {i: ([], []) for i in range(len(CASES))}
    differences = []
    try:
        for case in range(len(CASES)):  # warm-up, and the equality check
            a, b = old.run(case), new.run(case)
            if a["module"] == b["module"]:
                raise RuntimeError("both workers loaded the same module: " + a["module"])
            for key in sorted(set(a["fingerprint"]) | set(b["fingerprint"])):
                if a["fingerprint"].get(key) != b["fingerprint"].get(key):
                    differences.append(f"{CASES[case][0]} ({CASES[case][1]} sites): {key}")
        for rep in range(args.repetitions):
            for case in range(len(CASES)):
                pair = (old, new) if (rep + case) % 2 == 0 else (new, old)
                for build in pair:
                    answer = build.run(case)
                    times[case][build is new].append(answer["seconds"])
    finally:
        old.close()
        new.close()

    print(f"median of {args.repetitions} interleaved runs, {args.old_label} against this tree")
    width = max(len(name) for name, _, _ in CASES)
    print(f"{'case':<{width}} {'sites':>5} {args.old_label + '_s':>10} {'new_s':>9} {'speedup':>8}")
    medians = {}
    for case, (name, sites, _) in enumerate(CASES):
        t_old = statistics.median(times[case][0])
        t_new = statistics.median(times[case][1])
        medians[name] = (t_old, t_new)
        print(f"{name:<{width}} {sites:>5} {t_old:>10.4f} {t_new:>9.4f} {t_old / t_new:>8.2f}")
    # A round of the swap loop: the set-up (cache, full sums) taken out.
    r1_old, r1_new = medians["swap loop 1 round"]
    rn_old, rn_new = medians[f"swap loop {SWAP_ROUNDS} rounds"]
    per_old = (rn_old - r1_old) / (SWAP_ROUNDS - 1)
    per_new = (rn_new - r1_new) / (SWAP_ROUNDS - 1)
    print(f"{'swap loop per round':<{width}} {216:>5} {per_old:>10.4f} {per_new:>9.4f}"
          f" {per_old / per_new:>8.2f}")
    if differences:
        print("results differ:")
        for line in differences:
            print("  " + line)
        return 1
    print("every result equal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
