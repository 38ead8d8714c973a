"""Calls of the module functions in which converting an element of a list
argument empties that list. Run as a script with a case name: the call is
made once on plain lists and once on lists that empty themselves, and the
two results must agree, since a reader converts the list as it was passed.
A reader that kept a pointer into the emptied list would crash here. The
probe's lists are typed sequences, which pybind11 reads through the list's
own iterator: an emptied one ends early, so that call may raise instead."""

import sys

import _tavpy
from local_search_fixtures import layered_cube
from search_fixtures import oxide_ready
from solve_fixtures import small_model


class Emptying:
    """A number whose conversion empties `target`. Fresh buffers of the
    same size then take over the freed item array, so that a stale pointer
    into it reads junk rather than the old elements."""

    def __init__(self, target, value):
        self.target = target
        self.value = value
        self.junk = []

    def _empty(self):
        size = 8 * max(len(self.target), 1)
        self.target.clear()
        self.junk = [bytearray(b"\xa5" * (size - 1)) for _ in range(256)]

    def __float__(self):
        self._empty()
        return float(self.value)

    def __index__(self):
        self._empty()
        return int(self.value)


class EmptyingMapping:
    """A mapping (not a dict) whose keys() empties `target`."""

    def __init__(self, target, values):
        self.target = target
        self.values = values
        self.emptying = Emptying(target, 0)

    def keys(self):
        self.emptying._empty()
        return list(self.values)

    def __getitem__(self, key):
        return self.values[key]


def make_emptying(items, index, key):
    """Element `index` of the list `items` with its value at `key` (a dict
    key or a sequence position) replaced by one that empties `items`."""
    items[index][key] = Emptying(items, items[index][key])
    return items


def ready_atoms(ready, hostile):
    if hostile:
        make_emptying(ready["atoms"], 0, "x")
    return ready


def solve(hostile):
    ready = ready_atoms(small_model(), hostile)
    result = _tavpy.solve({"ready": ready, "options": {"swap": False}})
    return result["summary"]["global_e_min"], result["best"]["structure"]


def guide(hostile):
    from test_pipelines import doped_magnesia_input

    operations = [[[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0]]]
    if hostile:
        operations[0][0][0] = Emptying(operations, 1)
    guide_input = doped_magnesia_input(symmetry={"space_group": 225, "wyc_operations": operations})
    return _tavpy.guide(guide_input)["ready"]


def write_poscar_text(hostile):
    return _tavpy.write_poscar_text(ready_atoms(small_model(), hostile))


def decode_candidate_assignment(hostile):
    recipe = dict(small_model()["recipes"][0])
    recipe["modifications"] = [dict(m) for m in recipe["modifications"]]
    if hostile:
        make_emptying(recipe["modifications"], 0, "count")
    return _tavpy.decode_candidate_assignment(recipe, 7)


def compute_recipe_allocation(hostile):
    from test_guide_tools import mgo_allocation_args

    args = mgo_allocation_args()
    if hostile:
        cellions = args["primitive_cellions"]
        cellions[0] = EmptyingMapping(cellions, cellions[0])
        make_emptying(args["target_counts"], 1, "count")
    return _tavpy.compute_recipe_allocation(**args)


def compute_add_ions(hostile):
    from test_wyc_add_ions import EXISTING, IDENTITY, INVERSION, LATTICE

    existing = [list(p) for p in EXISTING]
    operations = [[list(row) for row in IDENTITY], [list(row) for row in INVERSION]]
    if hostile:
        make_emptying(existing, 0, 1)
        operations[0][2][2] = Emptying(operations, 1)
    return _tavpy.compute_add_ions(LATTICE, existing, operations, 4, {"random_seed": 5})


def compute_swap_loop(hostile):
    sites = [{"kind": "A" if i % 2 else "B", "oxidation": 1.0 if i % 2 else -1.0, "x": 0.0, "y": 0.0,
              "z": 0.0} for i in range(8)]
    if hostile:
        make_emptying(sites, 0, "oxidation")
    return _tavpy.compute_swap_loop(layered_cube(), {"starting_sites": sites})


def compute_generalized_swap_loop(hostile):
    indices = list(range(8))
    groups = [{"name": "ions", "source_kind": "X", "allowed": ["A", "B"], "site_indices": indices}]
    charges = [{"kind": "A", "oxidation": 1.0}, {"kind": "B", "oxidation": -1.0}]
    if hostile:
        indices[0] = Emptying(indices, 0)
        make_emptying(charges, 0, "oxidation")
    options = {"number_starts": 2, "seed": 9, "site_groups": groups, "element_charges": charges}
    return _tavpy.compute_generalized_swap_loop(layered_cube(), options)


def run_add_sites_monte_carlo(hostile):
    from test_add_sites_monte_carlo import host, spec

    structure = host()
    structure["sites"].append({"kind": "O", "x": 0.0, "y": 0.0, "z": 0.5, "oxidation": -2.0})
    value = spec(n_added=1, trials=3)
    if hostile:
        make_emptying(structure["sites"], 0, "z")
        make_emptying(value["added_kinds"][0]["neighbor_kinds"], 0, "dist_max")
    return _tavpy.run_add_sites_monte_carlo(structure, value, {"random_seed": 3})


def analyze_search_space(hostile):
    ready = oxide_ready()
    if hostile:
        make_emptying(ready["recipes"][0]["modifications"], 0, "count")
    return _tavpy.analyze_search_space(ready)


def probe_site_update_delta(hostile):
    indices = [0, 2]
    if hostile:
        indices[0] = Emptying(indices, 0)
    return _tavpy.probe_site_update_delta(oxide_ready(), indices, [-1.0, -3.0], ["F", "N"])


def combine_local_reductions(hostile):
    inputs = [{"processed_candidates": 1}, {"processed_candidates": 2}]
    if hostile:
        make_emptying(inputs, 0, "processed_candidates")
    return _tavpy.combine_local_reductions(inputs)


CASES = {case.__name__: case for case in (
    solve, guide, write_poscar_text, decode_candidate_assignment, compute_recipe_allocation,
    compute_add_ions, compute_swap_loop, compute_generalized_swap_loop, run_add_sites_monte_carlo,
    analyze_search_space, probe_site_update_delta, combine_local_reductions,
)}


def without_timing(value):
    """The result with its wall-clock figures left out."""
    if isinstance(value, dict):
        return {k: without_timing(v) for k, v in value.items() if "time" not in k and "elapsed" not in k}
    if isinstance(value, (list, tuple)):
        return [without_timing(v) for v in value]
    return value


READ_BY_ITERATION = {"probe_site_update_delta"}


if __name__ == "__main__":
    call = CASES[sys.argv[1]]
    plain = without_timing(call(False))
    try:
        hostile = without_timing(call(True))
    except Exception as error:  # noqa: BLE001 - the outcome is what is reported
        print(f"raised {type(error).__name__}: {error}")
        sys.exit(0)
    print("same" if plain == hostile else f"differs:\n{plain!r}\n{hostile!r}")
