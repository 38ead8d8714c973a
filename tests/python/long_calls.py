"""Calls of the module functions that run for minutes, for the interrupt
tests. Run as a script with a case name: the child says "ready", makes the
call and reports a KeyboardInterrupt with exit code 3."""

import sys

import _tavpy
from local_search_fixtures import cubic_lattice, ready_model, recipe
from solve_fixtures import lithium_aluminium, magnesia, small_model


def big_cube(n):
    """n x n x n simple cubic sites 2 A apart, half A+ and half B-."""
    half = n * n * n // 2
    return ready_model(cubic_lattice(2.0), [("X", 0.0, 0.0, 0.0, 0.0)], expansion=(n, n, n),
                       recipes=[recipe("X", [("A", 1.0, half), ("B", -1.0, half)])], prefix="cube")


def swap_loop():
    return _tavpy.compute_swap_loop(big_cube(10), {"max_swap": 0})


def generalized_swap_loop():
    options = {
        "number_starts": 1000,
        "site_groups": [{"name": "ions", "source_kind": "X", "allowed": ["A", "B"]}],
        "element_charges": [{"kind": "A", "oxidation": 1.0}, {"kind": "B", "oxidation": -1.0}],
    }
    return _tavpy.compute_generalized_swap_loop(big_cube(8), options)


def add_sites_monte_carlo():
    host = {
        "title": "host",
        "lattice": cubic_lattice(12.0),
        "sites": [{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -2.0}],
    }
    spec = {
        "add_meshes": [0.05, 0.05, 0.05],
        "min_distance_between_added_sites": 1.0,
        "n_monte_carlo": 10**8,
        "monte_carlo_monitor_index": 0,
        "added_kinds": [{"kind": "Li", "n_added": 20, "oxidation": 1.0,
                         "neighbor_kinds": [{"kind": "O", "doxidation": 0.0, "dist_min": 0.0, "dist_max": 100.0}]}],
    }
    return _tavpy.run_add_sites_monte_carlo(host, spec, {"random_seed": 1})


def guide_energy_calibration():
    from test_pipelines import doped_magnesia_input

    guide_input = doped_magnesia_input(supercell_expansion=[9, 9, 9], options={"chop_level": 100.0})
    guide_input["composition"]["n_target_sites"] = 9 * 9 * 9 * 8
    guide_input["composition"]["entries"][0]["count"] = 9 * 9 * 9 * 4 - 3
    guide_input["composition"]["entries"][3]["count"] = 9 * 9 * 9 * 4
    return _tavpy.guide(guide_input)


def solve_set_up():
    ready = small_model()
    ready["lattice"]["a"] = [1e7, 0.0, 0.0]
    return _tavpy.solve({"ready": ready})


def solve_cache_build():
    """6480 sites and two candidates: the reference sum takes about a second,
    the swap cache's build about three more, so the signal lands in the build."""
    return _tavpy.solve({"ready": magnesia((10, 9, 9), [lithium_aluminium(2, 1, 1)]),
                         "options": {"swap_loop_enabled": False}})


CASES = {case.__name__: case for case in (
    swap_loop, generalized_swap_loop, add_sites_monte_carlo, guide_energy_calibration, solve_set_up,
    solve_cache_build)}


if __name__ == "__main__":
    call = CASES[sys.argv[1]]
    print("ready", flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print("finished", flush=True)
