"""The pymatgen side of bench_real_structures.py, run in bench/.venv (the only
environment that holds pymatgen). Reads one JSON request on stdin and prints
one JSON answer:

- {"command": "cells"}: the primitive cells of the structures that pymatgen
  ships in its own package, oxidation-decorated;
- {"command": "order", ...}: orders the disordered supercell with
  OrderDisorderedStructureTransformation, times it, and compares its lowest
  structure with the one solve found;
- {"command": "check", ...}: only the EwaldSummation of solve's lowest structure
  (for the sizes at which the ordering is not run).
"""

import json
import sys
import time
from pathlib import Path

import pymatgen.util.structures
from pymatgen.analysis.ewald import EwaldSummation
from pymatgen.analysis.structure_matcher import StructureMatcher
from pymatgen.core import Lattice, Species, Structure
from pymatgen.transformations.standard_transformations import OrderDisorderedStructureTransformation

# The nominal charges of the shipped cells that carry none.
OXIDATION = {
    "LiFePO4": {"Li": 1, "Fe": 2, "P": 5, "O": -2},
    "SrTiO3": {"Sr": 2, "Ti": 4, "O": -2},
    "TiO2": {"Ti": 4, "O": -2},
}


def shipped_cells():
    folder = Path(next(iter(pymatgen.util.structures.__path__)))
    cells = {}
    for name, charges in OXIDATION.items():
        structure = Structure.from_file(str(folder / f"{name}.json"))
        structure.remove_oxidation_states()
        structure.add_oxidation_state_by_element(charges)
        cells[name] = {
            "file": f"pymatgen/util/structures/{name}.json",
            "space_group": structure.get_space_group_info()[0],
            "lattice": structure.lattice.matrix.tolist(),
            "sites": [[site.specie.symbol, float(site.specie.oxi_state), site.frac_coords.tolist()]
                      for site in structure],
        }
    return cells


def ordered_structure(lattice, sites):
    """[element or None, oxidation, xyz] rows; None is a vacancy and is left out."""
    kept = [row for row in sites if row[0] is not None]
    return Structure(Lattice(lattice), [Species(e, q) for e, q, _ in kept], [xyz for *_, xyz in kept])


def disordered_structure(lattice, sites):
    """[{"Fe": [[2, 0.75], [3, 0.25]]}, xyz] rows: element to (oxidation, occupancy)."""
    species = [{Species(e, q): occ for e, pairs in occupancy.items() for q, occ in pairs}
               for occupancy, _ in sites]
    return Structure(Lattice(lattice), species, [xyz for _, xyz in sites])


def order(request):
    disordered = disordered_structure(request["lattice"], request["disordered_sites"])
    start = time.perf_counter()
    ranked = OrderDisorderedStructureTransformation(algo=0).apply_transformation(disordered, return_ranked_list=1)
    seconds = time.perf_counter() - start
    best = ranked[0]["structure"]
    ours = ordered_structure(request["lattice"], request["solve_lowest"])
    return {
        "seconds": seconds,
        "lowest": EwaldSummation(best).total_energy,
        "solve_lowest_ewald": EwaldSummation(ours).total_energy,
        "match": bool(StructureMatcher().fit(best, ours)),
    }


def check(request):
    ours = ordered_structure(request["lattice"], request["solve_lowest"])
    return {"solve_lowest_ewald": EwaldSummation(ours).total_energy}


def main():
    request = json.loads(sys.stdin.read())
    command = request["command"]
    if command == "cells":
        answer = shipped_cells()
    elif command == "order":
        answer = order(request)
    elif command == "check":
        answer = check(request)
    else:
        raise RuntimeError(f"unknown command {command!r}")
    print(json.dumps(answer))


if __name__ == "__main__":
    main()
