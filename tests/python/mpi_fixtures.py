"""Models and a launcher for the solves that run as several MPI processes."""

import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys

import pytest

from solve_fixtures import A, lithium_aluminium, magnesia, supercell_sites

RANK_SCRIPT = os.path.join(os.path.dirname(__file__), "mpi_rank_solve.py")
# A collective call that one rank never makes leaves the others waiting:
# the launch is killed and the test fails instead of hanging.
LAUNCH_TIMEOUT_SEC = 120

needs_mpi = pytest.mark.skipif(
    shutil.which("mpiexec") is None or importlib.util.find_spec("mpi4py") is None,
    reason="needs mpiexec and mpi4py",
)


def asymmetric_model():
    """8 Mg sites with 2 Li and 2 Al (420 candidates) in a cell whose atoms
    are all slightly displaced, so no two candidates share an energy and the
    extremes are unique (the 420 energies lie at least 1e-4 eV apart)."""
    base = magnesia((2, 1, 1))
    sites = supercell_sites(base)
    for i, site in enumerate(sites):
        site["x"] += 0.003 * ((i * 7) % 5 - 2)
        site["y"] += 0.002 * ((i * 3) % 7 - 3)
        site["z"] += 0.001 * ((i * 5) % 3 - 1)
    model = dict(base)
    model["lattice"] = {"a": [2 * A, 0.0, 0.0], "b": [0.0, 1.01 * A, 0.0], "c": [0.0, 0.0, A]}
    model["atoms"] = sites
    model["supercell_expansion"] = [1, 1, 1]
    model["recipes"] = [lithium_aluminium(8, 2, 2)]
    return model


def run_ranks(tmp_path, ranks, request, launcher=True, hide_mpi4py=False):
    """Runs mpi_rank_solve.py on `ranks` processes (under mpiexec unless
    `launcher` is false) and returns each rank's output, by rank."""
    request_path = tmp_path / "request.json"
    request_path.write_text(json.dumps(request))
    out_prefix = str(tmp_path / "rank")
    command = [sys.executable, RANK_SCRIPT, str(request_path), out_prefix]
    if hide_mpi4py:
        command.append("no-mpi4py")
    if launcher:
        command = ["mpiexec", "-n", str(ranks)] + command
    # A session of its own, so that a timeout ends the launcher and every rank.
    child = subprocess.Popen(
        command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True
    )
    try:
        _, stderr = child.communicate(timeout=LAUNCH_TIMEOUT_SEC)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        _, stderr = child.communicate()
        pytest.fail(f"ranks still running after {LAUNCH_TIMEOUT_SEC} s: {stderr}")
    except BaseException:
        # Ctrl-C or any other end of the test ends the ranks too.
        os.killpg(child.pid, signal.SIGKILL)
        child.communicate()
        raise
    assert child.returncode == 0, stderr
    outputs = []
    for rank in range(ranks):
        with open(f"{out_prefix}.{rank}.json") as f:
            outputs.append(json.load(f))
    return outputs
