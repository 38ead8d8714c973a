import copy

import pytest

import _tavpy
from local_search_fixtures import fresh_total, irregular_two_pools, layered_cube

CAST = "Unable to cast Python instance of type "
MODE_MESSAGE = "compute_swap_loop: mode must be 1 (best improvement) or 2 (first improvement)"
SITES_MESSAGE = ("compute_swap_loop: starting_sites size does not match the canonical supercell "
                 "expansion of the input ReadyModel")
RESULT_KEYS = [
    "final_structure", "initial_total_energy", "final_total_energy", "de_min_swap", "swap_count",
    "stopped_by_max_swap", "stopped_by_no_improvement", "cache_stats", "committed_swaps", "log",
]
STATS_KEYS = [
    "full_evaluations", "diff_evaluations", "real_cache_evaluations", "real_incremental_updates",
    "point_cache_evaluations", "point_incremental_updates", "recip_cache_evaluations",
    "recip_state_rebuilds", "recip_incremental_updates", "recip_fallback_evaluations",
    "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms",
]
SWAP_KEYS = ["round", "recipe_index", "site_a_supercell_index", "site_b_supercell_index",
             "kind_a_before", "kind_b_before", "energy_after", "denrg"]


def site(kind, oxidation, x=0.0, y=0.0, z=0.0):
    return {"kind": kind, "x": x, "y": y, "z": z, "oxidation": oxidation}


def test_result_dict_form():
    result = _tavpy.compute_swap_loop(irregular_two_pools())
    assert list(result) == RESULT_KEYS
    structure = result["final_structure"]
    assert list(structure) == ["title", "lattice", "sites", "fractional_coordinates"]
    assert structure["title"] == "irregular::canonical"
    assert structure["fractional_coordinates"] is True
    assert len(structure["sites"]) == 10
    assert all(list(s) == ["kind", "oxidation", "x", "y", "z"] for s in structure["sites"])
    assert list(result["cache_stats"]) == STATS_KEYS
    assert result["committed_swaps"]
    for swap in result["committed_swaps"]:
        assert list(swap) == SWAP_KEYS
        assert swap["denrg"] < 0.0
    assert type(result["swap_count"]) is int and type(result["stopped_by_max_swap"]) is bool


def test_empty_options_are_the_defaults():
    ready = irregular_two_pools()
    ready["rg_find_factor"] = 3  # the model's own factor is not the loop's
    ready["chop_level"] = 5.0
    default = _tavpy.compute_swap_loop(ready)
    explicit = _tavpy.compute_swap_loop(
        ready, {"mode": 1, "max_swap": 100, "rg_find_factor": 1, "chop_level": 8.0,
                "unknown_key": object()})
    assert default == explicit
    assert default["log"][0].startswith("[SWAP] mode=1 max_swap=100 initial_total_e=")
    assert default["log"][-2].startswith("[SWAP] verify rg=1 chop=8 incremental=")


def test_every_exchange_changes_a_fresh_total_by_its_denrg():
    ready = irregular_two_pools()
    result = _tavpy.compute_swap_loop(ready, {"mode": 2})
    lattice = result["final_structure"]["lattice"]
    sites = copy.deepcopy(result["final_structure"]["sites"])
    # Undo the exchanges from the end to recover each state.
    states = [copy.deepcopy(sites)]
    for swap in reversed(result["committed_swaps"]):
        a, b = swap["site_a_supercell_index"], swap["site_b_supercell_index"]
        sites[a], sites[b] = ({**sites[a], "kind": sites[b]["kind"], "oxidation": sites[b]["oxidation"]},
                              {**sites[b], "kind": sites[a]["kind"], "oxidation": sites[a]["oxidation"]})
        assert (sites[a]["kind"], sites[b]["kind"]) == (swap["kind_a_before"], swap["kind_b_before"])
        states.append(copy.deepcopy(sites))
    states.reverse()
    totals = [fresh_total(lattice, s) for s in states]
    assert totals[0] == pytest.approx(result["initial_total_energy"], abs=1e-9)
    for swap, before, after in zip(result["committed_swaps"], totals, totals[1:]):
        assert swap["denrg"] == pytest.approx(after - before, abs=1e-9)
    assert result["final_total_energy"] == pytest.approx(totals[-1], abs=1e-9)


def test_starting_sites_accept_any_iterable_of_mappings():
    ready = layered_cube()
    canonical = _tavpy.compute_swap_loop(ready, {"max_swap": 1})["final_structure"]["sites"]
    given = [site("A" if i % 2 else "B", 1.0 if i % 2 else -1.0, x=5.0) for i in range(8)]
    as_list = _tavpy.compute_swap_loop(ready, {"starting_sites": given})
    as_generator = _tavpy.compute_swap_loop(
        ready, {"starting_sites": (list(d.items()) for d in given)})
    assert as_list == as_generator
    assert as_list["log"][0] == "[SWAP] using caller-provided starting_sites override"
    # Coordinates stay those of the canonical structure.
    assert [s["x"] for s in as_list["final_structure"]["sites"]] == [s["x"] for s in canonical]


@pytest.mark.parametrize("options, error, message", [
    ({"mode": 3}, RuntimeError, MODE_MESSAGE),
    ({"mode": 0, "starting_sites": [site("A", 1.0)]}, RuntimeError, MODE_MESSAGE),
    ({"starting_sites": [site("A", 1.0)] * 7}, RuntimeError, SITES_MESSAGE),
    ({"mode": "1"}, RuntimeError, CAST),
    ({"mode": 2 ** 31}, RuntimeError, CAST),
    # Conversion of every key comes before any check of the core.
    ({"mode": 3, "chop_level": "eight"}, RuntimeError, CAST),
    ({"mode": 3, "starting_sites": [{"kind": "A", "x": 0.0, "y": 0.0}]}, RuntimeError,
     "Missing required key: z"),
    ({"starting_sites": 5}, TypeError, "not iterable"),
    ({"starting_sites": [5]}, TypeError, ""),
])
def test_errors(options, error, message):
    with pytest.raises(error) as info:
        _tavpy.compute_swap_loop(layered_cube(), options)
    assert message in str(info.value)
    if error is RuntimeError and message.startswith("compute_swap_loop"):
        assert str(info.value) == message


def test_model_without_recipes_logs_only_the_no_op_line():
    ready = layered_cube()
    ready["recipes"] = []
    result = _tavpy.compute_swap_loop(ready)
    assert result["log"] == ["[SWAP] canonical state has no swappable recipe pools; loop is a no-op"]
    assert result["initial_total_energy"] == result["final_total_energy"]
    assert result["de_min_swap"] == 0.0 and result["stopped_by_no_improvement"] is True
