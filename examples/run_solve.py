"""Finds the lowest- and highest-energy placements of two Li+ and two Al3+ on
the 24 Mg sites of a 3x2x1 rock-salt MgO supercell: every one of the
C(24,2)·C(22,2) = 63756 candidates is scored, then a swap search refines the
best one."""

import json
import sys
import time
from pathlib import Path

import _tavpy

path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("solve_example.json")
request = json.loads(path.read_text())

start = time.perf_counter()
result = _tavpy.solve(request)
seconds = time.perf_counter() - start

summary = result["summary"]
count = summary["global_count_total"]
print(f"candidates scored: {count} in {seconds:.2f} s ({count / seconds:,.0f} per second)")
print(f"lowest energy:  {summary['global_e_min']:.6f} eV ({result['best']['label']})")
print(f"highest energy: {summary['global_e_max']:.6f} eV ({result['worst']['label']})")
for site_index, site in enumerate(result["best"]["structure"]["sites"]):
    if site["kind"] in ("Li", "Al"):
        print(f"  lowest: site {site_index} {site['kind']} at ({site['x']:.4f}, {site['y']:.4f}, {site['z']:.4f})")
print()
for line in result["messages"]:
    if line.startswith(("[SOLVE]", "RGFindFactor=")):
        print(line)
