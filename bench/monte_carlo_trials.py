"""Add-sites Monte Carlo throughput: trials per second on cells of 64 to 512 sites.

The host is a simple cubic lattice of Cl (edge `SPACING`); each trial places one
Na per eight Cl on the cube centres, which lie sqrt(3)/2 * SPACING from eight Cl.
Every trial is feasible, so each one pays for its placement scans and one full
Ewald energy.
"""

import sys
import time

import _tavpy

SPACING = 2.82
SIDES = (4, 6, 8)  # 64, 216 and 512 host sites


def host(side):
    edge = SPACING * side
    sites = [
        {"kind": "Cl", "x": i / side, "y": j / side, "z": k / side, "oxidation": -1.0}
        for i in range(side)
        for j in range(side)
        for k in range(side)
    ]
    lattice = {"a": [edge, 0.0, 0.0], "b": [0.0, edge, 0.0], "c": [0.0, 0.0, edge]}
    return {"title": f"Cl{len(sites)}", "lattice": lattice, "sites": sites, "fractional_coordinates": True}


def spec(side, trials):
    centre = SPACING * 3**0.5 / 2
    step = 1.0 / (2 * side)
    return {
        "add_meshes": [step, step, step],
        "min_distance_between_added_sites": SPACING * 0.99,
        "n_monte_carlo": trials,
        "monte_carlo_monitor_index": 0,
        "added_kinds": [
            {
                "kind": "Na",
                "n_added": side**3 // 8,
                "oxidation": 1.0,
                "neighbor_kinds": [
                    {"kind": "Cl", "doxidation": 0.0, "dist_min": centre - 0.01, "dist_max": centre + 0.01}
                ],
            }
        ],
    }


def main():
    if not hasattr(_tavpy, "run_add_sites_monte_carlo"):
        sys.exit("run_add_sites_monte_carlo is not registered in this build of _tavpy")
    print(f"{'host sites':>10} {'added':>6} {'mesh points':>11} {'trials':>6} {'seconds':>8} {'trials/s':>9}")
    for side in SIDES:
        structure = host(side)
        # A short first run sizes the measured one to about two seconds.
        start = time.perf_counter()
        _tavpy.run_add_sites_monte_carlo(structure, spec(side, 1), {"random_seed": 1})
        once = max(time.perf_counter() - start, 1e-6)
        trials = max(2, min(2000, int(2.0 / once)))
        start = time.perf_counter()
        result = _tavpy.run_add_sites_monte_carlo(structure, spec(side, trials), {"random_seed": 2})
        elapsed = time.perf_counter() - start
        if result["accepted_trials"] != trials:
            sys.exit(f"expected every trial to be feasible, got {result['accepted_trials']} of {trials}")
        print(
            f"{side**3:>10} {side**3 // 8:>6} {(2 * side) ** 3:>11} {trials:>6} "
            f"{elapsed:>8.3f} {trials / elapsed:>9.2f}"
        )


if __name__ == "__main__":
    main()
