import math
import random

import pytest

import _tavpy

LOCAL_SCALAR_KEYS = [
    "rank", "world_size", "primary_recipe_index", "processed_chunks",
    "processed_candidates", "initial_offset", "next_offset", "has_more",
    "exhaust_all", "has_samples", "local_e_min", "local_e_max",
    "local_best_candidate_index", "local_worst_candidate_index",
    "local_de_min_swap", "local_swap_count", "local_best_structure_present",
    "local_worst_structure_present", "local_energy_table",
]

GLOBAL_KEYS = [
    "world_size", "contributing_ranks", "total_processed_candidates",
    "total_processed_chunks", "any_has_more", "any_exhaust_all", "has_samples",
    "global_e_min", "global_e_max", "which_rank_global_e_min",
    "which_rank_global_e_max", "global_e_min_candidate_index",
    "global_e_max_candidate_index", "global_de_min_swap", "global_swap_count",
    "total_de_min_swap", "total_swap_count", "global_best_structure",
    "global_worst_structure", "global_best_structure_present",
    "global_worst_structure_present", "primary_recipe_index",
    "primary_recipe_consistent", "global_energy_table",
]
STRUCTURE_KEYS = {"global_best_structure", "global_worst_structure"}
GLOBAL_SCALAR_KEYS = [k for k in GLOBAL_KEYS if k not in STRUCTURE_KEYS]
TABLE_KEYS = ["count", "sum_e", "sum_e2", "min_e", "max_e"]

DEFAULT_STRUCTURE = {
    "title": "",
    "lattice": {"a": [0.0, 0.0, 0.0], "b": [0.0, 0.0, 0.0], "c": [0.0, 0.0, 0.0]},
    "sites": [],
    "fractional_coordinates": True,
}
ZERO_TABLE = {"count": 0, "sum_e": 0.0, "sum_e2": 0.0, "min_e": 0.0, "max_e": 0.0}


def structure(title):
    return {
        "title": title,
        "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
        "sites": [{"kind": "Na", "x": 0.0, "y": 0.0, "z": 0.0, "oxidation": 1.0}],
    }


def sampled(rank, e_min, e_max, **extra):
    d = {"rank": rank, "has_samples": True, "local_e_min": e_min, "local_e_max": e_max}
    d.update(extra)
    return d


def without_structures(d):
    return {k: v for k, v in d.items() if k not in STRUCTURE_KEYS}


# --- key orders and empty merges ---------------------------------------------

def test_empty_merge_gives_start_values_in_key_order():
    g = _tavpy.combine_local_reductions([])
    assert list(g) == GLOBAL_KEYS
    assert list(g["global_energy_table"]) == TABLE_KEYS
    assert g["world_size"] == 0
    assert g["which_rank_global_e_min"] == -1
    assert g["which_rank_global_e_max"] == -1
    assert g["primary_recipe_index"] == -1
    assert g["primary_recipe_consistent"] is True
    assert g["has_samples"] is False
    for key in STRUCTURE_KEYS:
        assert g[key] == DEFAULT_STRUCTURE
    assert g["global_best_structure_present"] is False
    assert g["global_worst_structure_present"] is False
    assert g["global_energy_table"] == ZERO_TABLE

    s = _tavpy.combine_local_reduction_scalars([])
    assert list(s) == GLOBAL_SCALAR_KEYS
    assert s == without_structures(g)


def test_one_record_of_defaults():
    g = _tavpy.combine_local_reductions([{}])
    assert (g["world_size"], g["contributing_ranks"], g["has_samples"]) == (1, 0, False)
    assert g["which_rank_global_e_min"] == -1
    assert _tavpy.combine_local_reduction_scalars([{}]) == without_structures(g)


def test_local_scalar_form_of_defaults():
    s = _tavpy.extract_local_reduction_scalars({})
    assert list(s) == LOCAL_SCALAR_KEYS
    assert list(s["local_energy_table"]) == TABLE_KEYS
    assert s == {
        "rank": 0, "world_size": 1, "primary_recipe_index": -1, "processed_chunks": 0,
        "processed_candidates": 0, "initial_offset": 0, "next_offset": 0,
        "has_more": False, "exhaust_all": False, "has_samples": False,
        "local_e_min": 0.0, "local_e_max": 0.0, "local_best_candidate_index": 0,
        "local_worst_candidate_index": 0, "local_de_min_swap": 0.0, "local_swap_count": 0,
        "local_best_structure_present": False, "local_worst_structure_present": False,
        "local_energy_table": ZERO_TABLE,
    }


# --- hand-worked merges ------------------------------------------------------

def three_ranks():
    """Ranks listed as 2, 0, 1.

    rank 2: first sampled, min -1 / max 3 (keeps the maximum: rank 1 ties it)
    rank 0: not sampled; its extremes, swaps and recipe are ignored
    rank 1: min -4 (new minimum), max 3 (tie), a different primary recipe
    """
    return [
        sampled(2, -1.0, 3.0, primary_recipe_index=0, processed_chunks=1,
                processed_candidates=2**32 + 1, local_best_candidate_index=21,
                local_worst_candidate_index=22, local_de_min_swap=-0.5,
                local_swap_count=3, local_best_structure=structure("r2 best"),
                local_worst_structure=structure("r2 worst"),
                local_best_structure_present=True, local_worst_structure_present=True,
                local_energy_table={"count": 2, "sum_e": 2.0, "sum_e2": 10.0,
                                    "min_e": -1.0, "max_e": 3.0}),
        {"rank": 0, "has_samples": False, "has_more": True, "primary_recipe_index": 9,
         "local_e_min": -50.0, "local_e_max": 50.0, "local_swap_count": 100,
         "processed_chunks": 2, "processed_candidates": 2**32,
         "local_best_structure": structure("r0 best"), "local_best_structure_present": True,
         "local_energy_table": {"count": 0, "min_e": -5.0, "max_e": 5.0}},
        sampled(1, -4.0, 3.0, primary_recipe_index=1, processed_chunks=3,
                processed_candidates=7, local_best_candidate_index=11,
                local_worst_candidate_index=12, local_de_min_swap=-0.25,
                local_swap_count=1, exhaust_all=True,
                local_best_structure=structure("r1 best"),
                local_worst_structure=structure("r1 worst"),
                local_best_structure_present=True, local_worst_structure_present=True,
                local_energy_table={"count": 1, "sum_e": -4.0, "sum_e2": 16.0,
                                    "min_e": -4.0, "max_e": -4.0}),
    ]


def test_hand_worked_merge_of_three_ranks():
    g = _tavpy.combine_local_reductions(three_ranks())
    expected = {
        "world_size": 3, "contributing_ranks": 2,
        "total_processed_candidates": 2**33 + 8, "total_processed_chunks": 6,
        "any_has_more": True, "any_exhaust_all": True, "has_samples": True,
        "global_e_min": -4.0, "global_e_max": 3.0,
        "which_rank_global_e_min": 1, "which_rank_global_e_max": 2,
        "global_e_min_candidate_index": 11, "global_e_max_candidate_index": 22,
        "global_de_min_swap": -0.25, "global_swap_count": 1,
        "total_de_min_swap": -0.75, "total_swap_count": 4,
        "global_best_structure_present": True, "global_worst_structure_present": True,
        "primary_recipe_index": 0, "primary_recipe_consistent": False,
        "global_energy_table": {"count": 3, "sum_e": -2.0, "sum_e2": 26.0,
                                "min_e": -4.0, "max_e": 3.0},
    }
    assert without_structures(g) == expected
    assert g["global_best_structure"]["title"] == "r1 best"
    assert g["global_worst_structure"]["title"] == "r2 worst"
    assert g["global_best_structure"]["sites"][0]["kind"] == "Na"
    assert g["global_best_structure"]["fractional_coordinates"] is True

    s = _tavpy.combine_local_reduction_scalars(
        [_tavpy.extract_local_reduction_scalars(d) for d in three_ranks()])
    assert s == expected


def test_equal_minima_keep_the_earlier_input():
    inputs = [
        sampled(5, -2.0, 1.0, local_best_candidate_index=50, local_de_min_swap=-0.1,
                local_swap_count=1, local_best_structure=structure("first"),
                local_best_structure_present=True),
        sampled(6, -2.0, 1.0, local_best_candidate_index=60, local_de_min_swap=-0.9,
                local_swap_count=9, local_best_structure=structure("second"),
                local_best_structure_present=True),
    ]
    g = _tavpy.combine_local_reductions(inputs)
    assert g["which_rank_global_e_min"] == 5
    assert g["which_rank_global_e_max"] == 5
    assert g["global_e_min_candidate_index"] == 50
    assert (g["global_de_min_swap"], g["global_swap_count"]) == (-0.1, 1)
    assert g["global_best_structure"]["title"] == "first"


@pytest.mark.parametrize("best", [None, "absent"])
def test_structure_none_is_the_same_as_absent(best):
    d = sampled(0, -1.0, 1.0, local_best_structure_present=True)
    if best is None:
        d["local_best_structure"] = None
    g = _tavpy.combine_local_reductions([d])
    # The flag is copied; the structure stays the default one.
    assert g["global_best_structure_present"] is True
    assert g["global_best_structure"] == DEFAULT_STRUCTURE


def test_structure_without_its_flag_takes_no_part():
    inputs = [
        sampled(0, -1.0, 1.0, local_best_structure=structure("kept"),
                local_best_structure_present=True),
        sampled(1, -3.0, 1.0, local_best_structure=structure("unflagged")),
    ]
    g = _tavpy.combine_local_reductions(inputs)
    assert g["which_rank_global_e_min"] == 1
    assert g["global_best_structure_present"] is False
    assert g["global_best_structure"] == DEFAULT_STRUCTURE


def test_nan_minimum_of_a_later_input_never_replaces():
    g = _tavpy.combine_local_reductions(
        [sampled(0, -1.0, 1.0), sampled(1, math.nan, math.nan), sampled(2, -2.0, 0.5)])
    assert (g["global_e_min"], g["which_rank_global_e_min"]) == (-2.0, 2)
    assert (g["global_e_max"], g["which_rank_global_e_max"]) == (1.0, 0)
    first_nan = _tavpy.combine_local_reductions([sampled(0, math.nan, 1.0), sampled(1, -2.0, 0.5)])
    assert math.isnan(first_nan["global_e_min"])
    assert first_nan["which_rank_global_e_min"] == 0


def test_unsigned_values_above_two_to_the_63_stay_positive():
    big = 2**63 + 5
    d = sampled(0, -1.0, 1.0, processed_candidates=big, local_best_candidate_index=2**64 - 1,
                local_worst_candidate_index=2**63, initial_offset=big, next_offset=2**64 - 1,
                local_energy_table={"count": 2**63 + 1, "sum_e": 1.0})
    g = _tavpy.combine_local_reductions([d])
    assert g["total_processed_candidates"] == big
    assert g["global_e_min_candidate_index"] == 2**64 - 1
    assert g["global_e_max_candidate_index"] == 2**63
    assert g["global_energy_table"]["count"] == 2**63 + 1
    s = _tavpy.extract_local_reduction_scalars(d)
    assert (s["initial_offset"], s["next_offset"]) == (big, 2**64 - 1)
    assert s["local_energy_table"]["count"] == 2**63 + 1


# --- the scalar path equals the full path -----------------------------------

def random_reduction(rng, position):
    d = {}
    choices = {
        "rank": lambda: rng.randrange(4),
        "world_size": lambda: rng.randrange(1, 5),
        "primary_recipe_index": lambda: rng.randrange(-1, 2),
        "processed_chunks": lambda: rng.randrange(5),
        "processed_candidates": lambda: rng.randrange(2**40),
        "has_more": lambda: rng.random() < 0.3,
        "exhaust_all": lambda: rng.random() < 0.3,
        "has_samples": lambda: rng.random() < 0.7,
        "local_e_min": lambda: float(-rng.randrange(3)),
        "local_e_max": lambda: float(rng.randrange(3)),
        "local_best_candidate_index": lambda: rng.randrange(2**64),
        "local_worst_candidate_index": lambda: rng.randrange(2**64),
        "local_de_min_swap": lambda: -0.25 * rng.randrange(4),
        "local_swap_count": lambda: rng.randrange(5),
        "local_best_structure": lambda: structure(f"best {position}"),
        "local_worst_structure": lambda: structure(f"worst {position}"),
        "local_best_structure_present": lambda: rng.random() < 0.5,
        "local_worst_structure_present": lambda: rng.random() < 0.5,
    }
    for key, make in choices.items():
        if rng.random() < 0.85:  # every key is optional
            d[key] = make()
    n = rng.randrange(3)
    energies = [float(rng.randrange(-3, 4)) for _ in range(n)]
    if energies:
        d["local_energy_table"] = {"count": n, "sum_e": sum(energies),
                                   "sum_e2": sum(e * e for e in energies),
                                   "min_e": min(energies), "max_e": max(energies)}
    return d


def test_scalar_merge_equals_full_merge_without_structures():
    rng = random.Random(2024)
    for _ in range(150):
        inputs = [random_reduction(rng, i) for i in range(rng.randrange(6))]
        g = _tavpy.combine_local_reductions(inputs)
        scalars = [_tavpy.extract_local_reduction_scalars(d) for d in inputs]
        assert _tavpy.combine_local_reduction_scalars(scalars) == without_structures(g)
        # The raw dicts are valid scalar inputs too (structure keys ignored).
        assert _tavpy.combine_local_reduction_scalars(inputs) == without_structures(g)
        # The structures follow the extremes: a kept structure is the one of
        # the input whose rank and candidate index the extreme reports.
        for which, index_key, rank_key in (
                ("best", "global_e_min_candidate_index", "which_rank_global_e_min"),
                ("worst", "global_e_max_candidate_index", "which_rank_global_e_max")):
            kept = g[f"global_{which}_structure"]
            if g[f"global_{which}_structure_present"] and kept["title"]:
                holder = inputs[int(kept["title"].split()[1])]
                assert holder.get("rank", 0) == g[rank_key]
                assert holder.get(f"local_{which}_candidate_index", 0) == g[index_key]
            else:
                # Not present, or flagged present without a structure given.
                assert kept == DEFAULT_STRUCTURE


# --- input forms -------------------------------------------------------------

class MappingLike:
    """Not a dict: read through dict(), as the interpreter would."""

    def __init__(self, data):
        self.data = data

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]


def test_elements_and_nested_records_go_through_dict():
    inputs = [
        [("rank", 4), ("has_samples", True), ("local_e_min", -1.0)],
        MappingLike({"rank": 6, "has_samples": True, "local_e_min": -2.0,
                     "local_best_structure": MappingLike(structure("mapped")),
                     "local_best_structure_present": True,
                     "local_energy_table": [("count", 1), ("min_e", -2.0)]}),
    ]
    g = _tavpy.combine_local_reductions(inputs)
    assert g["which_rank_global_e_min"] == 6
    assert g["global_best_structure"]["title"] == "mapped"
    assert g["global_energy_table"]["count"] == 1
    assert g["global_energy_table"]["min_e"] == -2.0


@pytest.mark.parametrize("key, value, expected", [
    ("local_e_min", 1, 1.0),
    ("local_de_min_swap", True, 1.0),
    ("has_more", None, False),
    ("has_more", 2, True),
    ("has_more", 0.0, False),
    ("rank", True, 1),
    ("processed_candidates", 2**64 - 1, 2**64 - 1),
    ("processed_chunks", -2**31, -2**31),
])
def test_accepted_value_conversions(key, value, expected):
    s = _tavpy.extract_local_reduction_scalars({key: value})
    assert s[key] == expected
    assert type(s[key]) is type(expected)


def test_energy_table_keys_are_optional():
    s = _tavpy.extract_local_reduction_scalars({"local_energy_table": {"min_e": 1, "other": "x"}})
    assert s["local_energy_table"] == dict(ZERO_TABLE, min_e=1.0)


def test_extract_ignores_structure_keys_and_unknown_keys():
    s = _tavpy.extract_local_reduction_scalars(
        {"local_best_structure": "not a structure", "local_worst_structure": 5,
         "unknown": object(), "rank": 3})
    assert s["rank"] == 3
    s = _tavpy.combine_local_reduction_scalars([{"local_best_structure": 5}])
    assert s["world_size"] == 1


def test_list_changed_by_a_conversion_is_read_as_passed():
    inputs = []

    class Clearing(MappingLike):
        def keys(self):
            inputs.clear()
            return super().keys()

    inputs.extend([Clearing({"processed_candidates": 1}), {"processed_candidates": 2},
                   {"processed_candidates": 4}])
    g = _tavpy.combine_local_reductions(inputs)
    assert g["world_size"] == 3
    assert g["total_processed_candidates"] == 7


def test_list_subclass_is_read_by_its_items():
    class OwnIter(list):
        def __iter__(self):
            return iter([{"processed_candidates": 100}])

    inputs = OwnIter([{"processed_candidates": 1}, {"processed_candidates": 2}])
    for merge in (_tavpy.combine_local_reductions, _tavpy.combine_local_reduction_scalars):
        assert merge(inputs)["total_processed_candidates"] == 3


# --- failures ----------------------------------------------------------------

CAST = "Unable to cast Python instance of type "


@pytest.mark.parametrize("key, value", [
    ("rank", 1.0),
    ("rank", 2**31),
    ("world_size", -2**31 - 1),
    ("processed_candidates", -1),
    ("processed_candidates", 2**64),
    ("local_best_candidate_index", 3.0),
    ("local_e_min", "1.5"),
    ("local_e_max", None),
    ("has_samples", "yes"),
    ("local_swap_count", "2"),
    ("local_energy_table", {"count": 2.0}),
    ("local_energy_table", {"count": -1}),
    ("local_energy_table", {"sum_e": "x"}),
])
@pytest.mark.parametrize("call", ["combine", "extract", "combine_scalars"])
def test_unconvertible_values_raise_cast_errors(call, key, value):
    d = {key: value}
    with pytest.raises(RuntimeError, match="^" + CAST):
        if call == "combine":
            _tavpy.combine_local_reductions([{}, d])
        elif call == "extract":
            _tavpy.extract_local_reduction_scalars(d)
        else:
            _tavpy.combine_local_reduction_scalars([{}, d])


@pytest.mark.parametrize("call, args, error", [
    (_tavpy.combine_local_reductions, ([5],), TypeError),
    (_tavpy.combine_local_reductions, (["ab"],), ValueError),
    (_tavpy.combine_local_reductions, ([{"local_energy_table": 5}],), TypeError),
    (_tavpy.combine_local_reductions, (({},),), TypeError),  # a tuple, not a list
    (_tavpy.combine_local_reduction_scalars, ([None],), TypeError),
    (_tavpy.extract_local_reduction_scalars, ([],), TypeError),
    (_tavpy.extract_local_reduction_scalars, ({"local_energy_table": None},), TypeError),
])
def test_wrong_shapes_raise_the_interpreters_errors(call, args, error):
    with pytest.raises(error):
        call(*args)


def test_rejected_structure_dicts_raise_the_structure_errors():
    with pytest.raises(RuntimeError, match="^Missing required key: title$"):
        _tavpy.combine_local_reductions([{"local_best_structure": {"sites": []}}])
    with pytest.raises(KeyError):
        _tavpy.combine_local_reductions([{"local_worst_structure": {"title": "t"}}])


@pytest.mark.parametrize("inputs, message", [
    ([{"processed_candidates": 2**64 - 1}, {"processed_candidates": 1}],
     "total_processed_candidates exceeds the unsigned 64-bit range"),
    ([sampled(0, 0.0, 0.0, local_swap_count=2**31 - 1),
      sampled(1, 0.0, 0.0, local_swap_count=1)],
     "total_swap_count exceeds the 32-bit signed range"),
])
def test_totals_that_leave_their_range_are_refused(inputs, message):
    for merge in (_tavpy.combine_local_reductions, _tavpy.combine_local_reduction_scalars):
        with pytest.raises(RuntimeError, match="^" + message + "$"):
            merge(inputs)


def test_signatures():
    assert _tavpy.combine_local_reductions.__doc__.startswith(
        "combine_local_reductions(inputs: list) -> dict")
    assert _tavpy.extract_local_reduction_scalars.__doc__.startswith(
        "extract_local_reduction_scalars(summary: dict) -> dict")
    assert _tavpy.combine_local_reduction_scalars.__doc__.startswith(
        "combine_local_reduction_scalars(inputs: list) -> dict")
