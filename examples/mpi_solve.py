"""Runs one solve spread over the ranks of an MPI world: each rank scores its
own slice of the primary recipe (or, with --dynamic, the chunks that rank 0
hands out), rank 0 gathers the ranks' local reductions and merges them.

    mpiexec -n 2 .venv/bin/python -m mpi4py examples/mpi_solve.py [request.json] [--dynamic]

Under -m mpi4py an exception on one rank aborts the job instead of leaving the
other ranks waiting in a collective for ever.
"""

import json
import sys
import time
from pathlib import Path

from mpi4py import MPI

import _tavpy

args = [a for a in sys.argv[1:] if not a.startswith("--")]
path = Path(args[0]) if args else Path(__file__).with_name("solve_example.json")
request = json.loads(path.read_text())

comm = MPI.COMM_WORLD
request["runtime"] = {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
options = request.setdefault("options", {})
if "--dynamic" in sys.argv:
    options["mpi_dynamic_chunking"] = True
# The swap phase refines each rank's own best structure; the merge below is
# about the enumeration.
options["swap"] = False

comm.Barrier()
start = time.perf_counter()
result = _tavpy.solve(request)
local_seconds = time.perf_counter() - start
reductions = comm.gather(result["local_reduction"], root=0)
seconds = comm.reduce(local_seconds, op=MPI.MAX, root=0)

if comm.Get_rank() == 0:
    merged = _tavpy.combine_local_reductions(reductions)
    print(f"ranks: {merged['world_size']} ({merged['contributing_ranks']} with samples), {seconds:.2f} s")
    print(f"candidates scored: {merged['total_processed_candidates']}")
    print(f"energy table count: {merged['global_energy_table']['count']}")
    print(
        f"lowest energy:  {merged['global_e_min']:.6f} eV, candidate {merged['global_e_min_candidate_index']}"
        f" on rank {merged['which_rank_global_e_min']}"
    )
    print(
        f"highest energy: {merged['global_e_max']:.6f} eV, candidate {merged['global_e_max_candidate_index']}"
        f" on rank {merged['which_rank_global_e_max']}"
    )
    for site_index, site in enumerate(merged["global_best_structure"]["sites"]):
        if site["kind"] in ("Li", "Al"):
            print(f"  lowest: site {site_index} {site['kind']} at ({site['x']:.4f}, {site['y']:.4f}, {site['z']:.4f})")
