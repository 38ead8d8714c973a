"""Long calls of the module on several threads, for the subprocess tests of
signals and of the interpreter's exit. Run as a script:

- `reenter CASE`: a SIGPROF handler that calls compute_add_ions and guide
  fires once the module's call of CASE has worked 0.5 s of CPU; it prints
  the two results' digests and the CPU time at which the call ran it, and
  raises Reentered, which ends the call.
- `beside CASE`: once a daemon thread is inside a long compute_add_ions,
  the main thread says "ready" right before the module's call of CASE; a
  KeyboardInterrupt there prints "KeyboardInterrupt" and leaves with exit
  code 3 at once.
- `exit CASE STATUS`: three daemon threads each run CASE; 1 s later the
  script says "exiting" and calls sys.exit(STATUS).
"""

import hashlib
import os
import signal
import sys
import threading
import time

import _tavpy
import long_calls
from solve_fixtures import small_model
from test_pipelines import doped_magnesia_input
from test_wyc_add_ions import EXISTING, IDENTITY, INVERSION, LATTICE


def add_ions_guide_input(n_random_seeds):
    """The doped rock salt with four more O than it has: the guide adds
    one site by the placement of compute_add_ions."""
    guide_input = doped_magnesia_input(symmetry={"space_group": 225, "wyc_operations": [IDENTITY, INVERSION]},
                                       options={"n_random_seeds": n_random_seeds})
    guide_input["composition"]["entries"][3]["count"] = 36
    return guide_input


def guide_adding_ions():
    """Ten million placement trials: some two minutes."""
    return long_calls.long_call(_tavpy.guide, add_ions_guide_input(10**7))


def run_adding_ions():
    return long_calls.long_call(_tavpy.run, {"guide": add_ions_guide_input(10**7)})


def solve_time_budget():
    """The solve of a time budget over two recipes, each long call under
    its own budget of a minute."""
    return long_calls.solve_nested_time_budget()


# The calls below hold the interpreter lock for their whole call, so the
# main thread's exit waits for them: each lasts a second or two.
def swap_loop():
    return long_calls.swap_loop(6)


def generalized_swap_loop():
    return long_calls.generalized_swap_loop(4, 40)


def add_sites_monte_carlo():
    return long_calls.add_sites_monte_carlo(500)


# Short calls one after the other: at the exit, some thread is likely to
# be waiting to take the lock back.
def add_ions_calls():
    while True:
        small_add_ions()


def solve_calls():
    while True:
        _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False}})


CASES = {case.__name__: case for case in (
    guide_adding_ions, run_adding_ions, solve_time_budget, swap_loop, generalized_swap_loop,
    add_sites_monte_carlo, add_ions_calls, solve_calls)}
CASES["compute_add_ions"] = long_calls.compute_add_ions
CASES["guide_energy_calibration"] = long_calls.guide_energy_calibration


def digest(result):
    return hashlib.sha256(repr(result).encode()).hexdigest()[:16]


def small_add_ions():
    return _tavpy.compute_add_ions(LATTICE, EXISTING, [IDENTITY, INVERSION], 4, {"n_random_seeds": 50})


def small_guide():
    return _tavpy.guide(add_ions_guide_input(50))


class Reentered(Exception):
    pass


def reenter(call):
    armed = []

    def handler(signum, frame):
        # The CPU time from the timer's start to the call's look at signals.
        reached = time.process_time() - armed[0]
        print("handled", digest(small_add_ions()), digest(small_guide()), flush=True)
        print(f"reached {reached:.3f}", flush=True)
        raise Reentered

    def arm():
        # Armed right before the module's call and counting only the
        # process's CPU time, the timer fires inside the call however loaded
        # the machine.
        armed.append(time.process_time())
        signal.setitimer(signal.ITIMER_PROF, 0.5)

    print("expected", digest(small_add_ions()), digest(small_guide()), flush=True)
    signal.signal(signal.SIGPROF, handler)
    long_calls.before_call = arm
    try:
        call()
    except Reentered:
        print("Reentered", flush=True)
        return
    print("finished", flush=True)


def beside(call):
    signal.signal(signal.SIGINT, signal.default_int_handler)
    other = threading.Thread(target=long_calls.compute_add_ions, daemon=True)
    other.start()
    # Of the other thread's CPU time, all but microseconds is its call's.
    other_cpu = time.pthread_getcpuclockid(other.ident)
    while other.is_alive() and time.clock_gettime(other_cpu) < 0.2:
        time.sleep(0.01)
    long_calls.before_call = long_calls.say_ready
    try:
        call()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        # The other thread is still in its call; the exit with it is the
        # subject of the exit cases.
        os._exit(3)
    print("finished", flush=True)


def exit_with_daemons(call, status):
    for _ in range(3):
        threading.Thread(target=call, daemon=True).start()
    time.sleep(1.0)
    print("exiting", flush=True)
    sys.exit(status)


if __name__ == "__main__":
    mode, case = sys.argv[1], CASES[sys.argv[2]]
    if mode == "reenter":
        reenter(case)
    elif mode == "beside":
        beside(case)
    else:
        exit_with_daemons(case, int(sys.argv[3]))
