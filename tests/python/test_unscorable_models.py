"""Models and structures that cannot be scored are refused with a RuntimeError
that names the cause, by every call that scores one; their valid neighbours
still give their numbers. Rock-salt MgO: 4 Mg and 4 O sites per cell."""

import copy
import itertools
import math

import pytest

import _tavpy
from solve_fixtures import (brute_force_energies, fluorine_nitrogen, lithium_aluminium, magnesia, small_model,
                            supercell_sites)

NAN = math.nan
INF = math.inf


def recipe(source, pickup, *targets, oxidation=2.0):
    return {"from": source, "oxidation": oxidation, "random_pickup": pickup, "random_pickup_trial": 0,
            "modifications": [{"to": to, "oxidation": charge, "count": count} for to, charge, count in targets]}


def changed(ready, path, value):
    """A copy of the model with the value at a key path replaced."""
    ready = copy.deepcopy(ready)
    *parents, last = path
    target = ready
    for key in parents:
        target = target[key]
    target[last] = value
    return ready


def exhaustive(ready, **options):
    return _tavpy.solve({"ready": ready, "options": {"enumeration_exhaust_all": True, **options}})


# --------------------------------------------------------------------------
# cells with no finite energy, refused by every call that scores a model

DOPED = magnesia((1, 1, 1), [lithium_aluminium(4, 1, 1)])

BAD_CELLS = {
    "expansion 0 on a": (("supercell_expansion",), [0, 1, 1],
                         "supercell_expansion must be at least 1 on every axis: [0, 1, 1]"),
    "expansion -2 on c": (("supercell_expansion",), [1, 1, -2],
                          "supercell_expansion must be at least 1 on every axis: [1, 1, -2]"),
    "zero row": (("lattice", "c"), [0.0, 0.0, 0.0], "lattice has no volume: its rows a, b and c lie in one plane"),
    "coplanar rows": (("lattice", "c"), [4.21, 4.21, 0.0], "lattice has no volume: its rows a, b and c lie in one plane"),
    "NaN in a row": (("lattice", "b"), [0.0, NAN, 0.0], "lattice.b is not finite: [0, nan, 0]"),
    "infinite row": (("lattice", "a"), [INF, 0.0, 0.0], "lattice.a is not finite: [inf, 0, 0]"),
    "overflowing volume": (("lattice",), {"a": [1e200, 0.0, 0.0], "b": [0.0, 1e200, 0.0], "c": [0.0, 0.0, 1.0]},
                           "the volume of the lattice is not finite: inf"),
    "NaN coordinate": (("atoms", 2, "y"), NAN, "atoms[2].y is not finite: nan"),
    "infinite coordinate": (("atoms", 6, "z"), -INF, "atoms[6].z is not finite: -inf"),
    "NaN atom charge": (("atoms", 5, "oxidation"), NAN, "atoms[5].oxidation is not finite: nan"),
    "infinite recipe charge": (("recipes", 0, "oxidation"), INF, "recipes[0].oxidation is not finite: inf"),
    "NaN target charge": (("recipes", 0, "modifications", 1, "oxidation"), NAN,
                          "recipes[0].modifications[1].oxidation is not finite: nan"),
    "negative pickup": (("recipes", 0, "random_pickup"), -3, "recipe 0 (from Mg): random_pickup is negative: -3"),
}

GENERALIZED = {"number_starts": 2, "site_groups": [{"name": "mg", "source_kind": "Mg", "allowed": ["Mg", "Li", "Al"]}],
               "element_charges": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Al", "oxidation": 3.0}]}

# Each call with the energy that its result reports.
SCORING_CALLS = {
    "solve": lambda ready: exhaustive(ready, swap_loop_enabled=False)["best"]["energy"],
    "compute_swap_loop": lambda ready: _tavpy.compute_swap_loop(ready, {"max_swap": 3})["final_total_energy"],
    "compute_generalized_swap_loop":
        lambda ready: _tavpy.compute_generalized_swap_loop(ready, GENERALIZED)["best_energy"],
    "probe_swap_real_delta": lambda ready: _tavpy.probe_swap_real_delta(ready, 0, 4)["after_total"],
    "probe_site_update_delta":
        lambda ready: _tavpy.probe_site_update_delta(ready, [0], [1.0], ["Li"])["before_total"],
}


@pytest.mark.parametrize("call", sorted(SCORING_CALLS))
@pytest.mark.parametrize("case", sorted(BAD_CELLS))
def test_unscorable_model_is_refused_before_any_work(call, case):
    path, value, text = BAD_CELLS[case]
    with pytest.raises(RuntimeError) as raised:
        SCORING_CALLS[call](changed(DOPED, path, value))
    assert str(raised.value).startswith(text)


@pytest.mark.parametrize("call", sorted(SCORING_CALLS))
def test_the_same_model_without_the_fault_is_scored(call):
    # The table's models each differ from this one by a single value.
    assert math.isfinite(SCORING_CALLS[call](DOPED))


@pytest.mark.parametrize("call", sorted(SCORING_CALLS))
def test_a_negative_count_scores_as_a_count_of_zero(call):
    # Inert either way: the same labels, the same canonical start.
    negative = changed(DOPED, ("recipes", 0, "modifications", 1, "count"), -1)
    zero = changed(DOPED, ("recipes", 0, "modifications", 1, "count"), 0)
    assert SCORING_CALLS[call](negative) == SCORING_CALLS[call](zero)


def test_the_probe_scores_the_sound_cell_as_the_crystal():
    # The atoms as listed are pure MgO: 4 ion pairs at the rock-salt
    # Madelung energy with |z+ z-| = 4 and r0 = a/2.
    madelung, coulomb = 1.747564594633182, 14.39964547058623
    expected = -4 * madelung * coulomb * 4 / (4.21 / 2)
    total = _tavpy.probe_site_update_delta(DOPED, [], [], [], 3)["before_total"]
    assert total == pytest.approx(expected, rel=1e-9)


def test_swap_loop_refuses_starting_charges_that_are_not_finite():
    sites = [{"kind": "Mg", "x": 0.0, "y": 0.0, "z": 0.0, "oxidation": 2.0} for _ in range(8)]
    sites[3]["oxidation"] = NAN
    with pytest.raises(RuntimeError, match=r"^starting_sites\[3\]\.oxidation is not finite: nan$"):
        _tavpy.compute_swap_loop(DOPED, {"starting_sites": sites})


@pytest.mark.parametrize("field, text", [
    ("element_charges", "element_charges[1].oxidation is not finite: inf"),
    ("site_charges", "site_charges[1].oxidation is not finite: inf"),
])
def test_generalized_swap_refuses_charges_that_are_not_finite(field, text):
    charges = [{"kind": "Li", "oxidation": 1.0}, {"kind": "Al", "oxidation": INF}]
    if field == "site_charges":
        charges = [dict(c, site_group="mg") for c in charges]
    with pytest.raises(RuntimeError) as raised:
        _tavpy.compute_generalized_swap_loop(DOPED, dict(GENERALIZED, **{field: charges}))
    assert str(raised.value) == text


# Finite inputs whose energy still overflows: an O charge of 1e200 squares
# past the double range.
OVERFLOWING = changed(DOPED, ("atoms", 4, "oxidation"), -1e200)


@pytest.mark.parametrize("call, text", [
    ("solve", "solve: the best energy is not finite: "),
    ("compute_swap_loop", "compute_swap_loop: the initial energy is not finite: "),
    ("compute_generalized_swap_loop", "compute_generalized_swap_loop: the initial energy is not finite: "),
    ("probe_swap_real_delta", "probe_swap_real_delta: before_total is not finite: "),
    ("probe_site_update_delta", "probe_site_update_delta: before_total is not finite: "),
])
def test_no_success_carries_an_energy_that_is_not_finite(call, text):
    with pytest.raises(RuntimeError) as raised:
        SCORING_CALLS[call](OVERFLOWING)
    assert str(raised.value).startswith(text)


# --------------------------------------------------------------------------
# recipes whose candidates do not exist, refused by solve and run

BAD_RECIPES = {
    # 3 + 1 + 3 of 6 picked O sites: no candidate, but a positive log size
    # that made it primary over the other recipe's count.
    "assigns more than it picks": (
        magnesia((2, 1, 1), [lithium_aluminium(4, 1, 1),
                             recipe("O", 6, ("F", -1.0, 3), ("N", -3.0, 1), ("Cl", -1.0, 3), oxidation=-2.0)]),
        "recipe 1 (from O): its modifications assign 7 sites, more than its random_pickup of 6"),
    # A target of the source kind counts like any other, as the search space counts it.
    "same-kind target counts": (magnesia((1, 1, 1), [recipe("Mg", 4, ("Mg", 2.0, 2), ("Li", 1.0, 3))]),
                                "recipe 0 (from Mg): its modifications assign 5 sites, more than its random_pickup of 4"),
    "picks more than its pool": (magnesia((1, 1, 1), [lithium_aluminium(5, 1, 1)]),
                                 "recipe 0 (from Mg): random_pickup 5 is more than the 4 sites of its pool in the supercell"),
    "source kind absent": (magnesia((1, 1, 1), [recipe("Zn", 1, ("Li", 1.0, 1))]),
                           "recipe 0 (from Zn): random_pickup 1 is more than the 0 sites of its pool in the supercell"),
    "negative pickup": (magnesia((1, 1, 1), [fluorine_nitrogen(4, 1, 1), lithium_aluminium(-1, 0, 0)]),
                        "recipe 1 (from Mg): random_pickup is negative: -1"),
}


@pytest.mark.parametrize("case", sorted(BAD_RECIPES))
def test_recipe_without_candidates_is_refused_by_solve(case):
    ready, text = BAD_RECIPES[case]
    with pytest.raises(RuntimeError) as raised:
        exhaustive(ready)
    assert str(raised.value) == text


@pytest.mark.parametrize("case", ["assigns more than it picks", "picks more than its pool"])
def test_search_space_still_reports_what_it_sees(case):
    ready, _ = BAD_RECIPES[case]
    assert len(_tavpy.analyze_search_space(ready)["entries"]) == len(ready["recipes"])


# Valid neighbours: (model, exact candidate count).
VALID_RECIPES = {
    "picks fewer sites than its pool": (magnesia((1, 1, 1), [lithium_aluminium(3, 1, 1)]), 6),
    "assigns every picked site": (magnesia((1, 1, 1), [lithium_aluminium(4, 2, 2)]), 6),
    "a zero count is inert": (magnesia((1, 1, 1), [lithium_aluminium(4, 0, 1)]), 4),
    "a negative count is inert": (magnesia((1, 1, 1), [lithium_aluminium(4, 1, -1)]), 4),
    # The vacancy's sites keep the source kind: they count in the remainder.
    "vacancy beyond the pickup": (magnesia((1, 1, 1), [recipe("Mg", 4, ("Li", 1.0, 1), ("vac", 0.0, 6))]), 4),
    "two recipes": (magnesia((1, 1, 1), [lithium_aluminium(4, 1, 1), fluorine_nitrogen(2, 1, 1)]), 12 * 2),
}


@pytest.mark.parametrize("case", sorted(VALID_RECIPES))
def test_valid_neighbours_are_enumerated_in_full(case):
    ready, count = VALID_RECIPES[case]
    result = exhaustive(ready)
    assert result["energy_table"]["count"] == count
    if case in ("picks fewer sites than its pool", "assigns every picked site", "two recipes"):
        energies = brute_force_energies(ready)
        assert len(energies) == count
        assert result["summary"]["global_e_min"] == pytest.approx(min(energies), abs=1e-9)
        assert result["summary"]["global_e_max"] == pytest.approx(max(energies), abs=1e-9)


def test_pickup_zero_with_modifications_is_the_swap_only_start():
    # No candidate exists; the solve scores its one placeholder and goes on
    # to the swap phase, as a solve of the canonical start does.
    ready = magnesia((1, 1, 1), [lithium_aluminium(0, 3, 1), fluorine_nitrogen(0, 2, 1)])
    result = exhaustive(ready, swap_loop_enabled=True, max_swap=10)
    assert result["energy_table"]["count"] == 1
    assert "[SOLVE] swap_loop_enabled=true mode=1 max_swap=10" in result["messages"]
    assert math.isfinite(result["best"]["energy"])
    swap = _tavpy.compute_swap_loop(ready, {"max_swap": 10})
    assert sorted(s["kind"] for s in swap["final_structure"]["sites"]) == sorted(
        ["Li"] * 3 + ["Al"] + ["F"] * 2 + ["N"] + ["O"])


@pytest.mark.parametrize("call", ["compute_swap_loop", "probe_swap_real_delta", "compute_generalized_swap_loop"])
def test_local_searches_take_recipes_that_solve_cannot_enumerate(call):
    # They start from the canonical expansion, which needs no candidate.
    ready = magnesia((1, 1, 1), [lithium_aluminium(2, 2, 1)])
    SCORING_CALLS[call](ready)


# --------------------------------------------------------------------------
# the swap phase's external start, refused by solve before its first chunk

STARTING_SITES_SIZE = ("compute_swap_loop: starting_sites size does not match the canonical supercell "
                       "expansion of the input ReadyModel")
BAD_STARTS = {
    "NaN charge": (lambda sites: sites[0].update(oxidation=NAN),
                   "swap_loop_starting_sites[0].oxidation is not finite: nan"),
    "infinite coordinate": (lambda sites: sites[5].update(y=INF),
                            "swap_loop_starting_sites[5].y is not finite: inf"),
    "one site short": (lambda sites: sites.pop(), STARTING_SITES_SIZE),
    "one site too many": (lambda sites: sites.append(dict(sites[0])), STARTING_SITES_SIZE),
}


def solve_from_start(sites, **options):
    """An exhaustive solve of 420 candidates whose swap phase starts from the
    sites, with the stages of its progress events."""
    stages = []
    options = {"enumeration_exhaust_all": True, "local_enumeration_limit": 10, "swap_loop_seed_source": 3,
               "swap_loop_starting_sites": sites,
               "progress_callback": lambda event: stages.append(event["stage"]), **options}
    try:
        return _tavpy.solve({"ready": small_model(), "options": options}), stages
    except RuntimeError as error:
        error.stages = stages
        raise


@pytest.mark.parametrize("case", sorted(BAD_STARTS))
def test_solve_refuses_a_bad_swap_start_before_any_chunk(case):
    fault, text = BAD_STARTS[case]
    sites = supercell_sites(small_model())
    fault(sites)
    with pytest.raises(RuntimeError) as raised:
        solve_from_start(sites)
    assert str(raised.value) == text
    assert raised.value.stages == []


@pytest.mark.parametrize("options", [{"swap_loop_enabled": False}, {"max_swap": 0},
                                     {"swap_loop_seed_source": 1}],
                         ids=["swap loop off", "max_swap 0", "seeded from the best"])
def test_a_start_that_no_swap_phase_takes_is_not_looked_at(options):
    sites = supercell_sites(small_model())
    sites[0]["oxidation"] = NAN
    result, stages = solve_from_start(sites, **options)
    unseeded, _ = solve_from_start([], **options)
    assert stages.count("solve.chunk") == 42
    assert (result["best"], result["energy_table"]) == (unseeded["best"], unseeded["energy_table"])


def test_a_sound_start_seeds_the_swap_phase():
    result, stages = solve_from_start(supercell_sites(small_model()))
    assert "[SOLVE] swap_seed_source=3" in result["messages"]
    assert stages.count("solve.chunk") == 42 and stages[-1] == "solve.swap.done"


# --------------------------------------------------------------------------
# run: its solve step refuses what solve refuses


def test_run_refuses_two_sites_at_one_position_before_its_solve():
    from test_pipelines import doped_magnesia_input

    guide_input = doped_magnesia_input()
    guide_input["structure"]["sites"].append({"kind": "Mg", "x": 0.0, "y": 0.0, "z": 0.0})
    with pytest.raises(RuntimeError, match=r"^guide: sites 0 \(Mg\) and 8 \(Mg\) lie at one position"):
        _tavpy.run({"guide": guide_input, "solve": {"max_swap": 0}})


# --------------------------------------------------------------------------
# add-sites Monte Carlo


def host(**changes):
    structure = {"title": "host", "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
                 "sites": [{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -2.0}]}
    structure.update(changes)
    return structure


SPEC = {"add_meshes": [0.5, 0.5, 1.0], "min_distance_between_added_sites": 1.0, "n_monte_carlo": 3,
        "monte_carlo_monitor_index": 0,
        "added_kinds": [{"kind": "Li", "n_added": 1, "oxidation": 1.0,
                         "neighbor_kinds": [{"kind": "O", "doxidation": 0.0, "dist_min": 1.9, "dist_max": 2.9}]}]}


@pytest.mark.parametrize("structure, text", [
    (host(lattice={"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 0.0]}),
     "lattice has no volume: its rows a, b and c lie in one plane"),
    (host(lattice={"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, NAN], "c": [0.0, 0.0, 4.0]}),
     "lattice.b is not finite: [0, 4, nan]"),
    (host(sites=[{"kind": "O", "x": 0.5, "y": INF, "z": 0.5, "oxidation": -2.0}]), "sites[0].y is not finite: inf"),
    (host(sites=[{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": NAN}]),
     "sites[0].oxidation is not finite: nan"),
    (host(sites=[{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -1e200}]),
     "run_add_sites_monte_carlo: the best energy is not finite: "),
])
def test_add_sites_refuses_a_structure_that_cannot_be_scored(structure, text):
    with pytest.raises(RuntimeError) as raised:
        _tavpy.run_add_sites_monte_carlo(structure, SPEC)
    assert str(raised.value).startswith(text)


def test_add_sites_on_the_sound_host_succeeds():
    result = _tavpy.run_add_sites_monte_carlo(host(), SPEC)
    assert result["success"] is True and math.isfinite(result["best_energy"])


# --------------------------------------------------------------------------
# guide: two sites at one position


def guide_input_with(extra_site, cartesian=False):
    from test_pipelines import doped_magnesia_input

    guide_input = doped_magnesia_input()
    sites = guide_input["structure"]["sites"]
    sites.insert(1, extra_site)
    if cartesian:
        guide_input["structure"]["fractional_coordinates"] = False
        for site in sites:
            site["x"], site["y"], site["z"] = (4.212 * site[k] for k in "xyz")
    return guide_input


@pytest.mark.parametrize("extra_site, cartesian, text", [
    ({"kind": "Mg", "x": 0.0, "y": 0.0, "z": 0.0}, False, "guide: sites 0 (Mg) and 1 (Mg) lie at one position: (0, 0, 0)"),
    # One lattice vector away is the same site of the crystal.
    ({"kind": "Mg", "x": 1.0, "y": 0.0, "z": -1.0}, False, "guide: sites 0 (Mg) and 1 (Mg) lie at one position: (0, 0, 0)"),
    ({"kind": "O", "x": 0.5, "y": 0.5, "z": 0.0}, True, "guide: sites 1 (O) and 4 (Mg) lie at one position: (0.5, 0.5, 0)"),
])
def test_guide_refuses_two_sites_at_one_position(extra_site, cartesian, text):
    with pytest.raises(RuntimeError) as raised:
        _tavpy.guide(guide_input_with(extra_site, cartesian))
    assert str(raised.value) == text


A = 4.212
ROWS_A_B = {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0]}


# Each of these lattices would also put two sites at one position; the error
# names the lattice, computed expansion or explicit, the energy skipped or not.
@pytest.mark.parametrize("lattice, expansion, text", [
    (dict(ROWS_A_B, c=[0.0, 0.0, 0.0]), None,
     "compute_supercell_expansion requires lattice rows of finite, non-zero length; row c"),
    (dict(ROWS_A_B, c=[0.0, 0.0, 0.0]), [2, 2, 2], "lattice has no volume: its rows a, b and c lie in one plane"),
    (dict(ROWS_A_B, c=[A, A, 0.0]), None, "lattice has no volume: its rows a, b and c lie in one plane"),
    (dict(ROWS_A_B, c=[A, A, 0.0]), [2, 2, 2], "lattice has no volume: its rows a, b and c lie in one plane"),
    (dict(ROWS_A_B, c=[0.0, 0.0, NAN]), [2, 2, 2], "lattice.c is not finite: [0, 0, nan]"),
    ({"a": [A, 0.0, 0.0], "b": [0.0, INF, 0.0], "c": [0.0, 0.0, A]}, [2, 2, 2],
     "lattice.b is not finite: [0, inf, 0]"),
], ids=["zero row", "zero row, explicit expansion", "coplanar rows", "coplanar rows, explicit expansion",
        "NaN in a row, explicit expansion", "infinite row, explicit expansion"])
@pytest.mark.parametrize("skip_energy", [False, True])
def test_guide_names_the_lattice_before_the_sites(lattice, expansion, text, skip_energy):
    from test_pipelines import doped_magnesia_input

    guide_input = doped_magnesia_input(options={"skip_ewald_evaluation": skip_energy})
    guide_input["structure"]["lattice"] = lattice
    if expansion is not None:
        guide_input["supercell_expansion"] = expansion
    with pytest.raises(RuntimeError) as raised:
        _tavpy.guide(guide_input)
    assert str(raised.value) == text
