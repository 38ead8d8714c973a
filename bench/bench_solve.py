"""Solve benchmarks (rg_find_factor 3, at which these Ewald sums agree with
the rock-salt Madelung energy), run with the module built from this tree:

1. candidates scored per second for rock-salt MgO supercells of 32 to 256
   sites, with one recipe (Li+ and Al3+ on Mg) and with two (plus F- and N3-
   on O), next to the same run's cost of one full Ewald evaluation (the
   reference energy that every solve begins with);
2. the time to the global minimum of a neutral substitution, exhaustive
   enumeration here against pymatgen's OrderDisorderedStructureTransformation
   (EwaldMinimizer), with both minima side by side; pymatgen runs in the
   separate interpreter given by --pymatgen-python (bench/.venv);
3. the peak memory of an exhaustive solve as the number of candidates grows
   tenfold, with and without enumeration_save_memory.
"""

import argparse
import json
import math
import subprocess
import sys
import textwrap
import time

from model_dicts import recipe

import _tavpy

A = 4.21  # Å, MgO
FCC = [(0.0, 0.0, 0.0), (0.0, 0.5, 0.5), (0.5, 0.0, 0.5), (0.5, 0.5, 0.0)]


def magnesia(expansion, recipes):
    atoms = [{"kind": "Mg", "oxidation": 2.0, "x": x, "y": y, "z": z} for x, y, z in FCC]
    atoms += [{"kind": "O", "oxidation": -2.0, "x": (x + 0.5) % 1.0, "y": y, "z": z} for x, y, z in FCC]
    return {
        "lattice": {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0], "c": [0.0, 0.0, A]},
        "atoms": atoms,
        "supercell_expansion": list(expansion),
        "rg_find_factor": 3,
        "chop_level": 8.0,
        "output_prefix": "bench",
        "recipes": recipes,
    }



def cation_recipe(n_mg, li, al):
    return recipe("Mg", 2.0, n_mg, [("Li", 1.0, li), ("Al", 3.0, al)])


def anion_recipe(n_o, f, n):
    return recipe("O", -2.0, n_o, [("F", -1.0, f), ("N", -3.0, n)])


def timed_solve(ready, **options):
    start = time.perf_counter()
    result = _tavpy.solve({"ready": ready, "options": {"swap": False, **options}})
    return time.perf_counter() - start, result


def throughput():
    print("== candidates scored per second (exhaustive chunks, enumeration_save_memory)")
    print(f"{'sites':>5} {'recipes':>7} {'scored':>9} {'seconds':>8} {'per_sec':>10} {'full_ewald_ms':>13} {'speedup':>8}")
    for expansion in [(2, 2, 1), (2, 2, 2), (4, 2, 2), (4, 4, 2)]:
        cells = expansion[0] * expansion[1] * expansion[2]
        n = 4 * cells  # Mg sites, and as many O
        cases = [
            ("1", [cation_recipe(n, 2, 2)], 20000),
            # The primary recipe is the larger one; each of its candidates
            # runs through all n(n-1) of the other.
            ("2", [cation_recipe(n, 2, 2), anion_recipe(n, 1, 1)], max(1, 20000 // (n * (n - 1)))),
        ]
        for label, recipes, primaries in cases:
            ready = magnesia(expansion, recipes)
            seconds, result = timed_solve(ready, local_enumeration_limit=primaries, enumeration_save_memory=True)
            scored = result["summary"]["global_count_total"]
            full = result["summary"]["total_cpu_time"]
            per_sec = scored / (seconds - full)
            print(
                f"{2 * n:>5} {label:>7} {scored:>9} {seconds:>8.3f} {per_sec:>10.0f} {full * 1e3:>13.3f}"
                f" {per_sec * full:>8.1f}"
            )


PYMATGEN_CHILD = textwrap.dedent(
    """
    import json, sys, time
    from pymatgen.core import Lattice, Structure
    from pymatgen.transformations.standard_transformations import OrderDisorderedStructureTransformation
    from pymatgen.analysis.ewald import EwaldSummation
    p = json.loads(sys.stdin.read())
    n_mg = p["n_mg"]
    species, coords = [], []
    for kind, occ, xyz in p["sites"]:
        species.append(occ)
        coords.append(xyz)
    structure = Structure(Lattice(p["lattice"]), species, coords)
    start = time.perf_counter()
    ranked = OrderDisorderedStructureTransformation(algo=0).apply_transformation(structure, return_ranked_list=1)
    seconds = time.perf_counter() - start
    best = ranked[0]["structure"]
    energy = EwaldSummation(best).total_energy
    print(json.dumps({"seconds": seconds, "energy": energy, "ranked_energy": ranked[0]["energy"]}))
    """
)


def global_minimum(pymatgen_python):
    print()
    print("== time to the global minimum: two Li+ and two Al3+ on the Mg sites")
    print(f"{'sites':>5} {'candidates':>10} {'tavpy_s':>8} {'tavpy_min_eV':>14} {'pymatgen_s':>10} {'pymatgen_min_eV':>16}")
    for expansion in [(2, 1, 1), (2, 2, 1), (3, 2, 1)]:
        cells = expansion[0] * expansion[1] * expansion[2]
        n = 4 * cells
        ready = magnesia(expansion, [cation_recipe(n, 2, 2)])
        count = math.comb(n, 2) * math.comb(n - 2, 2)
        seconds, result = timed_solve(
            ready, enumeration_exhaust_all=True, enumeration_save_memory=True, local_enumeration_limit=4096
        )
        ours = result["summary"]["global_e_min"]
        theirs = "n/a"
        their_seconds = "n/a"
        if pymatgen_python:
            sites = []
            for i in range(expansion[0]):
                for j in range(expansion[1]):
                    for k in range(expansion[2]):
                        for atom in ready["atoms"]:
                            xyz = [(i + atom["x"]) / expansion[0], (j + atom["y"]) / expansion[1],
                                   (k + atom["z"]) / expansion[2]]
                            if atom["kind"] == "Mg":
                                occ = {"Mg2+": (n - 4) / n, "Li+": 2 / n, "Al3+": 2 / n}
                            else:
                                occ = {"O2-": 1.0}
                            sites.append((atom["kind"], occ, xyz))
            lattice = [[A * expansion[0], 0, 0], [0, A * expansion[1], 0], [0, 0, A * expansion[2]]]
            payload = json.dumps({"n_mg": n, "lattice": lattice, "sites": sites})
            out = subprocess.run([pymatgen_python, "-c", PYMATGEN_CHILD], input=payload, capture_output=True,
                                 text=True, check=True, timeout=3600).stdout
            answer = json.loads(out)
            theirs = f"{answer['energy']:.6f}"
            their_seconds = f"{answer['seconds']:.3f}"
        print(f"{2 * n:>5} {count:>10} {seconds:>8.3f} {ours:>14.6f} {their_seconds:>10} {theirs:>16}")


MEMORY_CHILD = textwrap.dedent(
    """
    import json, sys
    import _tavpy
    request = json.loads(sys.stdin.read())
    result = _tavpy.solve(request)
    # VmHWM starts afresh at exec, unlike ru_maxrss, which keeps the parent's.
    peak = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:"))
    print(json.dumps({"count": result["summary"]["global_count_total"], "peak_kib": peak}))
    """
)


def peak_memory():
    print()
    print("== peak memory of an exhaustive solve, 64 sites, as the candidates grow tenfold")
    print(f"{'save_memory':>11} {'candidates':>10} {'peak_MiB':>9}")
    ready = magnesia((2, 2, 2), [cation_recipe(32, 2, 2)])
    for save_memory, sizes in [(True, [2000, 20000, 200000]), (False, [2000, 20000])]:
        for size in sizes:
            request = {
                "ready": ready,
                "options": {
                    "swap": False,
                    "enumeration_save_memory": save_memory,
                    "local_enumeration_limit": 1000,
                    "local_enumeration_max_chunks": size // 1000,
                },
            }
            out = subprocess.run([sys.executable, "-c", MEMORY_CHILD], input=json.dumps(request),
                                 capture_output=True, text=True, check=True, timeout=3600).stdout
            answer = json.loads(out)
            print(f"{str(save_memory):>11} {answer['count']:>10} {answer['peak_kib'] / 1024:>9.1f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pymatgen-python", default=None, help="interpreter with pymatgen installed")
    args = parser.parse_args()
    throughput()
    global_minimum(args.pymatgen_python)
    peak_memory()


if __name__ == "__main__":
    main()
