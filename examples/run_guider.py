"""The main job from a guider text file: two Al3+ and one Mg vacancy for
three Mg2+ in a 2x2x2 supercell of rock-salt MgO (64 sites, 14880 candidate
arrangements of the 32 Mg sites).

The guider file names the POSCAR of the conventional cell next to it. `run`
prepares the ready model (supercell, recipe, Ewald range factor) and scores
every candidate; the lowest- and highest-energy supercells are written as
POSCAR files into examples/out/, with the vacancy sites left out.
"""

import pathlib
import sys

import _tavpy

HERE = pathlib.Path(__file__).resolve().parent
GUIDER = HERE / "guider_MgO_Al.txt"
OUT = HERE / "out"
# The guider file's name for a vacancy: a kind of charge 0, removed on output.
VACANCY = "Vac"


def poscar_ready(structure, title):
    """The ready-model dict that write_poscar_text takes: the sites grouped
    by kind in order of first appearance, vacancies dropped."""
    kinds = []
    for site in structure["sites"]:
        if site["kind"] != VACANCY and site["kind"] not in kinds:
            kinds.append(site["kind"])
    atoms = [
        {"kind": site["kind"], "oxidation": site["oxidation"],
         "x": site["x"], "y": site["y"], "z": site["z"]}
        for kind in kinds for site in structure["sites"] if site["kind"] == kind
    ]
    counts = [{"kind": kind, "count": sum(1 for a in atoms if a["kind"] == kind)} for kind in kinds]
    return {"lattice": structure["lattice"], "atoms": atoms, "poscar_species_counts": counts,
            "supercell_expansion": [1, 1, 1], "rg_find_factor": 1, "chop_level": 8.0,
            "output_prefix": title, "recipes": []}


def nearest_image_distance(lattice, p, q):
    """Distance between two sites given in fractional coordinates, over the
    nearest periodic image."""
    d = [(q[axis] - p[axis]) - round(q[axis] - p[axis]) for axis in "xyz"]
    best = None
    for i in (-1, 0, 1):
        for j in (-1, 0, 1):
            for k in (-1, 0, 1):
                f = (d[0] + i, d[1] + j, d[2] + k)
                r = [sum(f[n] * lattice[row][c] for n, row in enumerate("abc")) for c in range(3)]
                length = sum(x * x for x in r) ** 0.5
                best = length if best is None else min(best, length)
    return best


def dopant_vacancy_distances(structure):
    sites = structure["sites"]
    vacancies = [s for s in sites if s["kind"] == VACANCY]
    return sorted(nearest_image_distance(structure["lattice"], a, v)
                  for a in sites if a["kind"] == "Al" for v in vacancies)


def main():
    run_input = _tavpy.parse_guider_text_to_run_input(str(GUIDER))
    # Score every candidate in chunks, keeping only the extremes.
    run_input["solve"] = {
        "enumeration_exhaust_all": True,
        "enumeration_save_memory": True,
        "local_enumeration_limit": 2048,
    }
    result = _tavpy.run(run_input)
    guide = result["guide"]["diagnostics"]
    solve = result["solve"]

    print(f"guider file: {GUIDER.name}")
    print(f"supercell expansion: {guide['supercell_expansion']}, "
          f"rg_find_factor: {guide['rg_find_factor']}")
    for entry in solve["search_space"]["entries"]:
        counts = ", ".join(f"{c['kind']} {c['count']}" for c in entry["assigned_counts"])
        print(f"recipe {entry['from']}: {entry['random_pickup']} sites -> {counts or 'unchanged'}; "
              f"{entry['jobsize_u64']} candidates")
    summary = solve["summary"]
    print(f"candidates scored: {solve['energy_table']['count']}")
    print(f"lowest energy:  {summary['global_e_min']:.6f} eV")
    print(f"highest energy: {summary['global_e_max']:.6f} eV")
    print(f"spread:         {summary['global_e_max'] - summary['global_e_min']:.6f} eV")

    OUT.mkdir(exist_ok=True)
    prefix = result["guide"]["ready"]["output_prefix"]
    for name, snapshot in (("lowest", solve["best"]), ("highest", solve["worst"])):
        title = f"{prefix} {name} E= {snapshot['energy']:.6f} eV"
        distances = ", ".join(f"{d:.3f}" for d in dopant_vacancy_distances(snapshot["structure"]))
        print(f"{name}-energy structure: Al-vacancy distances {distances} A")
        text = _tavpy.write_poscar_text(poscar_ready(snapshot["structure"], title))
        path = OUT / f"POSCAR_{prefix}_{name}"
        path.write_text(text + "\n")
        print(f"wrote {path.relative_to(HERE.parent)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
