"""Ctrl-C ends every long call of the module within about a second, also
those that hold the interpreter lock for their whole call. Each case runs
far longer than the bound uninterrupted (or fails on memory after some 15 s),
in its own process under a hard timeout; the bound leaves room for a loaded
two-core machine."""

import pathlib
import subprocess
import sys

import pytest

from long_calls import CASES
from solve_fixtures import SIGNAL_TO_EXIT_BOUND_SEC, interrupt, wait_inside_call

HERE = pathlib.Path(__file__).resolve().parent


# The call's CPU time by which the cases' timings place the signal in their
# long parts (the scoring of a trial, not its placement). The solve's cache
# build is told by the first 256 MB of its pair matrix, memory that the
# reference sum before it never holds.
WORK_BEFORE_SIGNAL = {"solve_cache_build": {"cpu_sec": 0.0, "resident_growth": 256 << 20}}
DEFAULT_WORK = {"cpu_sec": 2.0}


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_inside_the_call_ends_it_with_keyboard_interrupt(case):
    child = subprocess.Popen([sys.executable, str(HERE / "long_calls.py"), case], cwd=HERE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    wait_inside_call(child, **WORK_BEFORE_SIGNAL.get(case, DEFAULT_WORK))
    out, err, to_exit = interrupt(child, case)
    assert child.returncode == 3, err
    assert out.strip() == "KeyboardInterrupt"
    assert to_exit < SIGNAL_TO_EXIT_BOUND_SEC, f"{case} ended {to_exit:.2f} s after SIGINT"
