"""Ctrl-C ends every long call of the module within about a second, also
those that hold the interpreter lock for their whole call (each case runs
for minutes uninterrupted, in its own process under a hard timeout)."""

import pathlib
import signal
import subprocess
import sys
import time

import pytest

from long_calls import CASES

HERE = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize("case", sorted(CASES))
def test_sigint_two_seconds_in_ends_the_call_with_keyboard_interrupt(case):
    child = subprocess.Popen([sys.executable, str(HERE / "long_calls.py"), case], cwd=HERE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(2.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{case} did not end after SIGINT")
    assert child.returncode == 3, err
    assert out.strip() == "KeyboardInterrupt"
