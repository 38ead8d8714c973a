"""Ctrl-C ends every long call of the module within about a second, also
those that hold the interpreter lock for their whole call. Each case runs
far longer than the bound uninterrupted (or fails on memory after some 15 s),
in its own process under a hard timeout; the bound leaves room for a loaded
two-core machine."""

import pathlib
import subprocess
import sys

import pytest

from long_calls import CASES, STRETCH_PROBES
from solve_fixtures import expect_keyboard_interrupt, expect_ready, finish, started, wait_inside_call

HERE = pathlib.Path(__file__).resolve().parent


# The call's CPU time by which the cases' timings place the signal in their
# long parts (the scoring of a trial, not its placement). The solve's cache
# build is told by the first 256 MB of its pair matrix, memory that the
# reference sum before it never holds.
WORK_BEFORE_SIGNAL = {"solve_cache_build": {"cpu_sec": 0.0, "resident_growth": 256 << 20}}
DEFAULT_WORK = {"cpu_sec": 2.0}


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_inside_the_call_ends_it_with_keyboard_interrupt(case):
    child = started(subprocess.Popen([sys.executable, str(HERE / "long_calls.py"), case], cwd=HERE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    expect_ready(child)
    wait_inside_call(child, **WORK_BEFORE_SIGNAL.get(case, DEFAULT_WORK))
    expect_keyboard_interrupt(child, case)


# A probe holds the lock for its whole call, and Ctrl-C reaches it only
# where it looks at signals: every 0.1 s of the clock, so of CPU time too,
# and at most 16 sites apart, also inside its caches' passes over the sites,
# which take from a quarter of a second to over a second each on these
# atoms, as the machine goes. Measured in the call's own user CPU time, so
# that no pace of the machine or load on it decides a probe that looks; the
# bound leaves over twice the looks' pace and the timer's 20 ms.
STRETCH_BOUND_CPU_SEC = 0.25


@pytest.mark.parametrize("probe", sorted(STRETCH_PROBES))
def test_the_probes_passes_over_the_sites_look_at_signals(probe):
    child = started(subprocess.Popen([sys.executable, str(HERE / "long_calls.py"), "stretch", probe], cwd=HERE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    out, err = finish(child, probe)
    assert child.returncode == 0, err
    stretch = float(out.split()[1])
    assert stretch < STRETCH_BOUND_CPU_SEC, f"{probe} went {stretch:.3f} s of user CPU time without a look at signals"
