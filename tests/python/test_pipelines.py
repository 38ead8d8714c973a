"""The guide and run pipelines and the guider-to-input conversions, on a
real ionic substitution: two Al3+ and one Mg vacancy (a kind of charge 0)
for three Mg2+ in a 2x2x2 supercell of rock-salt MgO."""

import math
import pathlib
import subprocess
import sys

import pytest

import _tavpy
from solve_fixtures import expect_keyboard_interrupt, start_child, wait_inside_call

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
A = 4.212
COULOMB = 14.39964547058623
MADELUNG_ROCK_SALT = 1.747564594633
FCC = [(0.0, 0.0, 0.0), (0.0, 0.5, 0.5), (0.5, 0.0, 0.5), (0.5, 0.5, 0.0)]
GUIDE_DONE = "guide() core stub reached"


def magnesia_sites():
    mg = [{"kind": "Mg", "x": x, "y": y, "z": z} for x, y, z in FCC]
    o = [{"kind": "O", "x": (x + 0.5) % 1.0, "y": y, "z": z} for x, y, z in FCC]
    return mg + o


def doped_magnesia_input(**overrides):
    guide_input = {
        "structure": {
            "title": "MgO_Al2_VMg",
            "lattice": {"a": [A, 0.0, 0.0], "b": [0.0, A, 0.0], "c": [0.0, 0.0, A]},
            "sites": magnesia_sites(),
        },
        "composition": {
            "entries": [{"kind": "Mg", "count": 29}, {"kind": "Al", "count": 2},
                        {"kind": "Vac", "count": 1}, {"kind": "O", "count": 32}],
            "n_target_sites": 64,
        },
        "charges": {"values": [{"kind": "Mg", "oxidation": 2.0}, {"kind": "Al", "oxidation": 3.0},
                               {"kind": "Vac", "oxidation": 0.0}, {"kind": "O", "oxidation": -2.0}]},
        "recipes": [{"from": "Mg", "to": ["Mg", "Al", "Vac"]}],
    }
    guide_input.update(overrides)
    return guide_input


def chosen_energy_line(messages):
    (line,) = [m for m in messages if m.startswith("RGFindFactor= ") and m.endswith(" *")]
    return line


# --------------------------------------------------------------------------
# guide


def test_guide_prepares_the_doped_rock_salt_model():
    result = _tavpy.guide(doped_magnesia_input())
    assert list(result) == ["ready", "diagnostics"]
    diagnostics = result["diagnostics"]
    assert list(diagnostics) == ["n_atom_config", "supercell_expansion", "rg_find_factor",
                                 "resolved_assignments", "messages"]
    ready = result["ready"]
    assert ready["supercell_expansion"] == [2, 2, 2]
    assert diagnostics["supercell_expansion"] == [2, 2, 2]
    assert diagnostics["n_atom_config"] == 8
    assert ready["output_prefix"] == "MgO_Al2_VMg"
    assert ready["chop_level"] == 100.0
    assert [(a["kind"], a["oxidation"], a["x"], a["y"], a["z"]) for a in ready["atoms"]] == [
        (s["kind"], 2.0 if s["kind"] == "Mg" else -2.0, s["x"], s["y"], s["z"])
        for s in magnesia_sites()
    ]
    assert ready["poscar_species_counts"] == [
        {"kind": "Mg", "count": 4}, {"kind": "O", "count": 4}, {"kind": "Al", "count": 0},
        {"kind": "Vac", "count": 0}]
    # 32 Mg sites: 29 stay, 2 become Al and one the vacancy that balances
    # the charge (29 x 2 + 2 x 3 = 32 x 2); no site is left over.
    assert ready["recipes"] == [
        {"from": "Mg", "oxidation": 2.0, "random_pickup": 32, "random_pickup_trial": 1,
         "modifications": [{"to": "Al", "oxidation": 3.0, "count": 2},
                           {"to": "Vac", "oxidation": 0.0, "count": 1}]},
        {"from": "O", "oxidation": -2.0, "random_pickup": 32, "random_pickup_trial": 1,
         "modifications": []},
    ]
    assert diagnostics["resolved_assignments"] == [
        {"from": "Mg", "assigned_counts": [{"kind": "Al", "count": 2},
                                             {"kind": "Vac", "count": 1}]},
        {"from": "O", "assigned_counts": []},
    ]
    factor = diagnostics["rg_find_factor"]
    assert factor >= 1 and ready["rg_find_factor"] == factor
    # The calibrated energy is that of pure MgO: 32 ion pairs at the Madelung
    # energy with |z+ z-| = 4 and r0 = a/2.
    line = chosen_energy_line(diagnostics["messages"])
    assert line.startswith(f"RGFindFactor= {factor}: total_e= ")
    total = float(line.split("total_e= ")[1].split()[0])
    assert total == pytest.approx(-32 * MADELUNG_ROCK_SALT * COULOMB * 4 / (A / 2), rel=1e-6)
    assert diagnostics["messages"][0] == "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8"
    assert "For n(Mg)= 32: Needs 0 (currently, 32)" in diagnostics["messages"]
    assert diagnostics["messages"][-1] == GUIDE_DONE


def test_guide_cartesian_structure_matches_direct():
    direct = doped_magnesia_input()
    cartesian = doped_magnesia_input()
    cartesian["structure"]["fractional_coordinates"] = False
    for site in cartesian["structure"]["sites"]:
        for axis in "xyz":
            site[axis] *= A
    a = _tavpy.guide(direct)
    b = _tavpy.guide(cartesian)
    for atom_a, atom_b in zip(a["ready"]["atoms"], b["ready"]["atoms"], strict=True):
        for axis in "xyz":
            assert atom_b[axis] == pytest.approx(atom_a[axis], abs=1e-12)
    assert b["diagnostics"]["rg_find_factor"] == a["diagnostics"]["rg_find_factor"]
    assert chosen_energy_line(b["diagnostics"]["messages"]) == chosen_energy_line(
        a["diagnostics"]["messages"])


@pytest.mark.parametrize(
    "overrides, text",
    [
        ({"supercell_expansion": [2, 2, 1]}, "^explicit supercell expansion does not match n_target_sites$"),
        ({"options": {"strict_no_added_sites": True},
          "composition": {"entries": [{"kind": "Mg", "count": 28}, {"kind": "Al", "count": 6},
                                      {"kind": "O", "count": 32}], "n_target_sites": 64}},
         r"^StrictNoAddedSites could not satisfy the target count for Al\. Remaining=2\.$"),
    ],
    ids=["explicit-mismatch", "strict-allocation"],
)
def test_guide_core_errors(overrides, text):
    with pytest.raises(RuntimeError, match=text):
        _tavpy.guide(doped_magnesia_input(**overrides))


def test_guide_cartesian_on_singular_lattice_is_refused():
    guide_input = doped_magnesia_input()
    guide_input["structure"]["fractional_coordinates"] = False
    guide_input["structure"]["lattice"]["c"] = [A, A, 0.0]
    with pytest.raises(RuntimeError, match="lattice is singular"):
        _tavpy.guide(guide_input)


def test_guide_argument_is_positional_dict_only():
    with pytest.raises(TypeError):
        _tavpy.guide(input=doped_magnesia_input())
    with pytest.raises(TypeError):
        _tavpy.guide([doped_magnesia_input()])


# --------------------------------------------------------------------------
# parse_guider_text_to_guide_input

GUIDER = EXAMPLES / "guider_MgO_Al.txt"


def test_guider_file_gives_the_hand_built_guide_input():
    parsed = _tavpy.parse_guider_text_to_guide_input(str(GUIDER))
    assert list(parsed) == ["structure", "composition", "charges", "recipes", "symmetry",
                            "options", "supercell_expansion"]
    assert parsed["structure"]["title"] == "MgO_Al2_VMg"
    assert parsed["composition"] == {
        "entries": [{"kind": "Mg", "count": 29}, {"kind": "Al", "count": 2},
                    {"kind": "Vac", "count": 1}, {"kind": "O", "count": 32}],
        "n_target_sites": 64, "number_fixed_at": "O"}
    assert parsed["recipes"] == [{"from": "Mg", "to": ["Mg", "Al", "Vac"]}]
    assert parsed["symmetry"] == {"space_group": 225, "wyc_operations": [], "from_spglib": False}
    assert parsed["options"]["fixed_rg_find_factor"] is None
    assert parsed["supercell_expansion"] is None
    # The guide cannot tell the parsed input from the one written by hand.
    assert _tavpy.guide(parsed) == _tavpy.guide(doped_magnesia_input())


@pytest.mark.parametrize("how", ["relative-to-cwd", "base-dir-positional", "base-dir-keyword"])
def test_guider_poscar_path_resolution(how, monkeypatch, tmp_path):
    guider = tmp_path / "jobs" / "run1" / "guider.txt"
    guider.parent.mkdir(parents=True)
    guider.write_text(GUIDER.read_text())
    if how == "relative-to-cwd":
        # With no base_dir the POSCAR file lies next to the guider file,
        # whatever the current directory.
        (guider.parent / "POSCAR_MgO").write_text((EXAMPLES / "POSCAR_MgO").read_text())
        monkeypatch.chdir(tmp_path)
        parsed = _tavpy.parse_guider_text_to_guide_input("jobs/run1/guider.txt")
    elif how == "base-dir-positional":
        parsed = _tavpy.parse_guider_text_to_guide_input(str(guider), str(EXAMPLES))
    else:
        parsed = _tavpy.parse_guider_text_to_guide_input(guider_path=str(guider),
                                                         base_dir=str(EXAMPLES) + "/")
    assert len(parsed["structure"]["sites"]) == 8


def test_guider_missing_poscar_names_the_joined_path(monkeypatch, tmp_path):
    guider = tmp_path / "run1" / "guider.txt"
    guider.parent.mkdir()
    guider.write_text(GUIDER.read_text())
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=r"^Could not open POSCAR file: run1/POSCAR_MgO$"):
        _tavpy.parse_guider_text_to_guide_input("run1/guider.txt")
    with pytest.raises(RuntimeError, match=r"^Could not open POSCAR file: elsewhere/POSCAR_MgO$"):
        _tavpy.parse_guider_text_to_guide_input("run1/guider.txt", "elsewhere")
    # A bare guider name: the POSCAR file is looked for in the current directory.
    monkeypatch.chdir(guider.parent)
    with pytest.raises(RuntimeError, match=r"^Could not open POSCAR file: POSCAR_MgO$"):
        _tavpy.parse_guider_text_to_guide_input("guider.txt")


def test_guider_reader_errors_reach_python(tmp_path):
    missing = tmp_path / "none.txt"
    with pytest.raises(RuntimeError, match="^Could not open guider text file: " + str(missing) + "$"):
        _tavpy.parse_guider_text_to_guide_input(str(missing))
    bad = tmp_path / "bad.txt"
    bad.write_text(GUIDER.read_text().replace("NTargetSites 64", "NTargetSites sixty-four"))
    with pytest.raises(ValueError, match="^invalid stoi argument$"):
        _tavpy.parse_guider_text_to_guide_input(str(bad))
    with pytest.raises(TypeError):
        _tavpy.parse_guider_text_to_guide_input(5)


# --------------------------------------------------------------------------
# parse_guider_text_to_run_input


def test_guider_file_gives_a_run_input_with_default_solve_and_one_rank():
    run_input = _tavpy.parse_guider_text_to_run_input(str(GUIDER))
    assert list(run_input) == ["guide", "solve", "runtime"]
    assert run_input["guide"] == _tavpy.parse_guider_text_to_guide_input(str(GUIDER))
    assert run_input["solve"] == {}
    assert run_input["runtime"] == {"use_mpi": False, "world_size": 1, "rank": 0}
    assert list(run_input["runtime"]) == ["use_mpi", "world_size", "rank"]
    by_keyword = _tavpy.parse_guider_text_to_run_input(guider_path=str(GUIDER),
                                                       base_dir=str(EXAMPLES))
    assert by_keyword == run_input


# --------------------------------------------------------------------------
# run

RUN_DONE = "run() core stub reached"
EXHAUSTIVE = {"enumeration_exhaust_all": True, "enumeration_save_memory": True,
              "local_enumeration_limit": 4096}


def without_timing(solve_result):
    summary = dict(solve_result["summary"])
    del summary["total_cpu_time"]
    return {**solve_result, "summary": summary}


def nearest_cation_distance_count(structure, kind, center_kind):
    """How many `kind` sites sit at the nearest cation distance a/sqrt(2)
    (in the cubic supercell) from the `center_kind` site."""
    edge = structure["lattice"]["a"][0]
    (center,) = [s for s in structure["sites"] if s["kind"] == center_kind]
    count = 0
    for site in structure["sites"]:
        if site["kind"] != kind:
            continue
        d = [((site[a] - center[a] + 0.5) % 1.0 - 0.5) * edge for a in "xyz"]
        count += math.isclose(math.hypot(*d), A / math.sqrt(2), rel_tol=1e-9)
    return count


def test_run_of_the_example_equals_solve_of_the_guides_ready_model():
    run_input = _tavpy.parse_guider_text_to_run_input(str(GUIDER))
    run_input["solve"] = EXHAUSTIVE
    result = _tavpy.run(run_input)
    assert list(result) == ["guide", "solve"]
    guided = _tavpy.guide(run_input["guide"])
    assert result["guide"] == guided
    assert result["guide"]["diagnostics"]["messages"][-1] == GUIDE_DONE

    solved = _tavpy.solve({"ready": guided["ready"], "options": EXHAUSTIVE})
    assert result["solve"]["messages"][-1] == RUN_DONE
    assert result["solve"]["messages"][:-1] == solved["messages"]
    assert without_timing({**result["solve"], "messages": []}) == without_timing(
        {**solved, "messages": []})

    # 32 Mg sites hold 29 Mg, 2 Al and 1 vacancy: 32!/(29! 2! 1!) arrangements.
    count = math.factorial(32) // (math.factorial(29) * math.factorial(2))
    assert count == 14880
    assert result["solve"]["energy_table"]["count"] == count
    assert result["solve"]["search_space"]["entries"][0]["jobsize_u64"] == count
    # Electrostatics: the two Al3+ bind to the vacancy (an effective 2- site)
    # in the lowest arrangement, both at the nearest cation distance; in the
    # highest neither is.
    best, worst = result["solve"]["best"], result["solve"]["worst"]
    assert best["energy"] == result["solve"]["summary"]["global_e_min"]
    assert worst["energy"] == result["solve"]["summary"]["global_e_max"]
    assert nearest_cation_distance_count(best["structure"], "Al", "Vac") == 2
    assert nearest_cation_distance_count(worst["structure"], "Al", "Vac") == 0


def test_run_without_solve_options_scores_one_chunk_of_32():
    run_input = _tavpy.parse_guider_text_to_run_input(str(GUIDER))
    del run_input["solve"], run_input["runtime"]
    events = []
    run_input["solve"] = {"progress_callback": events.append}
    solve = _tavpy.run(run_input)["solve"]
    loop = solve["local_enumeration_loop"]
    assert (loop["chunk_limit"], loop["max_chunks"], loop["processed_chunks"]) == (32, 1, 1)
    assert loop["processed_candidates"] == 32
    assert solve["messages"][-1] == RUN_DONE
    # The guide stage sends no event; the solve stage's come in its order.
    stages = [event["stage"] for event in events]
    assert stages[0] == "solve.chunk.started" and stages[-1] == "solve.swap.done"
    assert all(stage.startswith("solve.") for stage in stages)


def test_run_reads_its_nested_values_through_dict():
    guide_items = list(doped_magnesia_input().items())
    result = _tavpy.run({"guide": guide_items, "solve": [("swap", False)],
                         "runtime": [("rank", 0)], "ignored": 1})
    assert result["guide"] == _tavpy.guide(doped_magnesia_input())


@pytest.mark.parametrize(
    "run_input, error, text",
    [
        ({"solve": {}}, KeyError, "guide"),
        ({"guide": doped_magnesia_input(), "solve": {"progress_callback": 5}}, RuntimeError,
         "^progress_callback must be callable$"),
        ({"guide": doped_magnesia_input(), "solve": {"max_swap": 2.0}}, RuntimeError,
         "^Unable to cast"),
        ({"guide": doped_magnesia_input(supercell_expansion=[1, 1, 1])}, RuntimeError,
         "^explicit supercell expansion does not match n_target_sites$"),
        ({"guide": doped_magnesia_input(), "runtime": None}, TypeError, "not iterable"),
    ],
    ids=["no-guide", "callback-not-callable", "float-max-swap", "guide-stage", "runtime-none"],
)
def test_run_errors(run_input, error, text):
    with pytest.raises(error, match=text):
        _tavpy.run(run_input)


def test_run_callback_error_ends_the_run_with_that_exception():
    class Stop(Exception):
        pass

    def callback(event):
        raise Stop(event["stage"])

    run_input = {"guide": doped_magnesia_input(), "solve": {"progress_callback": callback}}
    with pytest.raises(Stop, match="^solve.chunk.started$"):
        _tavpy.run(run_input)


def test_interrupt_ends_a_long_run_with_keyboard_interrupt():
    # 4 Al and 2 vacancies over the 56 Mg sites of a 7x2x1 supercell: about
    # 5e8 arrangements, far more than the half second of work before the
    # interrupt.
    guide_input = doped_magnesia_input(
        composition={"entries": [{"kind": "Mg", "count": 50}, {"kind": "Al", "count": 4},
                                 {"kind": "Vac", "count": 2}, {"kind": "O", "count": 56}],
                     "n_target_sites": 112},
        supercell_expansion=[7, 2, 1])
    child = start_child({"guide": guide_input,
                         "solve": {"enumeration_exhaust_all": True, "enumeration_save_memory": True,
                                   "local_enumeration_limit": 10**5, "swap": False}}, "run")
    wait_inside_call(child)
    expect_keyboard_interrupt(child, "run", bound_sec=None)


# --------------------------------------------------------------------------
# The shipped example


def test_example_script_writes_the_two_poscar_files(tmp_path):
    # The script and its inputs alone, away from the source tree.
    for name in ("run_guider.py", "guider_MgO_Al.txt", "POSCAR_MgO"):
        (tmp_path / name).write_bytes((EXAMPLES / name).read_bytes())
    completed = subprocess.run([sys.executable, str(tmp_path / "run_guider.py")], cwd="/",
                               capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert "candidates scored: 14880" in completed.stdout
    for name in ("lowest", "highest"):
        lines = (tmp_path / "out" / f"POSCAR_MgO_Al2_VMg_{name}").read_text().splitlines()
        assert lines[0].startswith(f"MgO_Al2_VMg {name} E= ")
        # The vacancy is left out: 29 Mg, 32 O and 2 Al in the 2a cube.
        assert lines[2].split() == [f"{2 * A:.10f}", "0.0000000000", "0.0000000000"]
        assert lines[5].split() == ["Mg", "O", "Al"]
        assert lines[6].split() == ["29", "32", "2"]
        assert lines[7] == "Direct"
        assert len(lines) == 8 + 63
