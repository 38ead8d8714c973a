"""Calls of the module functions that run for minutes, for the interrupt
tests. Run as a script with a case name: the child builds the call's inputs,
says "ready" right before the module's call and, after a KeyboardInterrupt,
makes one small solve, then reports the interrupt with exit code 3. Run as
`stretch` with a probe's name, it prints the longest stretch of user CPU
time between two looks at signals inside that probe on atoms whose passes
over the sites are slow."""

import collections
import resource
import signal
import sys
import threading

import _tavpy
from local_search_fixtures import cubic_lattice, ready_model, recipe
from solve_fixtures import cap_address_space, lithium_aluminium, magnesia, small_model


# Called on the main thread right before each case's module call, its
# inputs built: a child that waits for the call says "ready" there.
before_call = None


def long_call(function, *args):
    if before_call is not None and threading.current_thread() is threading.main_thread():
        before_call()
    return function(*args)


def big_cube(n):
    """n x n x n simple cubic sites 2 A apart, half A+ and half B-."""
    half = n * n * n // 2
    return ready_model(cubic_lattice(2.0), [("X", 0.0, 0.0, 0.0, 0.0)], expansion=(n, n, n),
                       recipes=[recipe("X", [("A", 1.0, half), ("B", -1.0, half)])], prefix="cube")


def swap_loop(n=10):
    return long_call(_tavpy.compute_swap_loop, big_cube(n), {"max_swap": 0})


def generalized_swap_loop(n=8, number_starts=1000):
    options = {
        "number_starts": number_starts,
        "site_groups": [{"name": "ions", "source_kind": "X", "allowed": ["A", "B"]}],
        "element_charges": [{"kind": "A", "oxidation": 1.0}, {"kind": "B", "oxidation": -1.0}],
    }
    return long_call(_tavpy.compute_generalized_swap_loop, big_cube(n), options)


def add_sites_monte_carlo(n_monte_carlo=10**8):
    host = {
        "title": "host",
        "lattice": cubic_lattice(12.0),
        "sites": [{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -2.0}],
    }
    spec = {
        "add_meshes": [0.05, 0.05, 0.05],
        "min_distance_between_added_sites": 1.0,
        "n_monte_carlo": n_monte_carlo,
        "monte_carlo_monitor_index": 0,
        "added_kinds": [{"kind": "Li", "n_added": 20, "oxidation": 1.0,
                         "neighbor_kinds": [{"kind": "O", "doxidation": 0.0, "dist_min": 0.0, "dist_max": 100.0}]}],
    }
    return long_call(_tavpy.run_add_sites_monte_carlo, host, spec, {"random_seed": 1})


def guide_energy_calibration():
    from test_pipelines import doped_magnesia_input

    guide_input = doped_magnesia_input(supercell_expansion=[9, 9, 9], options={"chop_level": 100.0})
    guide_input["composition"]["n_target_sites"] = 9 * 9 * 9 * 8
    guide_input["composition"]["entries"][0]["count"] = 9 * 9 * 9 * 4 - 3
    guide_input["composition"]["entries"][3]["count"] = 9 * 9 * 9 * 4
    return long_call(_tavpy.guide, guide_input)


def guide_random_sites():
    """60000 random sites, half A+ and half B-: the comparison of every pair
    of them took half a minute, deaf to Ctrl-C, before the energy
    calibration began."""
    import random

    rng = random.Random(1)
    sites = [{"kind": "A" if k < 30000 else "B", "x": rng.random(), "y": rng.random(), "z": rng.random()}
             for k in range(60000)]
    guide_input = {
        "structure": {"title": "random", "lattice": cubic_lattice(78.0), "sites": sites},
        "composition": {"entries": [{"kind": "A", "count": 30000}, {"kind": "B", "count": 30000}],
                        "n_target_sites": 60000},
        "charges": {"values": [{"kind": "A", "oxidation": 1.0}, {"kind": "B", "oxidation": -1.0}]},
        "recipes": [],
        "supercell_expansion": [1, 1, 1],
    }
    return long_call(_tavpy.guide, guide_input)


def solve_set_up():
    ready = small_model()
    ready["lattice"]["a"] = [1e7, 0.0, 0.0]
    return long_call(_tavpy.solve, {"ready": ready})


def probed_slab(nb, charge=1.0):
    """40 x nb x 5 listed atoms 2 A apart, a rock-salt slab of charges
    +-charge, without expansion: a cache of 8000 atoms holds 1.5 GB, one of
    12000 atoms 3 GB."""
    na, nc = 40, 5
    atoms = [("A" if (i + j + k) % 2 else "B", charge if (i + j + k) % 2 else -charge, i / na, j / nb, k / nc)
             for i in range(na) for j in range(nb) for k in range(nc)]
    lattice = {"a": [2.0 * na, 0.0, 0.0], "b": [0.0, 2.0 * nb, 0.0], "c": [0.0, 0.0, 2.0 * nc]}
    return ready_model(lattice, atoms, prefix="probed")


def probe_site_update_delta():
    """8000 atoms, each changed: two cache builds and an update of every site."""
    return long_call(_tavpy.probe_site_update_delta, probed_slab(40), list(range(8000)), [0.0] * 8000)


def probe_swap_real_delta():
    """12000 atoms: the one cache's build and passes run several times the bound."""
    return long_call(_tavpy.probe_swap_real_delta, probed_slab(60), 0, 1)


# 14000 atoms (a cache of 4 GB) of charges 1e-160, whose products are
# subnormal: the arithmetic of a cache's passes over the sites, and of
# nothing else, runs slower, several times on some processors, over a
# second a pass.
SUBNORMAL_CHARGE = 1e-160


def subnormal_swap_probe():
    return long_call(_tavpy.probe_swap_real_delta, probed_slab(70, SUBNORMAL_CHARGE), 0, 1)


def subnormal_site_update_probe():
    """Every atom's charge negated, the cell still neutral: the update's
    passes run over all the changed sites, each over every site, and the
    new charges' cache (two of 4 GB) has slow passes too."""
    slab = probed_slab(70, SUBNORMAL_CHARGE)
    return long_call(_tavpy.probe_site_update_delta, slab, list(range(len(slab["atoms"]))),
                     [-atom["oxidation"] for atom in slab["atoms"]])


STRETCH_PROBES = {"probe_swap_real_delta": subnormal_swap_probe,
                  "probe_site_update_delta": subnormal_site_update_probe}


def compute_add_ions():
    from test_wyc_add_ions import EXISTING, IDENTITY, INVERSION, LATTICE

    return long_call(_tavpy.compute_add_ions, LATTICE, EXISTING, [IDENTITY, INVERSION], 16,
                     {"n_random_seeds": 10**6})


def add_ions_trial_scoring():
    """3000 sites placed among 6000 existing ones in a 60 A cube: the score
    of one trial takes some seven seconds, its placement under one."""
    from test_wyc_add_ions import IDENTITY

    existing = [[(k * 0.6180339887) % 1.0, (k * 0.4142135624) % 1.0, (k * 0.7320508076) % 1.0]
                for k in range(6000)]
    return long_call(_tavpy.compute_add_ions, cubic_lattice(60.0), existing, [IDENTITY], 3000,
                     {"n_random_seeds": 50})


def solve_large_chunk():
    """125 sites, 3 + 3 substitutions, one chunk of five million candidates,
    whose decode needs some 20 GB: the address space is capped at 4 GB, so
    that a call nobody interrupts fails on memory after some 15 s instead of
    taking the machine's."""
    cap_address_space()
    substitution = dict(recipe("X", [("A", 1.0, 3), ("B", -1.0, 3)]), random_pickup=125)
    ready = ready_model(cubic_lattice(2.0), [("X", 0.0, 0.0, 0.0, 0.0)], expansion=(5, 5, 5),
                        recipes=[substitution], prefix="chunk")
    return long_call(_tavpy.solve, {"ready": ready, "options": {"local_enumeration_limit": 5_000_000,
                                                                 "enumeration_save_memory": True}})


def solve_nested_time_budget():
    """Two recipes under a one-minute budget, the first probe's window over
    1e11 candidates of the other recipe."""
    from solve_fixtures import huge_secondary_model

    return long_call(_tavpy.solve, {"ready": huge_secondary_model(),
                                    "options": {"running_index_delta": -60, "enumeration_save_memory": True}})


def solve_cache_build():
    """8000 sites and two candidates: the reference sum takes under 2 s, the
    swap cache's build about three times that; the build's pair matrix of
    512 MB tells the test that the signal lands in the build."""
    return long_call(_tavpy.solve, {"ready": magnesia((10, 10, 10), [lithium_aluminium(2, 1, 1)]),
                                    "options": {"swap_loop_enabled": False, "enumeration_exhaust_all": True}})


CASES = {case.__name__: case for case in (
    swap_loop, generalized_swap_loop, add_sites_monte_carlo, guide_energy_calibration, guide_random_sites,
    solve_set_up, solve_cache_build, probe_site_update_delta, probe_swap_real_delta, compute_add_ions,
    add_ions_trial_scoring, solve_large_chunk, solve_nested_time_budget)}


def say_ready():
    print("ready", flush=True)


def longest_stretch_without_a_look(call):
    """Runs the call under a timer of the process's CPU time that fires every
    20 ms, whose handler notes the user CPU time at each of the call's looks
    at signals; prints the longest stretch of it between two looks. System
    time stays out: the kernel's release of the caches' gigabytes as the
    call returns, half a second for two caches, is none of the passes'
    work and no look can fall inside it."""
    global before_call
    looks = []

    def note(signum, frame):
        looks.append(((frame.f_code, frame.f_lasti), resource.getrusage(resource.RUSAGE_SELF).ru_utime))

    def arm():
        signal.signal(signal.SIGPROF, note)
        signal.setitimer(signal.ITIMER_PROF, 0.02, 0.02)

    before_call = arm
    call()
    signal.setitimer(signal.ITIMER_PROF, 0)
    # The looks inside the call all stand at its one call instruction; one
    # more after it, at another, would count the release of the call's
    # memory as a stretch of the call.
    inside = collections.Counter(where for where, _ in looks).most_common(1)[0][0]
    times = [t for where, t in looks if where == inside]
    print(f"stretch {max(b - a for a, b in zip(times, times[1:])):.3f} looks {len(times)}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "stretch":
        longest_stretch_without_a_look(STRETCH_PROBES[sys.argv[2]])
        sys.exit(0)
    # A shell without job control starts its background jobs with SIGINT
    # ignored, and the child would inherit that.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    call = CASES[sys.argv[1]]
    before_call = say_ready
    try:
        call()
    except KeyboardInterrupt:
        # The interpreter and the module must still work after the interrupt.
        after = _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False,
                                                                  "enumeration_exhaust_all": True}})
        assert after["summary"]["global_count_total"] == 420, after["summary"]
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print("finished", flush=True)
