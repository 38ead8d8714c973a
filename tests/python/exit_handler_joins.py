"""An exit handler, registered before the module is imported, stops a
daemon thread's solves and joins it: the thread's last call finishes and
the handler prints "joined"; the script exits with status 3."""

import atexit
import sys
import threading
import time

stop = threading.Event()
workers = []


def join_workers():
    stop.set()
    for worker in workers:
        worker.join()
    print("joined", flush=True)


# Before the import: it runs after every exit callback that the module
# registers.
atexit.register(join_workers)

import _tavpy  # noqa: E402
from solve_fixtures import small_model  # noqa: E402


def solves():
    while not stop.is_set():
        _tavpy.solve({"ready": small_model(), "options": {"swap_loop_enabled": False}})


if __name__ == "__main__":
    workers.extend(threading.Thread(target=solves, daemon=True) for _ in range(4))
    for worker in workers:
        worker.start()
    time.sleep(0.5)
    print("exiting", flush=True)
    sys.exit(3)
