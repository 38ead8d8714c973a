"""One rank of a solve started by mpiexec (or alone): reads the request from
the JSON file argv[1], runs solve with the runtime that mpi4py gives, and
writes what the tests compare to argv[2] + ".<rank>.json".

Without mpi4py (argv[3] == "no-mpi4py" hides it) the process runs as rank 0
of a world of one."""

import json
import sys

if len(sys.argv) > 3 and sys.argv[3] == "no-mpi4py":
    sys.modules["mpi4py"] = None  # any import of mpi4py now fails

import _tavpy

try:
    from mpi4py import MPI

    world_size, rank = MPI.COMM_WORLD.Get_size(), MPI.COMM_WORLD.Get_rank()
except ImportError:
    world_size, rank = 1, 0

with open(sys.argv[1]) as f:
    request = json.load(f)


def solve_one(request):
    """This rank's output for one request: its result and chunk events, or
    its error."""
    # Copies: the variants of one request share its options.
    request = dict(request, options=dict(request.get("options", {})))
    # A request may give its own runtime, to see what the hooks do with it.
    request.setdefault("runtime", {"use_mpi": world_size > 1, "world_size": world_size, "rank": rank})
    chunks = []

    def on_progress(event):
        if event["stage"] == "solve.chunk":
            chunks.append({"next_offset": event["next_offset"], "processed_candidates": event["processed_candidates"]})

    request["options"]["progress_callback"] = on_progress
    # A request may give some ranks a model, or options, of their own, as a
    # faulty driver would.
    request["ready"] = request.pop("ready_of_rank", {}).get(str(rank), request["ready"])
    request["options"].update(request.pop("options_of_rank", {}).get(str(rank), {}))
    try:
        result = _tavpy.solve(request)
    except RuntimeError as error:
        return {"world_size": world_size, "rank": rank, "error": [type(error).__name__, str(error)]}
    del result["best"], result["worst"]
    result["window_evaluation"]["entries"] = [e["candidate_index"] for e in result["window_evaluation"]["entries"]]
    return {"world_size": world_size, "rank": rank, "result": result, "chunks": chunks}


# A request with "variants" runs one solve for each, in order, on every rank
# (each variant's keys replace the request's).
variants = request.pop("variants", None)
if variants is None:
    output = solve_one(request)
else:
    output = {"world_size": world_size, "rank": rank, "variants": [solve_one({**request, **v}) for v in variants]}
with open(f"{sys.argv[2]}.{rank}.json", "w") as f:
    json.dump(output, f)
