"""One exhaust-all enumeration spread over the ranks of an MPI world.

Run under mpiexec; rank 0 prints one JSON line: the slowest rank's solve time
(best of --repeat runs) and the merged reduction. bench_mpi.sh compares the
runs of one and two ranks."""

import argparse
import json
import time
from pathlib import Path

from mpi4py import MPI

import _tavpy

parser = argparse.ArgumentParser()
parser.add_argument("--dynamic", action="store_true", help="rank 0 hands out the chunks")
parser.add_argument("--repeat", type=int, default=3)
args = parser.parse_args()

# Two Li+ and two Al3+ over the 32 Mg sites of a 4x2x1 rock-salt supercell:
# C(32,2)·C(30,2) = 215760 candidates.
request = json.loads((Path(__file__).parents[1] / "examples" / "solve_example.json").read_text())
request["ready"]["supercell_expansion"] = [4, 2, 1]
request["ready"]["recipes"][0]["random_pickup"] = 32
comm = MPI.COMM_WORLD
request["runtime"] = {"use_mpi": True, "world_size": comm.Get_size(), "rank": comm.Get_rank()}
request["options"].update(
    enumeration_exhaust_all=True,
    enumeration_save_memory=True,
    local_enumeration_limit=4096,
    swap=False,
    mpi_dynamic_chunking=args.dynamic,
    mpi_chunk_min=1024,
)

best = None
for _ in range(args.repeat):
    comm.Barrier()
    start = time.perf_counter()
    result = _tavpy.solve(request)
    seconds = comm.allreduce(time.perf_counter() - start, op=MPI.MAX)
    best = seconds if best is None else min(best, seconds)
reductions = comm.gather(result["local_reduction"], root=0)

if comm.Get_rank() == 0:
    merged = _tavpy.combine_local_reductions(reductions)
    keep = ("total_processed_candidates", "global_e_min", "global_e_max", "global_e_min_candidate_index")
    report = {key: merged[key] for key in keep}
    report["count"] = merged["global_energy_table"]["count"]
    report.update(ranks=comm.Get_size(), dynamic=args.dynamic, seconds=best)
    print(json.dumps(report))
