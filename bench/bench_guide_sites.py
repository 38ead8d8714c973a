"""Times the guide on a cell of random sites with the energy evaluation
skipped: what is left is the preparation of the sites, whose cost grows
with their check that no two of them lie at one position. Each module is
timed in its own interpreter: this tree's, then each given by --module (a
directory put on PYTHONPATH, e.g. a module built from an older tree); each
line gives the best of --repeats runs and the ratio to this tree's."""

import argparse
import json
import os
import random
import subprocess
import sys
import time


def random_sites_input(n_sites, seed=1):
    rng = random.Random(seed)
    side = 2.0 * round(n_sites ** (1.0 / 3.0))  # Å: about 8 Å^3 a site
    sites = [{"kind": "X", "x": rng.random(), "y": rng.random(), "z": rng.random()} for _ in range(n_sites)]
    return {
        "structure": {"title": "random", "lattice": {"a": [side, 0.0, 0.0], "b": [0.0, side, 0.0],
                                                       "c": [0.0, 0.0, side]}, "sites": sites},
        "composition": {"entries": [{"kind": "X", "count": n_sites}], "n_target_sites": n_sites},
        "charges": {"values": [{"kind": "X", "oxidation": 0.0}]},
        "recipes": [],
        "supercell_expansion": [1, 1, 1],
        "options": {"skip_ewald_evaluation": True},
    }


def time_guide(n_sites, repeats):
    import _tavpy

    guide_input = random_sites_input(n_sites)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        _tavpy.guide(guide_input)
        best = min(best, time.perf_counter() - start)
    return {"module": os.path.dirname(_tavpy.__file__), "seconds": best}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--sites", type=int, nargs="+", default=[10000, 20000, 40000])
    parser.add_argument("--module", action="append", default=[], help="another module's directory")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child is not None:
        print(json.dumps(time_guide(args.child, args.repeats)))
        return

    modules = [None] + args.module
    for n_sites in args.sites:
        first = None
        for module in modules:
            env = dict(os.environ)
            env.pop("PYTHONPATH", None)
            if module is not None:
                env["PYTHONPATH"] = module
            out = subprocess.run([sys.executable, __file__, "--child", str(n_sites), "--repeats",
                                  str(args.repeats)], env=env, check=True, capture_output=True, text=True)
            timed = json.loads(out.stdout)
            first = timed["seconds"] if first is None else first
            print(f"guide coincident-site check: sites={n_sites} seconds={timed['seconds']:.4f} "
                  f"ratio_to_this_tree={timed['seconds'] / first:.1f} module={timed['module']}", flush=True)


if __name__ == "__main__":
    main()
