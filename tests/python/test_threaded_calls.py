"""Long calls on several threads, each case in its own process under a hard
timeout: a signal handler that calls the module again returns, Ctrl-C
reaches the main thread's call while another thread adds ions, and daemon
threads inside long calls leave the interpreter's exit alone."""

import json
import os
import pathlib
import selectors
import subprocess
import sys
import time

import pytest

from solve_fixtures import expect_keyboard_interrupt, finish, small_model, started, wait_inside_call

HERE = pathlib.Path(__file__).resolve().parent

# Of the process's CPU time from the start of a timer of 0.5 s to its
# handler: a call that ran the handler only at its end would take minutes.
TIMER_TO_HANDLER_CPU_BOUND_SEC = 3.0


# A library whose exit handler lingers after the interpreter has finalized,
# as those of MPI or GPU runtimes may: daemon threads go on meanwhile.
SLOW_EXIT_SOURCE = """
#include <stdlib.h>
#include <unistd.h>
static void linger(void) {
    const char* seconds = getenv("TAV_SLOW_EXIT_SECONDS");
    usleep((useconds_t)((seconds ? atof(seconds) : 0.5) * 1e6));
}
__attribute__((constructor)) static void register_linger(void) { atexit(linger); }
"""
# Long enough for the slowest chunk of the looping solves on a loaded machine.
LOOPING_LINGER_SEC = "2.0"

# Well under the hard timeout, and generous for a loaded machine: a process
# that waits for none of the Python code in its daemon threads is gone
# within a second or two of sys.exit.
EXIT_BOUND_SEC = 10.0


@pytest.fixture(scope="module")
def slow_exit_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slow_exit")
    source = folder / "slow_exit.c"
    source.write_text(SLOW_EXIT_SOURCE)
    library = folder / "libslow_exit.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    return library


def start(*args, script="threaded_calls.py", slow_exit_library=None, linger_sec=None):
    env = dict(os.environ)
    if slow_exit_library is not None:
        env["TAV_SLOW_EXIT_LIBRARY"] = str(slow_exit_library)
    if linger_sec is not None:
        env["TAV_SLOW_EXIT_SECONDS"] = linger_sec
    return started(subprocess.Popen([sys.executable, str(HERE / script), *args], cwd=HERE, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))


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
    expect_keyboard_interrupt(child, case)


# The swap loops and the Monte Carlo hold the interpreter lock for their
# whole call: the exit waits for them, and they are short.
@pytest.mark.parametrize("case, status", [
    ("solve_time_budget", 0), ("solve_time_budget", 3), ("run_adding_ions", 0), ("guide_adding_ions", 0),
    ("guide_energy_calibration", 0), ("compute_add_ions", 0), ("swap_loop", 0), ("generalized_swap_loop", 0),
    ("add_sites_monte_carlo", 0), ("add_ions_calls", 0), ("solve_calls", 0)])
def test_exit_with_daemon_threads_inside_long_calls_keeps_the_scripts_status(case, status, slow_exit_library):
    child = start("exit", case, str(status), slow_exit_library=slow_exit_library)
    out, err = finish(child, f"the exit with {case} in daemon threads")
    assert (child.returncode, out, err) == (status, "exiting\n", "")


# Where the exit meets a thread is a matter of chance: each case runs a few
# times. The printing callbacks share stdout with the script's own line.
@pytest.mark.parametrize("case, status", [
    ("solves_that_raise", 0), ("guides_that_raise", 0), ("solve_printing_and_sleeping", 3),
    ("printing_solves", 0)])
def test_exit_with_daemon_threads_in_raising_calls_and_python_callbacks_keeps_the_scripts_status(
        case, status, slow_exit_library):
    for _ in range(3):
        child = start("exit", case, str(status), slow_exit_library=slow_exit_library)
        out, err = finish(child, f"the exit with {case} in daemon threads")
        assert (child.returncode, err) == (status, "")
        assert "exiting" in out


@pytest.mark.parametrize("which", [[], ["later"], ["cleared"]], ids=["first_call", "later_call", "handlers_dropped"])
def test_a_finalisers_solve_returns_at_the_exit(which):
    for _ in range(3):
        child = start("finaliser", *which)
        out, err = finish(child, "the exit with a solve in a finaliser", EXIT_BOUND_SEC)
        # 8!/(4! 2! 2!) candidates.
        assert (child.returncode, out, err) == (0, "exiting\nfinaliser 420\n", "")


# Many threads whose solves take the lock back after the interpreter has
# finalized (the lingering exit handler makes that time long), however the
# main thread ends; and inputs whose conversion runs Python code that lets
# go of the lock, in the body's converters and in pybind11's argument
# casters. Each case runs three times side by side.
@pytest.mark.parametrize("case, ending, status", [
    ("looping_solves", "exit", 3), ("looping_solves", "end", 0), ("looping_solves", "raise", 1),
    ("looping_solves", "os_exit", 3), ("looping_solves", "atexit", 3), ("fraction_add_ions", "exit", 3),
    ("slow_coordinate_solves", "exit", 3), ("slow_mapping_solves", "exit", 3), ("generated_probe_sites", "exit", 3)])
def test_exit_after_finalization_and_inside_conversions_keeps_the_scripts_status(
        case, ending, status, slow_exit_library):
    linger_sec = LOOPING_LINGER_SEC if case == "looping_solves" else None
    children = [start("exit", case, str(status), ending, slow_exit_library=slow_exit_library,
                      linger_sec=linger_sec) for _ in range(3)]
    for child in children:
        out, err = finish(child, f"the exit with {case} in daemon threads")
        # The handler's solve: 8!/(4! 2! 2!) candidates.
        expected_out = "exiting\natexit 420\n" if ending == "atexit" else "exiting\n"
        assert (child.returncode, out) == (status, expected_out), err
        if ending == "raise":
            # The script's own traceback, and nothing after it.
            assert err.startswith("Traceback") and err.count("Traceback") == 1, err
            assert err.endswith("MainThreadEnds: the main thread ends\n"), err
        else:
            assert err == ""


def test_an_exit_handler_that_joins_threads_inside_calls_sees_their_calls_finish():
    for _ in range(3):
        child = start(script="exit_handler_joins.py")
        out, err = finish(child, "the exit whose handler joins threads inside solves")
        assert (child.returncode, out, err) == (3, "exiting\njoined\n", "")


# Each child says "exiting" 1 s after its start.
SAY_EXITING_BOUND_SEC = 20.0


def line_within(child, timeout_sec):
    """The child's next line of stdout, or "" once it has ended or the
    timeout has passed."""
    with selectors.DefaultSelector() as selector:
        selector.register(child.stdout, selectors.EVENT_READ)
        return child.stdout.readline() if selector.select(timeout_sec) else ""


def finish_side_by_side(children, what, bound_sec):
    """Each child's output and the seconds from its "exiting" line to its
    end; fails, every child killed, as soon as one is not gone within
    `bound_sec` of that line."""
    said = []
    for child in children:
        line = line_within(child, SAY_EXITING_BOUND_SEC)
        said.append(time.monotonic())
        assert line == "exiting\n", (line, child.stderr.read() if child.poll() is not None else "")
    results = []
    for child, at in zip(children, said):
        out, err = finish(child, what, max(0.0, at + bound_sec - time.monotonic()))
        results.append((child.returncode, out, err, time.monotonic() - at))
    return results


# Python code of the caller's that waits forever, or sleeps 30 s, inside a
# daemon thread's call: in a coordinate's __float__ (also an int
# subclass's), in a generator of sites, in a progress callback, in a
# __float__ that waits for numbers that another thread's solves give, in a
# bool option's __bool__, in a dict subclass's or a mapping's item, in a
# stored key's __eq__, and in a guide's site. Then finalisers that sleep, of
# objects that the caller's code makes afresh and whose last reference the
# call holds: a mapping's and a dict subclass's item, a sequence's element,
# a generator's atom, a progress callback's return value. Then sixteen
# threads converting slow coordinates, with a library whose exit handler
# lingers, in programs that run or drop the exit handlers themselves before
# sys.exit.
@pytest.mark.parametrize("case, ending", [
    ("blocked_coordinate_solve", "exit"), ("sleeping_coordinate_solve", "exit"), ("blocked_probe_sites", "exit"),
    ("blocked_callback_solve", "exit"), ("fed_and_feeding", "exit"), ("blocked_int_subclass_coordinate_solve", "exit"),
    ("blocked_truth_option_solve", "exit"), ("blocked_dict_subclass_atom_solve", "exit"),
    ("blocked_mapping_ready_solve", "exit"), ("blocked_key_solve", "exit"), ("blocked_coordinate_guide", "exit"),
    ("made_coordinate_solve", "exit"), ("made_dict_subclass_item_solve", "exit"), ("made_sites_probe", "exit"),
    ("made_generator_atoms_solve", "exit"), ("sleeper_returning_callback_solve", "exit"),
    ("slow_coordinate_solves", "run_exitfuncs"),
    ("slow_coordinate_solves", "clear"), ("slow_coordinate_solves", "unregister_id")])
def test_the_exit_waits_for_no_python_code_of_the_callers(case, ending, slow_exit_library, monkeypatch):
    monkeypatch.setenv("TAV_EXIT_THREADS", "16")
    children = [start("exit", case, "3", ending, slow_exit_library=slow_exit_library,
                      linger_sec=LOOPING_LINGER_SEC) for _ in range(3)]
    bound_sec = EXIT_BOUND_SEC + float(LOOPING_LINGER_SEC)
    for status, out, err, to_exit in finish_side_by_side(children, f"the exit with {case} in daemon threads",
                                                         bound_sec):
        assert (status, out, err) == (3, "", ""), err
        assert to_exit < bound_sec, f"the exit took {to_exit:.1f} s"


# Programs that drop or run the exit handlers and then call the module in
# another thread: after atexit._clear() in the main thread, in a thread
# that outlives the main thread, and after atexit._run_exitfuncs() in a
# program that never imports threading.
@pytest.mark.parametrize("script, mode", [
    ("threaded_calls.py", "cleared"), ("dropped_exit_handlers.py", "cleared_after_main"),
    ("dropped_exit_handlers.py", "run_exitfuncs")])
def test_calls_go_on_after_the_program_drops_the_exit_handlers(script, mode):
    args = [mode] if script == "threaded_calls.py" else [mode, json.dumps(small_model())]
    child = start(*args, script=script)
    out, err = finish(child, f"a solve after the exit handlers were dropped ({mode})", EXIT_BOUND_SEC)
    # 8!/(4! 2! 2!) candidates.
    assert (child.returncode, out, err) == (0, f"{mode} 420\n", "")


def test_children_forked_beside_looping_solves_exit_at_once():
    child = start("forks")
    out, err = finish(child, "children forked beside looping solves")
    assert (child.returncode, out, err) == (0, "forked 20\n", ""), out


def test_every_function_of_the_module_is_entered_through_one_gate():
    import ctypes

    import _tavpy

    def entry(function):
        # PyCFunctionObject: the object's head, then its PyMethodDef*, whose
        # second field is the C function.
        method_def = ctypes.c_void_p.from_address(id(function) + 2 * ctypes.sizeof(ctypes.c_void_p)).value
        return ctypes.c_void_p.from_address(method_def + ctypes.sizeof(ctypes.c_void_p)).value

    functions = {name: getattr(_tavpy, name) for name in dir(_tavpy) if callable(getattr(_tavpy, name))}
    assert len(functions) == 25
    entries = {name: entry(function) for name, function in functions.items()}
    gate = max(set(entries.values()), key=list(entries.values()).count)
    assert [name for name, at in entries.items() if at != gate] == []
