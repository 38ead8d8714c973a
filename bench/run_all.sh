#!/usr/bin/env bash
# Runs every benchmark in turn. Not part of the tests or CI.
set -euo pipefail
cd "$(dirname "$0")"
bash run_ewald.sh
bash run_monte_carlo.sh
bash run_swap_loops.sh
bash run_solve.sh
bash run_guide_sites.sh
bash run_real_structures.sh
bash ab_compare.sh
bash fuzz/run.sh
bash bench_mpi.sh
