"""run_add_sites_monte_carlo through the module."""

import json
import subprocess
import sys

import pytest

import _tavpy

RESULT_KEYS = ["success", "best_structure", "best_energy", "accepted_trials", "attempted_trials", "log"]

# Of the 2 x 2 x 1 mesh points, (0, 0.5, 0), (0.5, 0, 0) and (0.5, 0.5, 0) lie
# within 1.9 to 2.9 A of the O at the cell centre; (0, 0, 0) is 3.46 A away.
ALLOWED = {(0.0, 0.5, 0.0), (0.5, 0.0, 0.0), (0.5, 0.5, 0.0)}


def host():
    return {
        "title": "host",
        "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
        "sites": [{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -2.0}],
        "fractional_coordinates": True,
    }


def spec(n_added=1, trials=5, **changes):
    value = {
        "add_meshes": [0.5, 0.5, 1.0],
        "min_distance_between_added_sites": 1.0,
        "n_monte_carlo": trials,
        "monte_carlo_monitor_index": 0,
        "added_kinds": [
            {
                "kind": "Li",
                "n_added": n_added,
                "oxidation": 1.0,
                "neighbor_kinds": [{"kind": "O", "doxidation": -0.5, "dist_min": 1.9, "dist_max": 2.9}],
            }
        ],
    }
    value.update(changes)
    return value


def test_result_dict_and_placements():
    result = _tavpy.run_add_sites_monte_carlo(host(), spec(n_added=3, trials=4), {"random_seed": 3})
    assert list(result) == RESULT_KEYS
    assert result["success"] is True
    assert result["attempted_trials"] == 4 and result["accepted_trials"] == 4
    sites = result["best_structure"]["sites"]
    assert [s["kind"] for s in sites] == ["O", "Li", "Li", "Li"]
    assert {(s["x"], s["y"], s["z"]) for s in sites[1:]} == ALLOWED
    assert sites[0]["oxidation"] == -3.5
    assert isinstance(result["best_energy"], float)


def test_infeasible_run():
    result = _tavpy.run_add_sites_monte_carlo(host(), spec(n_added=4, trials=3))
    assert result["success"] is False
    assert result["best_energy"] == 1e18
    assert result["accepted_trials"] == 0 and result["attempted_trials"] == 3
    assert result["log"] == ["no_feasible_added_site_configuration"]
    assert result["best_structure"] == host()


def test_nothing_to_do():
    empty = _tavpy.run_add_sites_monte_carlo(host(), spec(added_kinds=[], add_meshes=[9, 9, 9]))
    assert empty["success"] is True and empty["best_energy"] == 0.0
    assert empty["best_structure"] == host()
    assert empty["log"] == [] and empty["attempted_trials"] == 0


def test_spec_from_the_reader_passes_unchanged(tmp_path):
    path = tmp_path / "spec.txt"
    path.write_text(
        "NAddKind 1\nAddMeshes 0.5 0.5 1\nMinDistanceBetweenAddedSites 1\n"
        "NMonteCarlo 2\nMonteCarloMonitorIndex 1\nLi 1 1.0 O -0.5 1.9 2.9\n"
    )
    parsed = _tavpy.parse_add_sites_monte_carlo_spec(str(path))
    result = _tavpy.run_add_sites_monte_carlo(host(), parsed)
    assert result["success"] is True
    assert [line.split(" best_energy=")[0] for line in result["log"]] == [
        "trial=1 accepted=1",
        "trial=2 accepted=2",
    ]


@pytest.mark.parametrize(
    "structure, spec_value, options, exception, message",
    [
        (host(), {k: v for k, v in spec().items() if k != "added_kinds"}, {}, KeyError, "'added_kinds'"),
        (host(), {k: v for k, v in spec(trials=0).items() if k != "added_kinds"}, {}, KeyError, "'added_kinds'"),
        (host(), {k: v for k, v in spec().items() if k != "add_meshes"}, {}, KeyError, "'add_meshes'"),
        (host(), spec(add_meshes=[0.5, 0.5]), {}, RuntimeError, "Expected length-3 sequence"),
        (host(), spec(add_meshes=0.5), {}, TypeError, None),
        (
            host(),
            {k: v for k, v in spec().items() if k != "min_distance_between_added_sites"},
            {},
            RuntimeError,
            "Missing required key: min_distance_between_added_sites",
        ),
        (host(), spec(add_meshes=[0.5, 1.5, 1.0]), {}, RuntimeError, "AddMeshes values must be in (0, 1]"),
        (host(), spec(), {"random_seed": -1}, RuntimeError, None),
        ({"lattice": host()["lattice"], "sites": []}, spec(), {}, RuntimeError, "Missing required key: title"),
    ],
)
def test_errors(structure, spec_value, options, exception, message):
    with pytest.raises(exception) as info:
        _tavpy.run_add_sites_monte_carlo(structure, spec_value, options)
    if message is not None:
        assert str(info.value) == message


def test_neighbour_rule_entries_are_required():
    value = spec()
    del value["added_kinds"][0]["neighbor_kinds"][0]["dist_max"]
    with pytest.raises(RuntimeError, match="^Missing required key: dist_max$"):
        _tavpy.run_add_sites_monte_carlo(host(), value)
    value = spec()
    del value["added_kinds"][0]["neighbor_kinds"]
    with pytest.raises(KeyError):
        _tavpy.run_add_sites_monte_carlo(host(), value)


RUN_IN_CHILD = """
import json, sys, _tavpy
structure, spec_value = json.loads(sys.argv[1])
result = _tavpy.run_add_sites_monte_carlo(structure, spec_value, {"random_seed": 987654321})
print(json.dumps([result["best_energy"].hex(), result["best_structure"], result["log"]]))
"""


def test_same_seed_is_bit_identical_in_two_processes():
    big_host = host()
    big_host["sites"] = [
        {"kind": "O", "x": 0.25 * i + 0.125, "y": 0.25 * j + 0.125, "z": 0.5, "oxidation": -2.0}
        for i in range(4)
        for j in range(4)
    ]
    big_host["lattice"] = {"a": [8.0, 0, 0], "b": [0, 8.0, 0], "c": [0, 0, 6.0]}
    value = spec(n_added=4, trials=6, add_meshes=[0.125, 0.125, 0.5], monte_carlo_monitor_index=2)
    value["added_kinds"][0]["neighbor_kinds"][0].update(dist_min=1.0, dist_max=2.5)
    argument = json.dumps([big_host, value])
    outputs = [
        subprocess.run(
            [sys.executable, "-c", RUN_IN_CHILD, argument], check=True, capture_output=True, text=True, timeout=120
        ).stdout
        for _ in range(2)
    ]
    assert outputs[0] == outputs[1]
    assert json.loads(outputs[0])[2], "the monitor wrote lines"
