"""Programs that drop or run the exit handlers themselves and go on calling
the module in other threads; each prints its mode and the count of a solve
that a thread made afterwards. The ready model comes as JSON in argv[2].

- `run_exitfuncs`: a program that never imports threading (only _thread)
  runs the exit handlers, then another thread solves.
- `cleared_after_main`: a thread that outlives the main thread drops the
  exit handlers once the main thread has finished, then another thread
  solves.
"""

import atexit
import json
import sys
import time

import _tavpy

# Long enough for a small solve on a loaded machine.
WAIT_SEC = 20.0


def solves_count(ready):
    result = _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False, "enumeration_exhaust_all": True}})
    return result["summary"]["global_count_total"]


def run_exitfuncs(ready):
    import _thread

    atexit._run_exitfuncs()
    done = _thread.allocate_lock()
    done.acquire()
    counts = []

    def solve():
        counts.append(solves_count(ready))
        done.release()

    _thread.start_new_thread(solve, ())
    done.acquire(timeout=WAIT_SEC)
    assert "threading" not in sys.modules
    print("run_exitfuncs", *counts, flush=True)


def cleared_after_main(ready):
    import threading

    def solve():
        print("cleared_after_main", solves_count(ready), flush=True)

    def after_main():
        main = threading.main_thread()
        while main.is_alive():
            time.sleep(0.01)
        atexit._clear()
        threading.Thread(target=solve).start()

    threading.Thread(target=after_main).start()


if __name__ == "__main__":
    {"run_exitfuncs": run_exitfuncs, "cleared_after_main": cleared_after_main}[sys.argv[1]](json.loads(sys.argv[2]))
