"""Substituted rock-salt models for the solve tests, an enumeration of their
candidates that does not use the module's decoder, a child process that
runs one solve, the wait for a child to be inside its call, its interrupt,
and the end of every child with the test that started it."""

import itertools
import json
import os
import pathlib
import resource
import signal
import subprocess
import sys
import textwrap
import time

import _tavpy

A = 4.21  # Å, MgO
FCC = [(0.0, 0.0, 0.0), (0.0, 0.5, 0.5), (0.5, 0.0, 0.5), (0.5, 0.5, 0.0)]


def magnesia(expansion=(1, 1, 1), recipes=()):
    atoms = [{"kind": "Mg", "oxidation": 2.0, "x": x, "y": y, "z": z} for x, y, z in FCC]
    atoms += [{"kind": "O", "oxidation": -2.0, "x": (x + 0.5) % 1.0, "y": y, "z": z} for x, y, z in FCC]
    return {
        "lattice": {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0], "c": [0.0, 0.0, A]},
        "atoms": atoms,
        "poscar_species_counts": [{"kind": "Mg", "count": 4}, {"kind": "O", "count": 4}],
        "supercell_expansion": list(expansion),
        "rg_find_factor": 1,
        "chop_level": 8.0,
        "output_prefix": "mgo",
        "recipes": list(recipes),
    }


def lithium_aluminium(pickup, li, al):
    return {
        "from": "Mg",
        "oxidation": 2.0,
        "random_pickup": pickup,
        "random_pickup_trial": 0,
        "modifications": [
            {"to": "Li", "oxidation": 1.0, "count": li},
            {"to": "Al", "oxidation": 3.0, "count": al},
        ],
    }


def fluorine_nitrogen(pickup, f, n):
    return {
        "from": "O",
        "oxidation": -2.0,
        "random_pickup": pickup,
        "random_pickup_trial": 0,
        "modifications": [
            {"to": "F", "oxidation": -1.0, "count": f},
            {"to": "N", "oxidation": -3.0, "count": n},
        ],
    }


def small_model():
    """8 Mg sites, 2 Li and 2 Al: 8!/(4! 2! 2!) = 420 candidates."""
    return magnesia((2, 1, 1), [lithium_aluminium(8, 2, 2)])


def two_recipe_model():
    """Li and Al on 4 Mg sites (12) with F and N on 4 O sites (12)."""
    return magnesia((1, 1, 1), [lithium_aluminium(4, 1, 1), fluorine_nitrogen(4, 1, 1)])


def huge_secondary_model():
    """56 Mg and 56 O sites: the primary recipe has C(56,5)·C(51,5), about
    9e12 candidates, each combined with the C(56,4)·C(52,4), about 1e11,
    candidates of the other recipe."""
    return magnesia((7, 2, 1), [lithium_aluminium(56, 5, 5), fluorine_nitrogen(56, 4, 4)])


def saturated_primary_model():
    """A primary recipe beyond 2^63 candidates over the same huge secondary."""
    return magnesia((7, 2, 1), [lithium_aluminium(56, 20, 20), fluorine_nitrogen(56, 4, 4)])


def supercell_sites(ready):
    """Sites in supercell order: cells with k fastest, then the atoms."""
    nx, ny, nz = ready["supercell_expansion"]
    sites = []
    for i in range(nx):
        for j in range(ny):
            for k in range(nz):
                for atom in ready["atoms"]:
                    sites.append(
                        {
                            "kind": atom["kind"],
                            "oxidation": atom["oxidation"],
                            "x": (i + atom["x"]) / nx,
                            "y": (j + atom["y"]) / ny,
                            "z": (k + atom["z"]) / nz,
                        }
                    )
    return sites


def brute_force_energies(ready):
    """Full energy of every arrangement of each recipe's labels over the first
    sites of its kind (recipes of distinct kinds), via the probe's total."""
    base = supercell_sites(ready)
    per_recipe = []
    for recipe in ready["recipes"]:
        labels = []
        for m in recipe["modifications"]:
            labels += [(m["to"], m["oxidation"])] * m["count"]
        labels += [(recipe["from"], recipe["oxidation"])] * (recipe["random_pickup"] - len(labels))
        positions = [s for s, site in enumerate(base) if site["kind"] == recipe["from"]][: len(labels)]
        per_recipe.append([(positions, p) for p in sorted(set(itertools.permutations(labels)))])
    n = [ready["supercell_expansion"][0], ready["supercell_expansion"][1], ready["supercell_expansion"][2]]
    lattice = {key: [v * n[axis] for v in ready["lattice"][key]] for axis, key in enumerate("abc")}
    energies = []
    for combination in itertools.product(*per_recipe):
        sites = [dict(site) for site in base]
        for positions, labels in combination:
            for s, (kind, charge) in zip(positions, labels):
                sites[s]["kind"] = kind
                sites[s]["oxidation"] = charge
        model = {
            "lattice": lattice,
            "atoms": sites,
            "supercell_expansion": [1, 1, 1],
            "rg_find_factor": ready["rg_find_factor"],
            "chop_level": ready["chop_level"],
            "output_prefix": "check",
            "recipes": [],
        }
        energies.append(_tavpy.probe_site_update_delta(model, [], [])["before_total"])
    return energies


def cap_address_space(cap=4 << 30):
    """Lowers the soft limit of the process's address space to `cap` or the
    hard limit, whichever is lower. The hard limit stays: an unprivileged
    process may not raise it."""
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))


CHILD = textwrap.dedent(
    """
    import json, signal, sys
    sys.path.insert(0, sys.argv[2])
    import _tavpy
    from solve_fixtures import cap_address_space
    # A shell without job control starts its background jobs with SIGINT
    # ignored, and the child would inherit that.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    # A solve that keeps every entry and that nothing stops fails on memory
    # within seconds instead of taking the machine's.
    cap_address_space()
    request = json.loads(sys.stdin.readline())
    print("ready", flush=True)
    try:
        result = getattr(_tavpy, sys.argv[1])(request)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", flush=True)
        sys.exit(3)
    print(json.dumps({"messages": result["messages"]}), flush=True)
    """
)


# Every child the tests start, which conftest.py kills and reaps at the end
# of each test whatever its verdict: a test that fails on one of several
# children leaves none of the others running.
_started = []


def started(child):
    _started.append(child)
    return child


def end(child):
    """Kills the child unless it has ended, and reaps it: its output."""
    if child.poll() is None:
        child.kill()
    return child.communicate()


def end_started_children():
    while _started:
        end(_started.pop())


def start_child(request, function="solve"):
    """A child process that reads `request`, says "ready" and runs the
    module function (solve or run) on it."""
    env = dict(os.environ)
    child = started(subprocess.Popen(
        [sys.executable, "-c", CHILD, function, str(pathlib.Path(__file__).resolve().parent)],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=env,
    ))
    child.stdin.write(json.dumps(request) + "\n")
    child.stdin.flush()
    expect_ready(child)
    return child


def expect_ready(child):
    """Reads the child's "ready"; fails, the child ended, with what it wrote
    otherwise, its stderr too."""
    line = child.stdout.readline()
    if line.strip() != "ready":
        out, err = end(child)
        raise AssertionError(f"the child did not say ready but {line + out!r}; its stderr: {err}")


# Of the call's own work: the few steps between "ready" and the call take
# microseconds, so a signal sent after this much lands inside the call.
CALL_CPU_SEC = 0.5
WAIT_TIMEOUT_SEC = 60.0
# Ctrl-C ends a call within about a second; the bound leaves room for a
# loaded two-core machine. The hard timeout only catches hangs.
SIGNAL_TO_EXIT_BOUND_SEC = 3.0
HARD_TIMEOUT_SEC = 60.0


def main_thread_cpu_sec(pid):
    fields = pathlib.Path(f"/proc/{pid}/task/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_bytes(pid):
    return int(pathlib.Path(f"/proc/{pid}/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def wait_inside_call(child, cpu_sec=CALL_CPU_SEC, resident_growth=0):
    """Returns once the child, which said "ready" right before its call, has
    spent cpu_sec on its main thread since and grown by resident_growth
    bytes: work that only the call does, counted in the child's own CPU
    time rather than the clock, so that however slow or loaded the machine,
    a signal sent then lands inside the call. Fails, the child ended, if it
    ends or stalls first."""
    cpu, resident = main_thread_cpu_sec(child.pid), resident_bytes(child.pid)
    deadline = time.monotonic() + WAIT_TIMEOUT_SEC
    # An ended child stays readable until it is reaped, here by poll().
    while (main_thread_cpu_sec(child.pid) - cpu < cpu_sec
           or resident_bytes(child.pid) - resident < resident_growth):
        if child.poll() is not None:
            raise AssertionError(f"the child ended before its call was under way: {child.communicate()}")
        if time.monotonic() > deadline:
            end(child)
            raise AssertionError(f"the child's call did not get under way within {WAIT_TIMEOUT_SEC} s")
        time.sleep(0.01)


def finish(child, what, timeout_sec=HARD_TIMEOUT_SEC):
    """The child's output once it has ended. Fails, the child killed, if it
    outlives the timeout; any other exception kills it too."""
    try:
        return child.communicate(timeout=timeout_sec)
    except subprocess.TimeoutExpired:
        end(child)
        raise AssertionError(f"{what} did not end within {timeout_sec} s") from None
    except BaseException:
        end(child)
        raise


def expect_keyboard_interrupt(child, what, bound_sec=SIGNAL_TO_EXIT_BOUND_SEC):
    """Sends SIGINT to the child inside its call; it must report the
    KeyboardInterrupt with exit code 3, and within `bound_sec` of the signal
    unless that is None."""
    signalled = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = finish(child, f"{what} after SIGINT")
    to_exit = time.monotonic() - signalled
    assert child.returncode == 3, err
    assert out.strip() == "KeyboardInterrupt", err
    if bound_sec is not None:
        assert to_exit < bound_sec, f"{what} ended {to_exit:.2f} s after SIGINT"
