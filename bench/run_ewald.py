"""Times the full Ewald energy against pymatgen's EwaldSummation on identical
rock-salt supercells, and the cache's swap delta and committed swap against a
full evaluation. Run from the bench environment (bench/run_ewald.sh sets it
up); the C++ side is the ewald_bench executable given as the first argument.
"""

import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from pymatgen.analysis.ewald import EwaldSummation
from pymatgen.core import Lattice, Species, Structure

A = 5.64  # Å, rock salt
FCC = [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
SIZES = [2, 3, 4, 5]  # conventional cells per edge: 64 to 1000 sites


def rock_salt_supercell(n):
    sites = []
    for i in range(n):
        for j in range(n):
            for k in range(n):
                for p in FCC:
                    sites.append(("Na", 1.0, (i + p[0]) / n, (j + p[1]) / n, (k + p[2]) / n))
                    sites.append(
                        ("Cl", -1.0, (i + (p[0] + 0.5) % 1.0) / n, (j + p[1]) / n, (k + p[2]) / n)
                    )
    return [[A * n, 0, 0], [0, A * n, 0], [0, 0, A * n]], sites


def write_structure(path, lattice, sites):
    with open(path, "w") as f:
        f.write("rock_salt\n")
        for row in lattice:
            f.write(" ".join(repr(float(v)) for v in row) + "\n")
        for kind, q, x, y, z in sites:
            f.write(f"{kind} {q!r} {x!r} {y!r} {z!r}\n")


def parse(line):
    return {k: v for k, v in re.findall(r"(\w+)=(\S+)", line)}


def run(exe, *args):
    out = subprocess.run([exe, *args], check=True, capture_output=True, text=True).stdout
    return parse(out.strip().splitlines()[-1])


def pymatgen_energy(lattice, sites):
    structure = Structure(
        Lattice(lattice),
        [Species(kind, q) for kind, q, *_ in sites],
        [xyz for _, _, *xyz in sites],
    )
    best = None
    for _ in range(3):
        start = time.perf_counter()
        total = EwaldSummation(structure).total_energy
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, total


def main():
    exe = sys.argv[1]
    print("Full Ewald energy, rock salt supercells (seconds per evaluation, eV)")
    print(f"{'sites':>6} {'factor':>6} {'tav_s':>11} {'tav_total':>18} "
          f"{'pymatgen_s':>11} {'pymatgen_total':>18} {'pmg/tav':>8} {'|dE|':>9}")
    swap_rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for n in SIZES:
            lattice, sites = rock_salt_supercell(n)
            path = str(Path(tmp) / f"rock_salt_{n}.txt")
            write_structure(path, lattice, sites)
            ours = run(exe, "energy", path)
            pmg_seconds, pmg_total = pymatgen_energy(lattice, sites)
            tav_seconds = float(ours["seconds"])
            tav_total = float(ours["total"])
            print(f"{len(sites):>6} {ours['factor']:>6} {tav_seconds:>11.4e} {tav_total:>18.8f} "
                  f"{pmg_seconds:>11.4e} {pmg_total:>18.8f} {pmg_seconds / tav_seconds:>8.2f} "
                  f"{abs(tav_total - pmg_total):>9.2e}")
            swap_rows.append(run(exe, "swap", path, ours["factor"]))
    print()
    print("Swap energy cache against a full evaluation of the same structure (seconds)")
    print(f"{'sites':>6} {'factor':>6} {'full_s':>11} {'build_s':>11} {'delta_s':>11} "
          f"{'commit_s':>11} {'full/delta':>11} {'full/commit':>12} {'drift':>10}")
    for r in swap_rows:
        print(f"{r['n_sites']:>6} {r['factor']:>6} {float(r['full_seconds']):>11.4e} "
              f"{float(r['build_seconds']):>11.4e} {float(r['delta_seconds']):>11.4e} "
              f"{float(r['commit_seconds']):>11.4e} {float(r['full_over_delta']):>11.1f} "
              f"{float(r['full_over_commit']):>12.1f} {float(r['drift_after_commits']):>10.2e}")


if __name__ == "__main__":
    main()
