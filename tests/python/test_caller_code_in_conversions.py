"""Inputs whose conversion runs Python code of the caller's: the handler's
exception (KeyboardInterrupt, SystemExit) comes through unchanged, any
other exception keeps the cast error, and numbers and sequences that are
not floats, ints or lists convert as those do."""

import fractions
import weakref

import pytest

import _tavpy
from solve_fixtures import small_model
from test_pipelines import doped_magnesia_input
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


class FloatSubclass(float):
    pass


# A count argument of 32 bits: a number past its range, or a float of any
# type, is no count.
@pytest.mark.parametrize("n_to_add", [Index(2**32 + 4), 2**32 + 4, FloatSubclass(4.7), 4.0],
                         ids=["index past 32 bits", "int past 32 bits", "float subclass", "float"])
def test_a_count_argument_refuses_what_is_no_32_bit_int(n_to_add):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        add_ions_adding(n_to_add)


class Made:
    """A number that the caller's code makes afresh for each read."""

    alive = weakref.WeakSet()

    def __init__(self, value):
        self.value = value
        Made.alive.add(self)

    def __float__(self):
        return float(self.value)

    def __index__(self):
        return self.value


class MakingMapping:
    """An atom or a site whose x is made afresh by each read."""

    def __init__(self, items):
        self.items = items

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        return Made(self.items[key]) if key == "x" else self.items[key]


class MakingSites:
    def __init__(self, sites):
        self.sites = sites

    def __len__(self):
        return len(self.sites)

    def __getitem__(self, index):
        return Made(self.sites[index])


def solve_with_made_x():
    ready = small_model()
    ready["atoms"][0] = MakingMapping(ready["atoms"][0])
    return _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})


def guide_with_made_x():
    guide_input = doped_magnesia_input()
    guide_input["structure"]["sites"][0] = MakingMapping(guide_input["structure"]["sites"][0])
    return _tavpy.guide(guide_input)


MAKING_CALLS = {"solve": solve_with_made_x, "guide": guide_with_made_x,
                "probe_site_update_delta": lambda: probe_sites(MakingSites([3]))}


# The call keeps what the caller's code made until it returns, and then
# lets go of it.
@pytest.mark.parametrize("call", MAKING_CALLS)
def test_what_the_callers_code_makes_is_let_go_when_the_call_returns(call):
    assert not Made.alive
    MAKING_CALLS[call]()
    assert not Made.alive


class ComparedKey(str):
    """A key of the hash of the name it is made of, whose comparison does
    what `compare` says once armed."""

    def __new__(cls, name, compare):
        key = super().__new__(cls, name)
        key.compare, key.armed = compare, False
        return key

    def __hash__(self):
        return str.__hash__(self)

    def __eq__(self, other):
        return self.compare(other) if self.armed else False


def solve_beside_a_key_before(name, compare):
    """A ready model whose key `name` is stored after a ComparedKey of the
    same hash, so that looking the name up compares that key first."""
    key = ComparedKey(name, compare)
    ready = {key: None}
    ready.update(small_model())
    key.armed = True
    result = _tavpy.solve({"ready": ready, "options": {"swap_loop_enabled": False}})
    del result["summary"]["total_cpu_time"]
    return result


def raise_error(error):
    raise error


# A stored key's comparison is the caller's code: what it raises comes
# through unchanged, and a key that compares unequal changes nothing.
@pytest.mark.parametrize("name", ["atoms", "chop_level"])
@pytest.mark.parametrize("error", [ValueError("no comparison"), KeyboardInterrupt("no comparison")],
                         ids=["ValueError", "KeyboardInterrupt"])
def test_a_stored_keys_comparison_is_the_callers_code(name, error):
    with pytest.raises(type(error)) as raised:
        solve_beside_a_key_before(name, lambda other: raise_error(error))
    assert raised.value is error


def test_a_key_that_compares_unequal_changes_nothing():
    plain = solve_with_first_x(small_model()["atoms"][0]["x"])
    assert solve_beside_a_key_before("atoms", lambda other: False) == plain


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
