"""Inputs whose conversion runs Python code of the caller's: the handler's
exception (KeyboardInterrupt, SystemExit) comes through unchanged, any
other exception of a number's code keeps the cast error, any exception of a
container's code comes through unchanged, and numbers and sequences that are
not floats, ints or lists convert as those do: a str is no float, and a
number with __int__ is cut toward zero where an int is taken."""

import decimal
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
    """An atom or a site, no dict, whose x `make` makes afresh by each read."""

    def __init__(self, items, make=Made):
        self.items, self.make = items, make

    def keys(self):
        return list(self.items)

    def __getitem__(self, key):
        return self.make(self.items[key]) if key == "x" else self.items[key]


class MakingSites:
    """A sequence, no list, whose elements `make` makes afresh by each read."""

    def __init__(self, sites, make=Made):
        self.sites, self.make = sites, make

    def __len__(self):
        return len(self.sites)

    def __getitem__(self, index):
        return self.make(self.sites[index])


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


class OwnError(Exception):
    pass


class LenRaising:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        raise self.error

    def __getitem__(self, index):
        return 0


class ItemRaising:
    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 3

    def __getitem__(self, index):
        raise self.error


def raising_generator(first, error):
    yield first
    raise error


class KeysRaising:
    """A mapping that dict() reads through keys() and []."""

    def __init__(self, error, items):
        self.error = error
        self.items = items

    def keys(self):
        raise self.error

    def __getitem__(self, key):
        return self.items[key]


class LookupRaising(KeysRaising):
    def keys(self):
        return self.items.keys()

    def __getitem__(self, key):
        raise self.error


class DictLookupRaising(dict):
    def __init__(self, error, items):
        super().__init__(items)
        self.error = error

    def __getitem__(self, key):
        raise self.error


def probe_with(**changes):
    return _tavpy.probe_site_update_delta(dict(small_model(), **changes), [], [])


def lattice_with_a(a):
    return dict(small_model()["lattice"], a=a)


# Each builds, from the error its container raises, the call that meets it.
CONTAINER_HOOKS = {
    "sequence argument's __len__": lambda e: _tavpy.probe_site_update_delta(small_model(), LenRaising(e), [1.5]),
    "sequence argument's __getitem__": lambda e: _tavpy.probe_site_update_delta(small_model(), ItemRaising(e), [1.5]),
    "generator argument": lambda e: _tavpy.probe_site_update_delta(small_model(), raising_generator(0, e), [1.5]),
    "vec3's __len__": lambda e: probe_with(lattice=lattice_with_a(LenRaising(e))),
    "vec3's __getitem__": lambda e: probe_with(lattice=lattice_with_a(ItemRaising(e))),
    "generator of records": lambda e: probe_with(atoms=raising_generator(small_model()["atoms"][0], e)),
    "mapping's keys()": lambda e: _tavpy.solve({"ready": KeysRaising(e, small_model())}),
    "mapping's __getitem__": lambda e: _tavpy.solve({"ready": LookupRaising(e, small_model())}),
    "dict subclass's __getitem__": lambda e: _tavpy.solve({"ready": DictLookupRaising(e, small_model())}),
}


@pytest.mark.parametrize("hook", CONTAINER_HOOKS)
@pytest.mark.parametrize("error_type", [ValueError, TypeError, RuntimeError, OwnError, KeyboardInterrupt])
def test_a_containers_exception_comes_through_unchanged(hook, error_type):
    error = error_type("from the caller's container")
    with pytest.raises(error_type) as raised:
        CONTAINER_HOOKS[hook](error)
    assert raised.value is error


def test_an_index_error_ends_an_iterated_sequence_but_not_an_indexed_one():
    ended = _tavpy.probe_site_update_delta(small_model(), ItemRaising(IndexError("past the end")), [])
    assert ended == _tavpy.probe_site_update_delta(small_model(), [], [])
    error = IndexError("inside a vec3")
    with pytest.raises(IndexError) as raised:
        probe_with(lattice=lattice_with_a(ItemRaising(error)))
    assert raised.value is error


class FloatOnly:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


def probe_with_first_atom(**changes):
    ready = small_model()
    ready["atoms"][0] = dict(ready["atoms"][0], **changes)
    return _tavpy.probe_site_update_delta(ready, [], [])["before_total"]


def probe_recharging_first_site(charge):
    return _tavpy.probe_site_update_delta(small_model(), [0], [charge])["after_total"]


# place: (call, the error of a refused value)
FLOAT_PLACES = {
    "coordinate in a dict": (lambda x: probe_with_first_atom(x=x), RuntimeError),
    "charge in a dict": (lambda charge: probe_with_first_atom(oxidation=charge), RuntimeError),
    "charge argument": (probe_recharging_first_site, TypeError),
}


@pytest.mark.parametrize("place", FLOAT_PLACES)
@pytest.mark.parametrize("value,as_float", [(fractions.Fraction(5, 2), 2.5), (decimal.Decimal("2.5"), 2.5),
                                            (FloatOnly(2.5), 2.5), (Index(3), 3.0), (3, 3.0)],
                         ids=["Fraction", "Decimal", "__float__", "__index__", "int"])
def test_a_float_takes_what_has_float_or_index_as_that_float(place, value, as_float):
    call, _ = FLOAT_PLACES[place]
    assert call(value) == call(as_float)
    assert call(as_float) != call(as_float + 0.25)  # the place reads the value


def refusal_text(error_type, value):
    if error_type is TypeError:
        return "incompatible function arguments"
    return CAST + str(type(value)) + " to C++ type '?'"


@pytest.mark.parametrize("place", FLOAT_PLACES)
@pytest.mark.parametrize("value", ["2.5", b"2.5", 2.5 + 0j, IntOnly(3)], ids=["str", "bytes", "complex", "__int__"])
def test_a_float_refuses_a_string_a_complex_and_an_int_only_object(place, value):
    call, error_type = FLOAT_PLACES[place]
    with pytest.raises(error_type) as raised:
        call(value)
    assert refusal_text(error_type, value) in str(raised.value)


RECIPE = {"from": "Mg", "oxidation": 2.0, "random_pickup": 8, "random_pickup_trial": 0,
          "modifications": [{"to": "Li", "oxidation": 1.0, "count": 2}, {"to": "Al", "oxidation": 3.0, "count": 2}]}


def written_ready_line(prefix, text):
    return [line for line in text.splitlines() if line.startswith(prefix)]


def outcome(call, value):
    """What a call gives: its result, or its exception's type and text."""
    try:
        return call(value)
    except (RuntimeError, TypeError) as error:
        return type(error), str(error)


# place: (call, takes negatives, the error of a refused value)
INT_PLACES = {
    "candidate index argument (uint64)": (lambda v: _tavpy.decode_candidate_assignment(RECIPE, v), False, TypeError),
    "atom count argument (int32)": (lambda v: _tavpy.compute_supercell_expansion(LATTICE, v, 64), True, TypeError),
    "rg_find_factor of a ready model (int32)": (
        lambda v: written_ready_line("RGFindFactor", _tavpy.write_ready_file_text(dict(small_model(), rg_find_factor=v))),
        True, RuntimeError),
    "running_index_delta of the writer's options (int64)": (
        lambda v: written_ready_line("RunningIndexDelta",
                                     _tavpy.write_ready_file_text(small_model(), {"running_index_delta": v})),
        True, RuntimeError),
    "random_seed of the add-ions options (uint32)": (
        lambda v: _tavpy.compute_add_ions(LATTICE, EXISTING, [IDENTITY, INVERSION], 2,
                                          {"n_random_seeds": 5, "random_seed": v})["chosen_random_seeds"],
        False, RuntimeError),
    "processed_candidates of a local reduction (uint64)": (
        lambda v: _tavpy.extract_local_reduction_scalars({"processed_candidates": v})["processed_candidates"],
        False, RuntimeError),
}

# (value, int() of it, the int a rounding or a floor would give instead)
CUTS = [(fractions.Fraction(39, 10), 3, 4), (fractions.Fraction(7, 2), 3, 4), (decimal.Decimal("3.9"), 3, 4),
        (IntOnly(3), 3, None), (fractions.Fraction(-1, 2), 0, -1), (decimal.Decimal("-0.9"), 0, -1)]
NEGATIVE_CUTS = [(fractions.Fraction(-39, 10), -3, -4), (decimal.Decimal("-3.5"), -3, -4)]


@pytest.mark.parametrize("place", INT_PLACES)
@pytest.mark.parametrize("value,cut,other", CUTS + NEGATIVE_CUTS,
                         ids=["39/10", "7/2", "Decimal 3.9", "__int__", "-1/2", "Decimal -0.9", "-39/10",
                              "Decimal -3.5"])
def test_an_int_takes_a_number_with_int_cut_toward_zero(place, value, cut, other):
    call, takes_negatives, error_type = INT_PLACES[place]
    if cut < 0 and not takes_negatives:
        with pytest.raises(error_type) as raised:
            call(value)
        assert refusal_text(error_type, value) in str(raised.value)
        return
    assert outcome(call, value) == outcome(call, cut)
    if other is not None:
        assert outcome(call, other) != outcome(call, cut)  # the place tells the cut from its neighbour


@pytest.mark.parametrize("place", INT_PLACES)
@pytest.mark.parametrize("value", [3.0, FloatSubclass(3.0), 3 + 0j, FloatOnly(3.0), "3"],
                         ids=["float", "float subclass", "complex", "__float__", "str"])
def test_an_int_refuses_floats_complexes_and_strings(place, value):
    call, _, error_type = INT_PLACES[place]
    with pytest.raises(error_type) as raised:
        call(value)
    assert refusal_text(error_type, value) in str(raised.value)
