#!/usr/bin/env bash
# The same exhaust-all enumeration on one and on two MPI ranks (static slices
# and dynamic chunks): the speed-up of two ranks and the merged results.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build_module.sh >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
timeout 600 mpiexec -n 1 .venv/bin/python bench/bench_mpi.py >>"$out"
timeout 600 mpiexec -n 2 .venv/bin/python bench/bench_mpi.py >>"$out"
timeout 600 mpiexec -n 2 .venv/bin/python bench/bench_mpi.py --dynamic >>"$out"
.venv/bin/python - "$out" <<'PY'
import json, math, sys
one, *runs = [json.loads(line) for line in open(sys.argv[1])]
print(f"1 rank: {one['seconds']:.3f} s, {one['count']} candidates")
for run in runs:
    mode = "dynamic chunks" if run["dynamic"] else "static slices"
    same = (
        run["count"] == one["count"] == run["total_processed_candidates"]
        and math.isclose(run["global_e_min"], one["global_e_min"], rel_tol=1e-12)
        and math.isclose(run["global_e_max"], one["global_e_max"], rel_tol=1e-12)
    )
    print(
        f"2 ranks, {mode}: {run['seconds']:.3f} s, speed-up {one['seconds'] / run['seconds']:.2f}, "
        f"merged result {'equal' if same else 'DIFFERENT'} (min {run['global_e_min']:.6f} eV, "
        f"max {run['global_e_max']:.6f} eV, count {run['count']})"
    )
PY
