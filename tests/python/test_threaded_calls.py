"""Long calls on several threads, each case in its own process under a hard
timeout: a signal handler that calls the module again returns, Ctrl-C
reaches the main thread's call while another thread adds ions, and daemon
threads inside long calls leave the interpreter's exit alone."""

import pathlib
import signal
import subprocess
import sys
import time

import pytest

from solve_fixtures import wait_inside_call

HERE = pathlib.Path(__file__).resolve().parent

SIGNAL_TO_EXIT_BOUND_SEC = 3.0
# Of the process's CPU time from the start of a timer of 0.5 s to its
# handler: a call that ran the handler only at its end would take minutes.
TIMER_TO_HANDLER_CPU_BOUND_SEC = 3.0
HARD_TIMEOUT_SEC = 60.0


def start(*args):
    return subprocess.Popen([sys.executable, str(HERE / "threaded_calls.py"), *args], cwd=HERE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child, what):
    try:
        return child.communicate(timeout=HARD_TIMEOUT_SEC)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail(f"{what} did not end within {HARD_TIMEOUT_SEC} s")


@pytest.mark.parametrize("case", ["compute_add_ions", "guide_adding_ions"])
def test_signal_handler_inside_the_call_that_calls_add_ions_and_guide_returns(case):
    child = start("reenter", case)
    out, err = finish(child, case)
    assert child.returncode == 0, err
    expected, handled, reached, last = out.splitlines()
    assert handled.split()[1:] == expected.split()[1:]
    assert float(reached.split()[1]) < TIMER_TO_HANDLER_CPU_BOUND_SEC, reached
    assert last == "Reentered"


@pytest.mark.parametrize("case", ["compute_add_ions", "guide_adding_ions", "run_adding_ions"])
def test_sigint_ends_the_main_threads_call_while_another_thread_adds_ions(case):
    child = start("beside", case)
    assert child.stdout.readline().strip() == "ready"
    wait_inside_call(child, cpu_sec=2.0)
    signalled = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = finish(child, f"{case} after SIGINT")
    to_exit = time.monotonic() - signalled
    assert child.returncode == 3, err
    assert out.strip() == "KeyboardInterrupt"
    assert to_exit < SIGNAL_TO_EXIT_BOUND_SEC, f"{case} ended {to_exit:.2f} s after SIGINT"


# The swap loops and the Monte Carlo hold the interpreter lock for their
# whole call: the exit waits for them, and they are short.
@pytest.mark.parametrize("case, status", [
    ("solve_time_budget", 0), ("solve_time_budget", 3), ("run_adding_ions", 0), ("guide_adding_ions", 0),
    ("guide_energy_calibration", 0), ("compute_add_ions", 0), ("swap_loop", 0), ("generalized_swap_loop", 0),
    ("add_sites_monte_carlo", 0), ("add_ions_calls", 0), ("solve_calls", 0)])
def test_exit_with_daemon_threads_inside_long_calls_keeps_the_scripts_status(case, status):
    child = start("exit", case, str(status))
    out, err = finish(child, f"the exit with {case} in daemon threads")
    assert (child.returncode, out, err) == (status, "exiting\n", "")


# Where the exit meets a thread is a matter of chance: each case runs a few
# times. The printing callbacks share stdout with the script's own line.
@pytest.mark.parametrize("case, status", [
    ("solves_that_raise", 0), ("guides_that_raise", 0), ("solve_printing_and_sleeping", 3),
    ("printing_solves", 0)])
def test_exit_with_daemon_threads_in_raising_calls_and_python_callbacks_keeps_the_scripts_status(case, status):
    for _ in range(3):
        child = start("exit", case, str(status))
        out, err = finish(child, f"the exit with {case} in daemon threads")
        assert (child.returncode, err) == (status, "")
        assert "exiting" in out


def test_a_finalisers_solve_that_is_the_first_call_returns_at_the_exit():
    for _ in range(3):
        child = start("finaliser")
        out, err = finish(child, "the exit with a solve in a finaliser")
        # 8!/(4! 2! 2!) candidates.
        assert (child.returncode, out, err) == (0, "exiting\nfinaliser 420\n", "")
