"""Inputs whose conversion runs Python code of the caller's: the handler's
exception (KeyboardInterrupt, SystemExit) comes through unchanged, any
other exception keeps the cast error, and numbers and sequences that are
not floats, ints or lists convert as those do."""

import fractions

import pytest

import _tavpy
from solve_fixtures import small_model
from test_wyc_add_ions import EXISTING, IDENTITY, INVERSION, LATTICE

CAST = "Unable to cast Python instance of type "


class Raising:
    """A number whose conversion raises the exception it was given."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    def __index__(self):
        raise self.error


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def solve_with_first_x(x):
    ready = small_model()
    ready["atoms"][0] = dict(ready["atoms"][0], x=x)
    result = _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})
    del result["summary"]["total_cpu_time"]
    return result


def add_ions_with_first_position(x):
    existing = [list(p) for p in EXISTING]
    existing[0][0] = x
    return _tavpy.compute_add_ions(LATTICE, existing, [IDENTITY, INVERSION], 4, {"n_random_seeds": 20})


def add_ions_adding(n_to_add):
    return _tavpy.compute_add_ions(LATTICE, EXISTING, [IDENTITY, INVERSION], n_to_add, {"n_random_seeds": 20})


def probe_sites(sites):
    return _tavpy.probe_site_update_delta(small_model(), sites, [1.0])


CALLS = {"solve coordinate": solve_with_first_x, "add ions position": add_ions_with_first_position,
         "add ions count": add_ions_adding, "probe site": lambda site: probe_sites([site]),
         "probe sites generator": lambda site: probe_sites(value for value in [site])}


@pytest.mark.parametrize("call", CALLS, ids=list(CALLS))
@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit])
def test_the_handlers_exception_comes_through_unchanged(call, error_type):
    error = error_type("from the caller's conversion")
    with pytest.raises(error_type) as raised:
        CALLS[call](Raising(error))
    assert raised.value is error


@pytest.mark.parametrize("call", ["solve coordinate", "add ions position"])
def test_an_ordinary_exception_keeps_the_cast_error(call):
    with pytest.raises(RuntimeError) as raised:
        CALLS[call](Raising(ValueError("not a number")))
    assert str(raised.value).startswith(CAST + "<class 'test_caller_code_in_conversions.Raising'> to C++ type '?'")


def test_an_ordinary_exception_in_an_argument_is_pybind11s_type_error():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        add_ions_adding(Raising(ValueError("not a count")))


def test_numbers_and_sequences_of_other_types_convert_as_floats_ints_and_lists_do():
    x = small_model()["atoms"][0]["x"]
    assert solve_with_first_x(fractions.Fraction(x)) == solve_with_first_x(x)
    first = EXISTING[0][0]
    assert add_ions_with_first_position(fractions.Fraction(first)) == add_ions_with_first_position(first)
    assert add_ions_adding(Index(4)) == add_ions_adding(4)
    assert probe_sites(value for value in [Index(3)]) == probe_sites((3,)) == probe_sites([3])
