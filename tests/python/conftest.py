"""Every child process a test starts ends with the test, and pytest's own
exit is bounded."""

import os
import subprocess
import sys

import pytest

from solve_fixtures import end_started_children

# The interpreter's exit waits only for the module's own short steps: once
# the tests are done, a process still there after this long hangs.
EXIT_BOUND_SEC = 60

# Waits for its parent to end; kills it, saying why, once the bound has passed.
EXIT_WATCHDOG = """
import os, sys, time
parent, bound = int(sys.argv[1]), float(sys.argv[2])
deadline = time.monotonic() + bound
while os.getppid() == parent:
    if time.monotonic() > deadline:
        print(f"pytest did not exit within {bound:.0f} s of its last test: its exit hangs", file=sys.stderr, flush=True)
        os.kill(parent, 9)
        break
    time.sleep(0.1)
"""


@pytest.fixture(autouse=True)
def children_end_with_the_test():
    yield
    end_started_children()


def pytest_unconfigure(config):
    subprocess.Popen([sys.executable, "-c", EXIT_WATCHDOG, str(os.getpid()), str(EXIT_BOUND_SEC)],
                     stdin=subprocess.DEVNULL)
