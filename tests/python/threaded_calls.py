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
- `exit CASE STATUS [ENDING]`: three daemon threads (or as many as
  EXIT_THREADS gives) each run CASE; 1 s later the script says "exiting"
  and calls sys.exit(STATUS), or with ENDING "end" runs off its end, with
  "raise" raises MainThreadEnds, with "os_exit" calls os._exit(STATUS),
  with "atexit" first registers an exit handler that solves on the main
  thread and prints "atexit" and the count. A shared library named by
  TAV_SLOW_EXIT_LIBRARY, loaded first, makes the process's own exit
  handlers take a while after the interpreter has finalized.
  With ENDING "run_exitfuncs", "clear" or "unregister_id" the script
  first runs or drops the exit handlers itself. TAV_EXIT_THREADS sets the
  number of threads of slow_coordinate_solves.
- `cleared`: drops the exit handlers, then a thread's solve must still
  return; prints "cleared" and the count.
- `forks`: while daemon threads loop solves, forks children that exit at
  once; each must end within seconds; prints "forked" and their number.
- `finaliser [later|cleared]`: the script's only call (or, with `later`,
  its second; with `cleared`, after it dropped the exit handlers) is a
  solve in a finaliser that runs at the exit; it prints the solve's count.
"""

import atexit
import ctypes
import fractions
import hashlib
import itertools
import os
import queue
import random
import signal
import sys
import threading
import time
import warnings

import _tavpy
import long_calls
from solve_fixtures import lithium_aluminium, magnesia, small_model
from test_caller_code_in_conversions import MakingMapping, MakingSites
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


# Calls that raise at once, in a loop: at the exit, some thread is likely to
# take the lock back while its call's exception is on its way out.
def solves_that_raise():
    ready = small_model()
    ready["supercell_expansion"] = [2147483647] * 3
    while True:
        try:
            _tavpy.solve({"ready": ready})
        except RuntimeError as error:
            assert "exceeds 64 bits" in str(error), error


def guides_that_raise():
    guide_input = doped_magnesia_input()
    sites = guide_input["structure"]["sites"]
    sites[1] = dict(sites[0])
    while True:
        try:
            _tavpy.guide(guide_input)
        except RuntimeError as error:
            assert "lie at one position" in str(error), error


# Progress callbacks whose Python code lets go of the lock: the exit ends
# the thread while it is inside the callback.
def solve_printing_and_sleeping():
    def progress(event):
        print(event["stage"], event["processed_candidates"], flush=True)
        time.sleep(0.001)

    # 32 Mg sites with 3 Li and 3 Al: some 10^8 candidates in chunks of 8.
    _tavpy.solve({"ready": magnesia((2, 2, 2), [lithium_aluminium(32, 3, 3)]),
                  "options": {"enumeration_exhaust_all": True, "swap_loop_enabled": False,
                              "local_enumeration_limit": 8, "progress_callback": progress}})


def printing_solves():
    def progress(event):
        print(event["stage"])

    while True:
        _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False,
                                                          "progress_callback": progress}})


# Plain exhaustive solves, one after the other, in many threads: at the exit
# most are computing without the lock, and take it back for the signal
# check after the interpreter has finalized. Chunks of four sizes, so that
# however long the finalization takes on a loaded machine, some threads
# compute through it and end a chunk while the exit handlers linger.
LOOPING_CHUNKS = itertools.cycle([20000, 50000, 100000, 200000])


def looping_solves():
    ready = magnesia((2, 2, 2), [lithium_aluminium(32, 3, 3)])
    options = {"enumeration_exhaust_all": True, "enumeration_save_memory": True,
               "local_enumeration_limit": next(LOOPING_CHUNKS), "swap_loop_enabled": False}
    while True:
        _tavpy.solve({"ready": ready, "options": options})


# Inputs whose conversion runs Python code that lets go of the lock: at the
# exit the threads are inside the conversion, in the body or in pybind11's
# own argument casters.
class SlowNumber:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0.0005)
        return float(self.value)


class SlowMapping:
    """A mapping that is no dict: dict() reads it through keys() and
    __getitem__."""

    def __init__(self, items):
        self.items = items

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        time.sleep(0.0005)
        return self.items[key]


def add_no_ions_forever(existing):
    while True:
        try:
            # Nothing to add: the call is almost all conversion.
            _tavpy.compute_add_ions(LATTICE, existing, [IDENTITY], 0)
        except RuntimeError:
            pass


def fraction_add_ions():
    rng = random.Random(1)
    add_no_ions_forever([[fractions.Fraction(rng.randrange(10**6), 10**6) for _ in range(3)] for _ in range(20000)])


def slow_coordinate_solves():
    ready = small_model()
    ready["atoms"] = [dict(atom, x=SlowNumber(atom["x"]), y=SlowNumber(atom["y"]), z=SlowNumber(atom["z"]))
                      for atom in ready["atoms"]]
    while True:
        _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def slow_mapping_solves():
    ready = small_model()
    ready["atoms"] = [SlowMapping(atom) for atom in ready["atoms"]]
    while True:
        _tavpy.solve({"ready": SlowMapping(ready), "options": {"swap_loop_enabled": False}})


def generated_probe_sites():
    ready = small_model()

    def sites():
        for site in range(4):
            time.sleep(0.0005)
            yield site

    while True:
        _tavpy.probe_site_update_delta(ready, sites(), [SlowNumber(1.0)] * 4)


# Python code of the caller's that never returns while the program runs, or
# returns late: the exit waits for none of it.
NEVER = threading.Event()


class BlockedNumber:
    def __float__(self):
        NEVER.wait()


class SleepingNumber:
    def __float__(self):
        time.sleep(30)
        return 0.0


def solve_with_first_x(x):
    ready = small_model()
    ready["atoms"][0] = dict(ready["atoms"][0], x=x)
    return _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def blocked_coordinate_solve():
    solve_with_first_x(BlockedNumber())


def sleeping_coordinate_solve():
    solve_with_first_x(SleepingNumber())


def blocked_probe_sites():
    def sites():
        yield 0
        NEVER.wait()

    _tavpy.probe_site_update_delta(small_model(), sites(), [1.0])


def blocked_callback_solve():
    _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False,
                                                      "progress_callback": lambda event: NEVER.wait()}})


class SleepingWhenDropped:
    """A coordinate that the caller's mapping makes afresh for each read:
    the module holds its last reference, and its finaliser sleeps."""

    def __float__(self):
        return 0.25

    def __del__(self):
        time.sleep(0.5)


def made_coordinate_solve():
    ready = small_model()
    ready["atoms"][0] = MakingMapping(ready["atoms"][0], make=lambda x: SleepingWhenDropped())
    while True:
        _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


# The same, where the caller's code is reached by other paths: an int
# subclass's __float__, a bool option's __bool__, a dict subclass's item, a
# mapping's item, a stored key's __eq__ that a lookup of a name calls, and a
# guide's site.
class BlockedInt(int):
    def __float__(self):
        NEVER.wait()


class BlockedTruth:
    def __bool__(self):
        NEVER.wait()


class BlockedItems(dict):
    def __getitem__(self, key):
        NEVER.wait()


class BlockedMapping(SlowMapping):
    def __getitem__(self, key):
        NEVER.wait()


class BlockedKey(str):
    """A key of the hash of the name it is made of, stored before the name:
    a lookup of the name compares it first. Once armed, its comparison
    waits."""

    armed = False

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        if BlockedKey.armed:
            NEVER.wait()
        return False


def blocked_int_subclass_coordinate_solve():
    solve_with_first_x(BlockedInt(0))


def blocked_truth_option_solve():
    _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": BlockedTruth()}})


def blocked_dict_subclass_atom_solve():
    ready = small_model()
    ready["atoms"][0] = BlockedItems(ready["atoms"][0])
    _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def blocked_mapping_ready_solve():
    _tavpy.solve({"ready": BlockedMapping(small_model()), "options": {"swap_loop_enabled": False}})


def blocked_key_solve():
    ready = {BlockedKey("atoms"): None}
    ready.update(small_model())
    BlockedKey.armed = True
    _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def blocked_coordinate_guide():
    guide_input = doped_magnesia_input()
    guide_input["structure"]["sites"][0] = dict(guide_input["structure"]["sites"][0], x=BlockedNumber())
    _tavpy.guide(guide_input)


# Objects that the caller's code makes afresh, whose finalisers sleep, in
# loops: the elements of a sequence that is not a list, a dict subclass's
# item, the atoms of a generator, and a progress callback's return value.
class SleepingWhenDroppedSite(SleepingWhenDropped):
    def __index__(self):
        return 1


class MakingItems(dict):
    def __getitem__(self, key):
        return SleepingWhenDropped() if key == "x" else dict.__getitem__(self, key)


def made_sites_probe():
    ready = small_model()
    while True:
        _tavpy.probe_site_update_delta(ready, MakingSites([1], make=lambda site: SleepingWhenDroppedSite()), [1.0])


def made_dict_subclass_item_solve():
    ready = small_model()
    ready["atoms"][0] = MakingItems(ready["atoms"][0])
    while True:
        _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def made_generator_atoms_solve():
    ready = small_model()
    atoms = ready["atoms"]
    while True:
        ready["atoms"] = (dict(atom, x=SleepingWhenDropped()) if i == 0 else atom for i, atom in enumerate(atoms))
        _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def sleeper_returning_callback_solve():
    options = {"swap_loop_enabled": False, "progress_callback": lambda event: SleepingWhenDropped()}
    while True:
        _tavpy.solve({"ready": small_model(), "options": options})


# A consumer whose positions' __float__ takes numbers that a producer of
# solves puts on a queue: each waits on the other once the exit has begun.
FED = queue.Queue()


class FedNumber:
    def __float__(self):
        return FED.get() % 1.0


def feeding_solves():
    while True:
        FED.put(small_solves_count() / 1000.0)


def fed_and_feeding():
    threading.Thread(target=feeding_solves, daemon=True).start()
    add_no_ions_forever([[FedNumber(), FedNumber(), FedNumber()] for _ in range(8)])


CASES = {case.__name__: case for case in (
    guide_adding_ions, run_adding_ions, solve_time_budget, swap_loop, generalized_swap_loop,
    add_sites_monte_carlo, add_ions_calls, solve_calls, solves_that_raise, guides_that_raise,
    solve_printing_and_sleeping, printing_solves, looping_solves, fraction_add_ions,
    slow_coordinate_solves, slow_mapping_solves, generated_probe_sites, blocked_coordinate_solve,
    sleeping_coordinate_solve, blocked_probe_sites, blocked_callback_solve, fed_and_feeding,
    made_coordinate_solve, blocked_int_subclass_coordinate_solve, blocked_truth_option_solve,
    blocked_dict_subclass_atom_solve, blocked_mapping_ready_solve, blocked_key_solve, blocked_coordinate_guide,
    made_sites_probe, made_dict_subclass_item_solve, made_generator_atoms_solve,
    sleeper_returning_callback_solve)}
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


EXIT_THREADS = {"solves_that_raise": 4, "guides_that_raise": 4, "solve_printing_and_sleeping": 1, "printing_solves": 4,
                "looping_solves": 16, "fraction_add_ions": 4, "slow_coordinate_solves": int(os.environ.get("TAV_EXIT_THREADS", 4)),
                "slow_mapping_solves": 4, "generated_probe_sites": 4, "fed_and_feeding": 1}
EXIT_THREADS.update({case: 1 for case in CASES if case.startswith("blocked_") or case == "sleeping_coordinate_solve"})
EXIT_THREADS.update({case: 4 for case in CASES if case.startswith(("made_", "sleeper_"))})


class MainThreadEnds(Exception):
    pass


def exit_with_daemons(call, status, ending="exit"):
    if os.environ.get("TAV_SLOW_EXIT_LIBRARY"):
        ctypes.CDLL(os.environ["TAV_SLOW_EXIT_LIBRARY"])
    for _ in range(EXIT_THREADS.get(call.__name__, 3)):
        threading.Thread(target=call, daemon=True).start()
    time.sleep(1.0)
    if ending == "atexit":
        atexit.register(print_a_solves_count, "atexit")
    # Programs that run or drop the exit handlers themselves.
    elif ending == "run_exitfuncs":
        atexit._run_exitfuncs()
    elif ending == "clear":
        atexit._clear()
    elif ending == "unregister_id":
        atexit.unregister(id)
    print("exiting", flush=True)
    if ending == "raise":
        raise MainThreadEnds("the main thread ends")
    if ending == "os_exit":
        os._exit(status)
    if ending != "end":
        sys.exit(status)


def small_solves_count():
    result = _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False,
                                                               "enumeration_exhaust_all": True}})
    return result["summary"]["global_count_total"]


def print_a_solves_count(label):
    print(label, small_solves_count(), flush=True)


class SolvesWhenCollected:
    def __del__(self):
        print_a_solves_count("finaliser")


def exit_with_a_finaliser_that_solves(before=None):
    if before == "later":
        _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False}})
    elif before == "cleared":
        atexit._clear()
    # A global, collected only once the interpreter's exit has begun.
    global collected_at_exit
    collected_at_exit = SolvesWhenCollected()
    print("exiting", flush=True)
    sys.exit(0)


# Long enough for any child's exit on a loaded machine; a child that waits
# for threads of its parent's never ends.
CHILD_EXIT_TIMEOUT_SEC = 20.0


def solve_after_clearing_the_exit_handlers():
    atexit._clear()
    counts = []
    other = threading.Thread(target=lambda: counts.append(small_solves_count()), daemon=True)
    other.start()
    other.join(CHILD_EXIT_TIMEOUT_SEC)
    print("cleared", *counts, flush=True)


def fork_beside_looping_solves(n_children=20):
    warnings.simplefilter("ignore", DeprecationWarning)
    for _ in range(4):
        threading.Thread(target=solve_calls, daemon=True).start()
    time.sleep(0.5)
    for _ in range(n_children):
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        deadline = time.monotonic() + CHILD_EXIT_TIMEOUT_SEC
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                print("a child did not end", flush=True)
                os._exit(1)
            time.sleep(0.01)
        time.sleep(0.05)
    print("forked", n_children, flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "cleared":
        solve_after_clearing_the_exit_handlers()
        sys.exit(0)
    if sys.argv[1] == "forks":
        fork_beside_looping_solves()
        sys.exit(0)
    if sys.argv[1] == "finaliser":
        exit_with_a_finaliser_that_solves(*sys.argv[2:])
    mode, case = sys.argv[1], CASES[sys.argv[2]]
    if mode == "reenter":
        reenter(case)
    elif mode == "beside":
        beside(case)
    else:
        exit_with_daemons(case, int(sys.argv[3]), *sys.argv[4:])
