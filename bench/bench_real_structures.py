"""Ordering problems built from the crystal structures that pymatgen ships in
its own package, solved exhaustively by solve (the module built from this
tree) and by pymatgen's OrderDisorderedStructureTransformation side by side.
Prints one markdown table: the time to the lowest energy, both lowest
energies, whether the two lowest structures are the same (StructureMatcher),
and what solve reports that the peer does not (the highest energy and the
energy table of every candidate).

Every problem keeps each supercell neutral: a Li vacancy comes with one
Fe2+ -> Fe3+, two Fe3+ on Ti4+ sites with one O vacancy, one Nb5+ with one
Ti3+. A vacancy is a site of charge 0 for solve (its Ewald energy is that of
the empty site) and an empty site for pymatgen.

pymatgen runs in the interpreter given by --pymatgen-python (bench/.venv),
through bench/real_structures_peer.py.
"""

import argparse
import json
import math
import statistics
import subprocess
import time
from pathlib import Path

import _tavpy

PEER = str(Path(__file__).with_name("real_structures_peer.py"))
VACANCY = "X"
# Ewald settings at which solve's energies agree with pymatgen's EwaldSummation.
RG_FIND_FACTOR = 3
CHOP_LEVEL = 8.0
# A peer run that would take much over three minutes is stopped and reported
# as such; at these sizes it has always ended well before.
PEER_TIMEOUT_S = 240
# Each side runs this many times; the table gives the median time.
REPEATS = 3


class Recipe:
    """Every site of `source` takes part; `mods` are (kind, element or None
    for a vacancy, charge, count)."""

    def __init__(self, source, charge, mods):
        self.source, self.charge, self.mods = source, charge, mods


def lithium_vacancies(k):
    """Li(1-x)FePO4: k Li vacancies with k Fe2+ -> Fe3+."""
    return [Recipe("Li", 1.0, [(VACANCY, None, 0.0, k)]), Recipe("Fe", 2.0, [("Fe3", "Fe", 3.0, k)])]


def iron_with_oxygen_vacancies(k):
    """SrTi(1-x)Fe(x)O(3-x/2): 2k Fe3+ on Ti4+ with k O vacancies."""
    return [Recipe("Ti", 4.0, [("Fe", "Fe", 3.0, 2 * k)]), Recipe("O", -2.0, [(VACANCY, None, 0.0, k)])]


def niobium_with_titanium3(k):
    """k Nb5+ and k Ti3+ on the Ti4+ sites."""
    return [Recipe("Ti", 4.0, [("Nb", "Nb", 5.0, k), ("Ti3", "Ti", 3.0, k)])]


# (shipped cell, supercell expansion, recipes of dopant level k, the levels):
# from about 1e3 to 1e6 candidates.
PROBLEMS = [
    ("LiFePO4", (2, 2, 1), lithium_vacancies, [2, 3]),
    ("SrTiO3", (3, 2, 2), iron_with_oxygen_vacancies, [1, 2]),
    ("SrTiO3", (3, 3, 3), iron_with_oxygen_vacancies, [1]),
    ("TiO2", (2, 2, 1), niobium_with_titanium3, [2, 3, 4]),
]


def peer(python, request):
    out = subprocess.run([python, PEER], input=json.dumps(request), capture_output=True, text=True,
                         timeout=PEER_TIMEOUT_S)
    if out.returncode != 0:
        raise RuntimeError(f"pymatgen side failed on {request['command']!r}:\n{out.stderr}")
    return json.loads(out.stdout)


def supercell(cell, expansion):
    """The supercell in solve's own site order, so a site index means the same
    site on both sides."""
    nx, ny, nz = expansion
    lattice = [[v * n for v in row] for row, n in zip(cell["lattice"], expansion)]
    sites = []
    for i in range(nx):
        for j in range(ny):
            for k in range(nz):
                for element, charge, (x, y, z) in cell["sites"]:
                    sites.append((element, charge, [(i + x) / nx, (j + y) / ny, (k + z) / nz]))
    return lattice, sites


def source_sites(cell, expansion, source):
    return math.prod(expansion) * sum(1 for element, *_ in cell["sites"] if element == source)


def candidate_count(recipes, cell, expansion):
    count = 1
    for recipe in recipes:
        left = source_sites(cell, expansion, recipe.source)
        for *_, n in recipe.mods:
            count *= math.comb(left, n)
            left -= n
    return count


def ready_model(cell, expansion, recipes):
    a, b, c = cell["lattice"]
    return {
        "lattice": {"a": a, "b": b, "c": c},
        "atoms": [{"kind": e, "oxidation": q, "x": x, "y": y, "z": z} for e, q, (x, y, z) in cell["sites"]],
        "supercell_expansion": list(expansion),
        "rg_find_factor": RG_FIND_FACTOR,
        "chop_level": CHOP_LEVEL,
        "output_prefix": "real",
        "recipes": [
            {
                "from": r.source,
                "oxidation": r.charge,
                "random_pickup": source_sites(cell, expansion, r.source),
                "random_pickup_trial": 0,
                "modifications": [{"to": kind, "oxidation": q, "count": n} for kind, _, q, n in r.mods],
            }
            for r in recipes
        ],
    }


def disordered_sites(sites, recipes):
    """Each site of a recipe's source holds every outcome at its fraction."""
    by_source = {r.source: r for r in recipes}
    total = {r.source: sum(1 for e, *_ in sites if e == r.source) for r in recipes}
    rows = []
    for element, charge, xyz in sites:
        recipe = by_source.get(element)
        if recipe is None:
            rows.append(({element: [[charge, 1.0]]}, xyz))
            continue
        n = total[element]
        occupancy = {element: [[charge, (n - sum(m[3] for m in recipe.mods)) / n]]}
        for _, target, q, count in recipe.mods:
            if target is not None:
                occupancy.setdefault(target, []).append([q, count / n])
        rows.append((occupancy, xyz))
    return rows


def lowest_sites(result, recipes):
    """solve's lowest structure as [element or None, charge, xyz] rows."""
    element = {kind: target for r in recipes for kind, target, _, _ in r.mods}
    return [[element.get(s["kind"], s["kind"]), s["oxidation"], [s["x"], s["y"], s["z"]]]
            for s in result["best"]["structure"]["sites"]]


def solve(ready):
    """Median seconds of REPEATS exhaustive solves, and the result, which must
    be the same every time."""
    runs = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        result = _tavpy.solve({
            "ready": ready,
            "options": {
                "swap": False,
                "enumeration_exhaust_all": True,
                "enumeration_save_memory": True,
                "local_enumeration_limit": 4096,
            },
        })
        runs.append((time.perf_counter() - start, result))
    first = runs[0][1]
    for _, result in runs[1:]:
        if (result["summary"]["global_e_min"], result["summary"]["global_e_max"], result["best"]) != \
                (first["summary"]["global_e_min"], first["summary"]["global_e_max"], first["best"]):
            raise RuntimeError("two identical solves gave different results")
    return statistics.median(t for t, _ in runs), first


def order_with_peer(python, request):
    """Median seconds of REPEATS orderings by the peer with its first answer;
    None for the seconds when a run was stopped at the time limit."""
    answers = []
    for _ in range(REPEATS):
        try:
            answers.append(peer(python, request))
        except subprocess.TimeoutExpired:
            return None, peer(python, {**request, "command": "check"})
    return statistics.median(a["seconds"] for a in answers), answers[0]


def species_text(source, element, charge, count):
    if element is None:
        return f"{count} {source} vac"
    return f"{count} {element}{abs(round(charge))}{'+' if charge > 0 else '-'}"


def spread(table):
    mean = table["sum_e"] / table["count"]
    return mean, math.sqrt(max(0.0, table["sum_e2"] / table["count"] - mean * mean))


def tree_revision():
    try:
        out = subprocess.run(["git", "-C", str(Path(__file__).parent), "describe", "--always", "--dirty"],
                             capture_output=True, text=True, check=True)
        return out.stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pymatgen-python", required=True, help="interpreter with pymatgen installed")
    args = parser.parse_args()
    cells = peer(args.pymatgen_python, {"command": "cells"})
    version = subprocess.run([args.pymatgen_python, "-c", "import importlib.metadata as m; print(m.version('pymatgen'))"],
                             capture_output=True, text=True, check=True).stdout.strip()

    print(f"solve from tree {tree_revision()}, pymatgen {version}; exhaustive solve (swap off), "
          f"OrderDisorderedStructureTransformation(algo=0); Ewald rg_find_factor {RG_FIND_FACTOR}.")
    print("Cells: " + "; ".join(f"{name} {c['space_group']} ({len(c['sites'])} sites, {c['file']})"
                                for name, c in cells.items()))
    print()
    header = ["problem", "sites", "substitution", "candidates", "solve s", "pymatgen s", "pymatgen s / solve s",
              "solve lowest eV", "pymatgen lowest eV", "same lowest structure",
              "EwaldSummation - solve, same structure eV", "solve highest eV", "solve mean ± sd eV"]
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for name, expansion, make_recipes, levels in PROBLEMS:
        cell = cells[name]
        lattice, sites = supercell(cell, expansion)
        for k in levels:
            recipes = make_recipes(k)
            count = candidate_count(recipes, cell, expansion)
            seconds, result = solve(ready_model(cell, expansion, recipes))
            summary = result["summary"]
            if summary["global_count_total"] != count:
                raise RuntimeError(f"{name}: solve scored {summary['global_count_total']} of {count} candidates")
            request = {"command": "order", "lattice": lattice, "solve_lowest": lowest_sites(result, recipes),
                       "disordered_sites": disordered_sites(sites, recipes)}
            their_seconds, answer = order_with_peer(args.pymatgen_python, request)
            if their_seconds is None:
                peer_columns = [f"stopped at {PEER_TIMEOUT_S} s", "-", "-", "-"]
            else:
                peer_columns = [f"{their_seconds:.2f}", f"{their_seconds / seconds:.2f}", f"{answer['lowest']:.6f}",
                                "yes" if answer["match"] else "no"]
            mean, sd = spread(result["energy_table"])
            row = [f"{name} {'x'.join(map(str, expansion))}", len(sites),
                   ", ".join(species_text(r.source, e, q, n) for r in recipes for _, e, q, n in r.mods),
                   count, f"{seconds:.2f}", *peer_columns[:2], f"{summary['global_e_min']:.6f}", *peer_columns[2:],
                   f"{answer['solve_lowest_ewald'] - summary['global_e_min']:.1e}",
                   f"{summary['global_e_max']:.6f}", f"{mean:.4f} ± {sd:.4f}"]
            print("| " + " | ".join(str(v) for v in row) + " |", flush=True)


if __name__ == "__main__":
    main()
