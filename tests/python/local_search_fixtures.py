"""Small ready models shared by the swap-loop tests."""


def cubic_lattice(a):
    return {"a": [a, 0.0, 0.0], "b": [0.0, a, 0.0], "c": [0.0, 0.0, a]}


def ready_model(lattice, atoms, expansion=(1, 1, 1), recipes=(), prefix="cell"):
    return {
        "lattice": lattice,
        "atoms": [{"kind": k, "oxidation": q, "x": x, "y": y, "z": z} for k, q, x, y, z in atoms],
        "poscar_species_counts": [],
        "supercell_expansion": list(expansion),
        "rg_find_factor": 1,
        "chop_level": 8.0,
        "output_prefix": prefix,
        "recipes": list(recipes),
    }


def recipe(source, modifications):
    return {
        "from": source,
        "oxidation": 0.0,
        "random_pickup": 0,
        "random_pickup_trial": 0,
        "modifications": [{"to": to, "oxidation": q, "count": n} for to, q, n in modifications],
    }


def layered_cube():
    """Simple cubic sites 2 Å apart in a 2x2x2 supercell; the canonical
    expansion puts the cations on the x = 0 layer and the anions on x = 1."""
    return ready_model(
        cubic_lattice(2.0), [("X", 0.0, 0.0, 0.0, 0.0)], expansion=(2, 2, 2),
        recipes=[recipe("X", [("A", 1.0, 4), ("B", -1.0, 4)])], prefix="cube")


IRREGULAR_X = [(0.03, 0.11, 0.07), (0.52, 0.08, 0.31), (0.27, 0.61, 0.13),
               (0.81, 0.47, 0.58), (0.14, 0.36, 0.77), (0.66, 0.83, 0.91)]
IRREGULAR_Y = [(0.41, 0.29, 0.52), (0.91, 0.19, 0.04), (0.33, 0.92, 0.44), (0.72, 0.64, 0.26)]


def irregular_two_pools():
    """Irregular positions in a triclinic cell: pool X (A A B B X X) and
    pool Y (C D Y Y)."""
    lattice = {"a": [6.1, 0.0, 0.0], "b": [0.7, 5.3, 0.0], "c": [-0.4, 0.9, 5.8]}
    atoms = [("X", 0.0) + p for p in IRREGULAR_X] + [("Y", 0.0) + p for p in IRREGULAR_Y]
    return ready_model(lattice, atoms, recipes=[
        recipe("X", [("A", 1.0, 2), ("B", -1.0, 2)]),
        recipe("Y", [("C", 2.0, 1), ("D", -2.0, 1)]),
    ], prefix="irregular")


def fresh_total(lattice, sites):
    """Total energy of a new cache built for the sites (supercell lattice)."""
    atoms = [(s["kind"], s["oxidation"], s["x"], s["y"], s["z"]) for s in sites]
    import _tavpy
    return _tavpy.probe_site_update_delta(ready_model(lattice, atoms), [], [])["before_total"]
