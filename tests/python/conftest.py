"""Every child process a test starts ends with the test."""

import pytest

from solve_fixtures import end_started_children


@pytest.fixture(autouse=True)
def children_end_with_the_test():
    yield
    end_started_children()
