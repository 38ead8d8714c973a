"""A modification count of 0 or below is inert: every scoring call takes the
model and scores it as if the modification were absent. The guide writes
such counts itself, a "vac" entry of minus the shortage, so a guider file
goes through run, the swap loops and the probes. The numbers are those of
the tree before any recipe count was refused."""

import pathlib

import pytest

import _tavpy
from solve_fixtures import fluorine_nitrogen, lithium_aluminium, magnesia
from test_unscorable_models import recipe

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"

# Conventional rock-salt MgO with the oxygen listed in two runs around the
# magnesium: the guide makes one O recipe per run.
SPLIT_POSCAR = """MgO rock salt, oxygen in two runs
1.0
   4.2120000000   0.0000000000   0.0000000000
   0.0000000000   4.2120000000   0.0000000000
   0.0000000000   0.0000000000   4.2120000000
 O Mg O
 2 4 2
Direct
 0.5000000000 0.0000000000 0.0000000000
 0.5000000000 0.5000000000 0.5000000000
 0.0000000000 0.0000000000 0.0000000000
 0.0000000000 0.5000000000 0.5000000000
 0.5000000000 0.0000000000 0.5000000000
 0.5000000000 0.5000000000 0.0000000000
 0.0000000000 0.0000000000 0.5000000000
 0.0000000000 0.5000000000 0.0000000000
"""


def guider_text(target, fixed_at, ions, poscar, substitution):
    ion_lines = "".join(f"{kind} {charge}\n" for kind, charge in ions)
    return (f"Target {target}\nNumberFixedAt {fixed_at}\nNTargetSites 64\n"
            f"====IonList====\n{ion_lines}STOP\n"
            f"====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
            f"{poscar} inert 225 NRecipe=1 {substitution}\nSTOP\n")


# One Mg short: 31 Mg and 2 Al on 32 Mg sites.
ALUMINIUM_GUIDER = guider_text("Mg 0.484375 Al 0.03125 O 0.5", "O", [("Mg", 2), ("Al", 3), ("O", -2)],
                               "POSCAR_MgO", "(Mg -> Mg Al)")
FLUORINE_GUIDER = guider_text("Mg 0.5 O 0.46875 F 0.03125", "Mg", [("Mg", 2), ("O", -2), ("F", -1)],
                              "POSCAR_split", "(O -> O F)")


def guided_run_input(directory, guider):
    (directory / "POSCAR_MgO").write_text((EXAMPLES / "POSCAR_MgO").read_text())
    (directory / "POSCAR_split").write_text(SPLIT_POSCAR)
    (directory / "guider.txt").write_text(guider)
    return _tavpy.parse_guider_text_to_run_input(str(directory / "guider.txt"))


# Each model: a guider text (scored through run) or a hand-built ready model
# (scored through solve), with the groups of the generalized swap loop.
MG_GROUPS = {"site_groups": [{"name": "mg", "source_kind": "Mg", "allowed": ["Mg", "Li", "Al"]}],
             "element_charges": [{"kind": "Li", "oxidation": 1.0}, {"kind": "Al", "oxidation": 3.0}]}
O_GROUPS = {"site_groups": [{"name": "o", "source_kind": "O", "allowed": ["O", "F", "N"]}],
            "element_charges": [{"kind": "F", "oxidation": -1.0}, {"kind": "N", "oxidation": -3.0}]}

MODELS = {
    "guide: one Mg short, vac -1": (ALUMINIUM_GUIDER, MG_GROUPS),
    "guide: split O runs, two recipes with vac -16": (FLUORINE_GUIDER, O_GROUPS),
    "4 of 4 Mg, Li 1 and Al -2": (magnesia((1, 1, 1), [lithium_aluminium(4, 1, -2)]), MG_GROUPS),
    # A negative count beyond the pickup leaves the two picked sites to Li.
    "2 of 4 Mg, Li 2 and Al -5": (magnesia((1, 1, 1), [lithium_aluminium(2, 2, -5)]), MG_GROUPS),
    "negative and zero counts in a second recipe": (
        magnesia((2, 1, 1), [lithium_aluminium(8, 1, 1),
                             recipe("O", 8, ("F", -1.0, -3), ("N", -3.0, 1), ("vac", 0.0, 0), oxidation=-2.0)]),
        MG_GROUPS),
    "every count negative": (magnesia((1, 1, 1), [fluorine_nitrogen(4, -1, -2147483648)]), O_GROUPS),
}


@pytest.mark.parametrize("guider, recipes", [
    (ALUMINIUM_GUIDER, [("Mg", 32, [("Al", 2), ("vac", -1)]), ("O", 32, [])]),
    (FLUORINE_GUIDER, [("O", 16, [("F", 2), ("vac", -16)]), ("Mg", 32, []),
                       ("O", 16, [("F", 2), ("vac", -16)])]),
])
def test_the_guide_writes_vacancy_counts_below_zero(guider, recipes, tmp_path):
    ready = _tavpy.guide(guided_run_input(tmp_path, guider)["guide"])["ready"]
    assert [(r["from"], r["random_pickup"], [(m["to"], m["count"]) for m in r["modifications"]])
            for r in ready["recipes"]] == recipes


SOLVE_OPTIONS = {"enumeration_exhaust_all": True, "max_swap": 3}


def prepared(case, directory):
    """The run input (None for a hand-built model), the ready model and the
    generalized swap loop's groups."""
    model, groups = MODELS[case]
    if isinstance(model, str):
        run_input = guided_run_input(directory, model)
        return run_input, _tavpy.guide(run_input["guide"])["ready"], groups
    return None, model, groups


# Each call with the numbers that it reports.
def run_or_solve(run_input, ready, groups):
    if run_input is not None:
        result = _tavpy.run(dict(run_input, solve=SOLVE_OPTIONS))["solve"]
    else:
        result = _tavpy.solve({"ready": ready, "options": SOLVE_OPTIONS})
    return (result["energy_table"]["count"], result["summary"]["global_e_min"],
            result["summary"]["global_e_max"], result["local_reduction"]["local_swap_count"])


def swap_loop(run_input, ready, groups):
    result = _tavpy.compute_swap_loop(ready, {"max_swap": 3})
    return result["initial_total_energy"], result["final_total_energy"], result["swap_count"]


def generalized_swap_loop(run_input, ready, groups):
    result = _tavpy.compute_generalized_swap_loop(ready, dict(groups, number_starts=2, max_steps_per_start=4))
    return result["initial_energy"], result["best_energy"], result["accepted_moves"]


def swap_probe(run_input, ready, groups):
    result = _tavpy.probe_swap_real_delta(ready, 0, 4)
    return result["before_total"], result["after_total"]


def site_update_probe(run_input, ready, groups):
    result = _tavpy.probe_site_update_delta(ready, [1], [3.0], ["Al"])
    return result["before_total"], result["after_total"]


CALLS = {"run or solve": run_or_solve, "compute_swap_loop": swap_loop,
         "compute_generalized_swap_loop": generalized_swap_loop, "probe_swap_real_delta": swap_probe,
         "probe_site_update_delta": site_update_probe}

# Per model and call: (count, lowest, highest, swaps) of run or solve,
# (initial, final, swaps) of the swap loop, (initial, best, accepted moves)
# of the generalized one, (before, after) totals of the probes. The counts
# are those of the effective labels alone: C(32, 2) = 496 Al pairs, C(16, 2)
# squared = 14400 F pairs in two runs, 4 places of one Li, 8!/(6! 1! 1!) = 56
# times 8 places of one N = 448.
EXPECTED = {
    "guide: one Mg short, vac -1": {
        "run or solve": (496, -1582.5116500837357, -1580.7316113238928, 0),
        "compute_swap_loop": (-1476.068563016758, -1481.2512360315925, 1),
        "compute_generalized_swap_loop": (-1476.068563016758, -2194.00723182057, 4),
        "probe_swap_real_delta": (-171.1799376970108, -139.82964533303345),
        "probe_site_update_delta": (-171.1799376970108, -196.47648857892295),
    },
    "guide: split O runs, two recipes with vac -16": {
        "run or solve": (14400, -1486.920726628095, -1485.1406878683792, 1),
        "compute_swap_loop": (-1387.1792116579336, -1393.2835917538519, 1),
        "compute_generalized_swap_loop": (-1387.1792116579336, -1387.1792116579336, 0),
        "probe_swap_real_delta": (-171.1799376970108, -139.82964533303345),
        "probe_site_update_delta": (-171.1799376970108, -161.66894338102458),
    },
    "4 of 4 Mg, Li 1 and Al -2": {
        "run or solve": (4, -153.7545119951238, -153.7545119951238, 0),
        "compute_swap_loop": (-153.7545119951238, -153.7545119951238, 0),
        "compute_generalized_swap_loop": (-153.7545119951238, -153.7545119951238, 0),
        "probe_swap_real_delta": (-171.26125833249634, -139.8960727179898),
        "probe_site_update_delta": (-171.26125833249634, -196.5698265782479),
    },
    "2 of 4 Mg, Li 2 and Al -5": {
        "run or solve": (1, -136.58249472187748, -136.58249472187748, 0),
        "compute_swap_loop": (-136.58249472187748, -136.58249472187748, 0),
        "compute_generalized_swap_loop": (-136.58249472187748, -136.58249472187748, 0),
        "probe_swap_real_delta": (-171.26125833249634, -139.8960727179898),
        "probe_site_update_delta": (-171.26125833249634, -196.5698265782479),
    },
    "negative and zero counts in a second recipe": {
        "run or solve": (448, -378.3701935401989, -363.67043128969357, 0),
        "compute_swap_loop": (-374.29029298878305, -378.37019354019884, 1),
        "compute_generalized_swap_loop": (-374.29029298878305, -525.4287481432616, 7),
        "probe_swap_real_delta": (-171.26125833249634, -139.8960727179898),
        "probe_site_update_delta": (-171.26125833249634, -196.5698265782479),
    },
    "every count negative": {
        "run or solve": (1, -171.26125833249634, -171.26125833249634, 0),
        "compute_swap_loop": (-171.26125833249634, -171.26125833249634, 0),
        "compute_generalized_swap_loop": (-171.26125833249634, -171.26125833249634, 0),
        "probe_swap_real_delta": (-171.26125833249634, -139.8960727179898),
        "probe_site_update_delta": (-171.26125833249634, -196.5698265782479),
    },
}


@pytest.mark.parametrize("case, call", [(case, call) for case in EXPECTED for call in EXPECTED[case]])
def test_counts_of_zero_or_below_are_inert(case, call, tmp_path):
    assert CALLS[call](*prepared(case, tmp_path)) == EXPECTED[case][call]
