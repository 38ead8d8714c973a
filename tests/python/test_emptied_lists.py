"""Every list argument is read as it was passed, even when converting one of
its elements empties it (each case in its own process, so that a crash
fails only that case)."""

import pathlib
import subprocess
import sys

import pytest

from emptied_lists import CASES, READ_BY_ITERATION

HERE = pathlib.Path(__file__).resolve().parent


@pytest.mark.parametrize("case", sorted(CASES))
def test_list_emptied_during_conversion_is_read_as_passed(case):
    child = subprocess.run([sys.executable, str(HERE / "emptied_lists.py"), case], cwd=HERE,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    outcome = child.stdout.strip()
    if case in READ_BY_ITERATION and outcome.startswith("raised "):
        return
    assert outcome == "same"
