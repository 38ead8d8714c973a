import math
import subprocess
import sys
from pathlib import Path

import pytest

import _tavpy
from local_search_fixtures import cubic_lattice, layered_cube, ready_model, recipe

CAST = "Unable to cast Python instance of type "
RESULT_KEYS = ["best_structure", "initial_energy", "best_energy", "starts_evaluated",
               "accepted_moves", "stopped_by_no_improvement", "group_by_site", "cache_stats",
               "starts", "accepted", "log"]
START_KEYS = ["start_index", "initial_energy", "final_energy", "accepted_moves"]
MOVE_KEYS = ["start_index", "step", "site_a", "site_b", "group_a", "group_b", "kind_a_before",
             "kind_b_before", "denrg", "energy_after"]
STATS_KEYS = [
    "full_evaluations", "diff_evaluations", "real_cache_evaluations", "real_incremental_updates",
    "point_cache_evaluations", "point_incremental_updates", "recip_cache_evaluations",
    "recip_state_rebuilds", "recip_incremental_updates", "recip_fallback_evaluations",
    "diff_cache_enabled", "real_pair_terms", "recip_kpoint_terms",
]
ROCK_SALT_MADELUNG = 1.747564594633182
COULOMB = 14.39964547058623


def cube_options(**changes):
    options = {
        "number_starts": 4,
        "rg_find_factor": 3,
        "seed": 4000000000,
        "site_groups": [{"name": "ions", "source_kind": "X", "allowed": ["A", "B"]}],
        "element_charges": [{"kind": "A", "oxidation": 1.0}, {"kind": "B", "oxidation": -1.0}],
    }
    options.update(changes)
    return options


def test_result_dict_form_and_rock_salt_from_layers():
    result = _tavpy.compute_generalized_swap_loop(layered_cube(), cube_options())
    assert list(result) == RESULT_KEYS
    assert list(result["best_structure"]) == ["title", "lattice", "sites", "fractional_coordinates"]
    assert result["best_structure"]["title"] == "cube::canonical"
    assert list(result["cache_stats"]) == STATS_KEYS
    assert result["group_by_site"] == ["ions"] * 8
    assert [list(s) for s in result["starts"]] == [START_KEYS] * 4
    assert result["accepted"] and all(list(m) == MOVE_KEYS for m in result["accepted"])
    assert result["starts_evaluated"] == 4
    assert result["accepted_moves"] == len(result["accepted"])
    assert result["best_energy"] == min(s["final_energy"] for s in result["starts"])
    # Four ion pairs 2 Å apart: the rock-salt ordering.
    assert result["best_energy"] == pytest.approx(-4 * ROCK_SALT_MADELUNG * COULOMB / 2.0, abs=1e-6)
    assert result["log"][-1].startswith("[GENERALIZED_SWAP] best start=")


def test_same_seed_gives_identical_results_in_two_processes():
    script = (
        "import sys; sys.path.insert(0, {here!r})\n"
        "import _tavpy\n"
        "from local_search_fixtures import layered_cube\n"
        "from test_generalized_swap import cube_options\n"
        "r = _tavpy.compute_generalized_swap_loop(layered_cube(), cube_options(number_starts=5, seed={seed}))\n"
        "print(repr(r))\n"
    )
    here = str(Path(__file__).parent)
    runs = [subprocess.run([sys.executable, "-c", script.format(here=here, seed=seed)],
                           capture_output=True, text=True, check=True, timeout=120).stdout
            for seed in (11, 11, 12)]
    assert runs[0] == runs[1]
    assert runs[0] == repr(_tavpy.compute_generalized_swap_loop(
        layered_cube(), cube_options(number_starts=5, seed=11))) + "\n"
    # Another seed shuffles the starts differently.
    assert runs[0] != runs[2]


def test_no_finished_start_gives_infinity_and_empty_lists():
    result = _tavpy.compute_generalized_swap_loop(layered_cube(), cube_options(start_index_offset=20,
                                                                                number_starts=20))
    assert result["best_energy"] == math.inf and type(result["best_energy"]) is float
    assert result["starts"] == [] and result["accepted"] == [] and result["log"] == []
    assert result["starts_evaluated"] == 0 and result["stopped_by_no_improvement"] is True
    assert [s["oxidation"] for s in result["best_structure"]["sites"]] == [1.0] * 4 + [-1.0] * 4


def test_lists_accept_any_iterable_and_explicit_indices():
    ready = ready_model(cubic_lattice(3.0), [("X", 0.0, 0.0, 0.0, 0.0), ("X", 0.0, 0.5, 0.5, 0.5)],
                        expansion=(2, 1, 1), recipes=[recipe("X", [("A", 1.0, 2)])])
    options = {
        "number_starts": 1,
        "site_groups": ({"name": g, "source_kind": "X", "allowed": ("A", "X"), "site_indices": idx}
                        for g, idx in (("left", (0, 3)), ("right", [1]))),
        "element_charges": [[("kind", "X"), ("oxidation", -1.0)]],
    }
    result = _tavpy.compute_generalized_swap_loop(ready, options)
    assert result["group_by_site"] == ["left", "right", "", "left"]
    assert [s["oxidation"] for s in result["best_structure"]["sites"]][2] == -1.0


GROUP = {"name": "ions", "source_kind": "X", "allowed": ["A", "B"]}


@pytest.mark.parametrize("options, error, message", [
    ({}, RuntimeError, "compute_generalized_swap_loop: site_groups must not be empty"),
    ({"site_groups": [{"name": "g", "source_kind": "X"}]}, KeyError, "allowed"),
    ({"site_groups": [{"source_kind": "X", "allowed": []}]}, RuntimeError, "Missing required key: name"),
    ({"site_groups": [{"name": "g", "allowed": []}]}, RuntimeError, "Missing required key: source_kind"),
    ({"site_groups": [dict(GROUP, site_indices=[-1])]}, RuntimeError, CAST),
    ({"site_groups": [dict(GROUP, site_indices=[8])]}, RuntimeError,
     "compute_generalized_swap_loop: site_indices out of range for `ions`: 8 (n_sites=8)"),
    ({"site_groups": [GROUP, dict(GROUP, name="other")]}, RuntimeError,
     "compute_generalized_swap_loop: duplicate source_kind `X` requires explicit site_indices "
     "for all duplicated rules"),
    ({"site_groups": 7}, TypeError, "not iterable"),
    ({"seed": -1, "site_groups": [GROUP]}, RuntimeError, CAST),
    ({"seed": 2 ** 32, "site_groups": [GROUP]}, RuntimeError, CAST),
    ({"number_starts": 1.5, "site_groups": [GROUP]}, RuntimeError, CAST),
    # The options are converted in order before the core checks anything.
    ({"site_groups": [], "element_charges": [{"kind": "A"}]}, RuntimeError,
     "Missing required key: oxidation"),
    ({"site_groups": [GROUP], "site_charges": [{"kind": "A", "oxidation": 1.0}]}, RuntimeError,
     "Missing required key: site_group"),
])
def test_errors(options, error, message):
    with pytest.raises(error) as info:
        _tavpy.compute_generalized_swap_loop(layered_cube(), options)
    assert message in str(info.value)


def test_signature():
    assert _tavpy.compute_generalized_swap_loop.__doc__.startswith(
        "compute_generalized_swap_loop(ready: dict, options: dict = {}) -> dict")
