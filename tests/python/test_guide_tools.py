import pytest

import _tavpy

CUBIC = {"a": [3.0, 0.0, 0.0], "b": [0.0, 3.0, 0.0], "c": [0.0, 0.0, 3.0]}
ORTHO = {"a": [2.0, 0.0, 0.0], "b": [0.0, 3.0, 0.0], "c": [0.0, 0.0, 5.0]}
SEPARATOR = "=" * 154


# --------------------------------------------------------------------------
# compute_supercell_expansion


@pytest.mark.parametrize(
    "lattice, n_atom, n_target, expansion, count, log",
    [
        (
            CUBIC, 8, 64, [2, 2, 2], 64,
            [
                "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8",
                "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 16",
                "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 32",
                "SupercellExpansion = [2,2,2]: ExpandedNAtomConfig= 64 *",
                "SupercellExpansion = [3,2,2]: ExpandedNAtomConfig= 96",
                "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,2,2]",
            ],
        ),
        (
            ORTHO, 1, 10, [3, 2, 2], 12,
            [
                "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1",
                "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 2",
                "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 4",
                "SupercellExpansion = [3,2,1]: ExpandedNAtomConfig= 6",
                "SupercellExpansion = [3,2,2]: ExpandedNAtomConfig= 12 *",
                "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [3,2,2]",
            ],
        ),
        (
            CUBIC, 8, 7, [1, 1, 1], 8,
            ["NAtomConfig > NTargetSites: SupercellExpansion = [1, 1, 1]"],
        ),
    ],
    ids=["cubic", "orthorhombic", "target-below-cell"],
)
def test_supercell_expansion_result(lattice, n_atom, n_target, expansion, count, log):
    result = _tavpy.compute_supercell_expansion(lattice, n_atom, n_target)
    assert list(result) == ["expansion", "expanded_n_atom_config", "log"]
    assert result == {"expansion": expansion, "expanded_n_atom_config": count, "log": log}


def test_supercell_expansion_keywords_and_bool_count():
    result = _tavpy.compute_supercell_expansion(
        n_target_sites=4, n_atom_config=True, lattice=CUBIC
    )
    # True is taken as 1 site per cell: 4 sites is reached exactly.
    assert result["log"][0] == "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 1"
    assert result["expansion"] == [2, 2, 1]
    assert result["expanded_n_atom_config"] == 4


@pytest.mark.parametrize(
    "args",
    [
        (CUBIC, 2.0, 4),
        (CUBIC, 2, "4"),
        (CUBIC, 2, 2**31),
        ([["a", [1, 0, 0]]], 2, 4),
        (CUBIC, 2),
    ],
    ids=["float-count", "str-target", "target-beyond-int32", "lattice-list", "missing-arg"],
)
def test_supercell_expansion_signature_refusals(args):
    with pytest.raises(TypeError):
        _tavpy.compute_supercell_expansion(*args)


@pytest.mark.parametrize(
    "lattice, n_atom, error, text",
    [
        (CUBIC, 0, RuntimeError, "requires NAtomConfig of at least 1"),
        (CUBIC, -2, RuntimeError, "got NAtomConfig=-2"),
        ({"a": [1, 0, 0], "b": [0, 0, 0], "c": [0, 0, 1]}, 1, RuntimeError,
         "lattice rows of finite, non-zero length; row b"),
        ({"a": [1, 0, 0], "b": [0, 1, 0]}, 1, KeyError, "c"),
        ({"a": [1, 0], "b": [0, 1, 0], "c": [0, 0, 1]}, 1, RuntimeError,
         "Expected length-3 sequence"),
        ({"a": 5, "b": [0, 1, 0], "c": [0, 0, 1]}, 1, TypeError, "'int'"),
    ],
    ids=["no-sites", "negative-sites", "zero-row", "missing-row", "short-row", "row-not-sequence"],
)
def test_supercell_expansion_errors(lattice, n_atom, error, text):
    with pytest.raises(error, match=text):
        _tavpy.compute_supercell_expansion(lattice, n_atom, 16)


# --------------------------------------------------------------------------
# compute_recipe_allocation


def mgo_allocation_args(**overrides):
    args = {
        "primitive_cellions": [
            {"kind": "Mg", "n": 1, "oxidation": 2.0},
            {"kind": "O", "n": 1, "oxidation": -2.0},
        ],
        "target_counts": [
            {"kind": "Mg", "count": 4},
            {"kind": "O", "count": 4},
            {"kind": "F", "count": 2},
        ],
        "supercell_exp": 4,
        "strict_no_added_sites": False,
        "recipes": [{"from": "O", "to": ["O", "F"]}],
        "charges": {"values": [{"kind": "F", "oxidation": -1.0}]},
    }
    args.update(overrides)
    return args


MGO_DEFAULT_RESULT = {
    "cellions": [
        {"kind": "Mg", "n_primitive": 1, "oxidation": 2.0, "need": 4, "delta_need": 0,
         "skipped_in_other_recipe": False, "has_recipe": False},
        {"kind": "O", "n_primitive": 1, "oxidation": -2.0, "need": 6, "delta_need": 2,
         "skipped_in_other_recipe": False, "has_recipe": True},
        {"kind": "F", "n_primitive": 0, "oxidation": -1.0, "need": 0, "delta_need": 0,
         "skipped_in_other_recipe": True, "has_recipe": False},
    ],
    "final_recipes": [
        {"from": "Mg", "oxidation": 2.0, "random_pickup": 4, "random_pickup_trial": 1,
         "vac": 0, "modifications": []},
        {"from": "O", "oxidation": -2.0, "random_pickup": 4, "random_pickup_trial": 1,
         "vac": -2, "modifications": [{"to": "F", "oxidation": -1.0, "number": 2}]},
    ],
    "need_wyc": True,
    "log": [
        "For n(Mg)= 4: Needs 0 (currently, 4)",
        "[INFO] Additional sites are required for O: DNeed=2 (Need=6, current=4)",
        "For n(O)= 6: Needs 2 (currently, 4)",
        "... n(F)= 2",
    ],
}


def test_recipe_allocation_default_mode_worked_example():
    result = _tavpy.compute_recipe_allocation(**mgo_allocation_args())
    assert result == MGO_DEFAULT_RESULT
    assert list(result) == ["cellions", "final_recipes", "need_wyc", "log"]
    assert list(result["cellions"][0]) == list(MGO_DEFAULT_RESULT["cellions"][0])
    assert list(result["final_recipes"][1]) == [
        "from", "oxidation", "random_pickup", "random_pickup_trial", "vac", "modifications"]
    assert list(result["final_recipes"][1]["modifications"][0]) == ["to", "oxidation", "number"]


def test_recipe_allocation_strict_mode_refuses_shortage():
    with pytest.raises(RuntimeError) as info:
        _tavpy.compute_recipe_allocation(**mgo_allocation_args(strict_no_added_sites=True))
    assert str(info.value) == (
        "StrictNoAddedSites could not satisfy the target count for F. Remaining=2.")


def test_recipe_allocation_strict_mode_exact_distribution():
    args = mgo_allocation_args(strict_no_added_sites=True)
    args["primitive_cellions"][1]["n"] = 2
    args["target_counts"][1]["count"] = 6
    result = _tavpy.compute_recipe_allocation(**args)
    assert result["need_wyc"] is False
    assert result["log"] == [
        "For n(Mg)= 4: Needs 0 (currently, 4)",
        "For n(O)= 8: Needs 0 (currently, 8)",
        "... n(F)= 2",
    ]
    assert [r["vac"] for r in result["final_recipes"]] == [0, 0]


def test_recipe_allocation_positional_and_none_strict_flag():
    args = mgo_allocation_args(strict_no_added_sites=None)
    # None is the false flag: the shortage is reported instead of refused.
    result = _tavpy.compute_recipe_allocation(*args.values())
    assert result == MGO_DEFAULT_RESULT


@pytest.mark.parametrize(
    "overrides",
    [
        {"recipes": ({"from": "O", "to": ["O", "F"]},)},
        {"primitive_cellions": ({"kind": "O", "n": 1},)},
        {"charges": [("values", [])]},
        {"supercell_exp": 4.0},
        {"strict_no_added_sites": "yes"},
    ],
    ids=["recipes-tuple", "cellions-tuple", "charges-list", "float-multiplier", "str-flag"],
)
def test_recipe_allocation_signature_refusals(overrides):
    with pytest.raises(TypeError):
        _tavpy.compute_recipe_allocation(**mgo_allocation_args(**overrides))


def test_recipe_allocation_converters_accept_alternative_forms():
    args = mgo_allocation_args(
        # a cellion without oxidation, given as a list of pairs
        primitive_cellions=[{"kind": "Mg", "n": 1, "oxidation": 2.0}, [("kind", "O"), ("n", 1)]],
        # from_kind wins over from; to as a tuple of str
        recipes=[{"from_kind": "O", "from": "Mg", "to": ("O", "F")}],
        charges={"values": ({"kind": "F", "oxidation": -1}, {"kind": "F", "oxidation": -9.0})},
    )
    result = _tavpy.compute_recipe_allocation(**args)
    assert result["cellions"][1]["oxidation"] == 0.0
    assert result["final_recipes"][1]["from"] == "O"
    assert result["final_recipes"][1]["modifications"] == [
        {"to": "F", "oxidation": -1.0, "number": 2}]


def test_recipe_allocation_empty_to_list_and_empty_charges():
    args = mgo_allocation_args(recipes=[{"from": "O", "to": []}], charges={"values": []})
    result = _tavpy.compute_recipe_allocation(**args)
    # O has a recipe with no targets: all four sites become vacancies; F is
    # named by no recipe, so it gets its own final recipe and its shortage.
    o_recipe, f_recipe = result["final_recipes"][1:]
    assert (o_recipe["vac"], o_recipe["modifications"]) == (4, [])
    assert (f_recipe["from"], f_recipe["oxidation"], f_recipe["vac"]) == ("F", 0.0, -2)
    assert "[INFO] Additional sites are required for F: DNeed=2 (Need=2, current=0)" in result["log"]


@pytest.mark.parametrize(
    "overrides, error, text",
    [
        ({"target_counts": [{"kind": "O"}]}, RuntimeError, "^Missing required key: count$"),
        ({"primitive_cellions": [{"n": 1}]}, RuntimeError, "^Missing required key: kind$"),
        ({"primitive_cellions": [{"kind": "O", "n": 1.0}]}, RuntimeError,
         "^Unable to cast Python instance of type"),
        ({"recipes": [{"to": ["F"]}]}, RuntimeError, "^Missing required key: from$"),
        ({"recipes": [{"from": "O"}]}, RuntimeError, "^Missing required key: to$"),
        ({"recipes": [{"from": "O", "to": "F"}]}, RuntimeError, "^Unable to cast"),
        ({"recipes": [5]}, TypeError, "not iterable"),
        ({"charges": {}}, KeyError, "values"),
        ({"charges": {"values": [{"kind": "F"}]}}, RuntimeError,
         "^Missing required key: oxidation$"),
        ({"strict_no_added_sites": True,
          "target_counts": [{"kind": "Mg", "count": 3}, {"kind": "O", "count": 4}]},
         RuntimeError,
         "^StrictNoAddedSites requires an exact target count for non-recipe species Mg. "
         r"Delta=-1\.$"),
        # one of the four O sites is neither kept nor wanted as F
        ({"strict_no_added_sites": True,
          "target_counts": [{"kind": "Mg", "count": 4}, {"kind": "O", "count": 3}]},
         RuntimeError,
         "^StrictNoAddedSites could not fully distribute the available source sites for O. "
         r"Remaining capacity=1\.$"),
    ],
    ids=["target-without-count", "cellion-without-kind", "float-n", "recipe-without-from",
         "recipe-without-to", "to-as-str", "recipe-not-dict", "charges-without-values",
         "charge-without-oxidation", "strict-inexact", "strict-undistributed"],
)
def test_recipe_allocation_errors(overrides, error, text):
    with pytest.raises(error, match=text):
        _tavpy.compute_recipe_allocation(**mgo_allocation_args(**overrides))


# --------------------------------------------------------------------------
# write_ready_file_text


def rock_salt_ready(**overrides):
    ready = {
        "lattice": {"a": [4.2, 0, 0], "b": [0, 4.2, 0], "c": [0.5, 0, -4.25]},
        "atoms": [
            {"kind": "Mg", "oxidation": 2, "x": 0, "y": 0, "z": 0},
            {"kind": "O", "oxidation": -2.0, "x": 0.5, "y": 0.5, "z": 0.125},
        ],
        "supercell_expansion": [2, 3, 1],
        "rg_find_factor": 3,
        "chop_level": 100.0,
        "output_prefix": "MgO rock salt",
        "recipes": [
            {"from": "Mg", "oxidation": 2.0, "random_pickup": 6, "random_pickup_trial": 1,
             "modifications": []},
            {"from": "O", "oxidation": -2.0, "random_pickup": 6, "random_pickup_trial": 1,
             "modifications": [{"to": "F", "oxidation": -1.0, "count": 2},
                               {"kind": "vac", "oxidation": 0.0, "count": -1}]},
        ],
    }
    ready.update(overrides)
    return ready


ROCK_SALT_TEXT = "\n".join([
    "vec_a 4.2000000000 0.0000000000 0.0000000000",
    "vec_b 0.0000000000 4.2000000000 0.0000000000",
    "vec_c 0.5000000000 0.0000000000 -4.2500000000",
    "NAtomConfig 2",
    "AtomConfig",
    "Mg 2.000 0.0000000000 0.0000000000 0.0000000000",
    "O -2.000 0.5000000000 0.5000000000 0.1250000000",
    "SupercellExpansion 2 3 1",
    "ChopLevel 8",
    "RGFindFactor 3",
    "OutputPrefix MgO_rock_salt_001",
    "verbose(Yes1No0) 0",
    "CreateRecipeStrictMode(Yes1No0) 0",
    "PrintTheStablestUnstablest(Yes1No0) 1",
    "RunningIndexDelta(Negative:TargetCPUTimeInSec) -600",
    "RunningIndexMonitor(No-1) 10000",
    "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 1",
    "MaxSwap(NoLimit-1) 100",
    "RestartRecipeFilename(IfNo;none) none",
    SEPARATOR,
    "NRecipe 1",
    SEPARATOR,
    'kind=oxidation=random_pickup=random_pickup_trial=[[[to_which(kind;"vac"->delete)'
    "=to_which(oxidation)=to_which(number)]]]",
    SEPARATOR,
    "O -2.000 6 1 F -1.000 2 vac 0.000 -1",
    SEPARATOR,
    "NEnergyTableLine(if-1,auto) 1",
    SEPARATOR,
    "-1000000000000000000000000000 0 X",
    SEPARATOR,
    'Tips on SWAP: "STOPSWAP.txt" created during swap() will abort swap() in the middle of swap().',
])


def test_ready_file_text_with_ready_alone():
    text = _tavpy.write_ready_file_text(rock_salt_ready())
    assert text == ROCK_SALT_TEXT
    assert _tavpy.write_ready_file_text(ready=rock_salt_ready(), options={}) == text


def test_ready_file_text_options_replace_their_lines():
    options = {
        "target_cpu_time_sec": 30,
        "chop_level": 12,
        "verbose": True,
        "max_swap": -1,
        "restart_recipe_filename": b"restart.txt",
        "energy_table_default_line": "0 0 Y",
        "output_prefix_suffix": "_run7",
        "unknown_key": object(),
    }
    lines = _tavpy.write_ready_file_text(rock_salt_ready(), options).split("\n")
    expected = ROCK_SALT_TEXT.split("\n")
    changed = {i: (expected[i], line) for i, line in enumerate(lines) if line != expected[i]}
    assert len(lines) == len(expected)
    assert sorted(new for _, new in changed.values()) == sorted([
        "ChopLevel 12",
        "OutputPrefix MgO_rock_salt_run7",
        "verbose(Yes1No0) 1",
        "RunningIndexDelta(Negative:TargetCPUTimeInSec) -30",
        "MaxSwap(NoLimit-1) -1",
        "RestartRecipeFilename(IfNo;none) restart.txt",
        "0 0 Y",
    ])


@pytest.mark.parametrize(
    "options, line",
    [
        ({"running_index_delta": 5}, "RunningIndexDelta(Negative:TargetCPUTimeInSec) 5"),
        ({"running_index_delta": 2**40, "target_cpu_time_sec": 1},
         "RunningIndexDelta(Negative:TargetCPUTimeInSec) 1099511627776"),
        ({"running_index_delta": 0, "target_cpu_time_sec": 1},
         "RunningIndexDelta(Negative:TargetCPUTimeInSec) -1"),
        ({"create_recipe_strict_mode": 1}, "CreateRecipeStrictMode(Yes1No0) 1"),
        ({"print_stablest_unstablest": 0}, "PrintTheStablestUnstablest(Yes1No0) 0"),
        ({"running_index_monitor": -1}, "RunningIndexMonitor(No-1) -1"),
        ({"swap": 2}, "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) 2"),
        ({"n_energy_table_line": -1}, "NEnergyTableLine(if-1,auto) -1"),
    ],
)
def test_ready_file_text_option_lines(options, line):
    assert line in _tavpy.write_ready_file_text(rock_salt_ready(), options).split("\n")


@pytest.mark.parametrize(
    "prefix, suffix, line",
    [
        ("two words", None, "OutputPrefix two_words_001"),
        ("", None, "OutputPrefix tavpy_001"),
        ("a\tb\nc\rd\x0be\x0cf", "", "OutputPrefix a_b_c_d_e_f"),
        ("Mg\u00a0O", "", "OutputPrefix Mg\u00a0O"),
    ],
    ids=["space", "empty", "c-white-space", "no-break-space-kept"],
)
def test_ready_file_output_prefix(prefix, suffix, line):
    options = {} if suffix is None else {"output_prefix_suffix": suffix}
    text = _tavpy.write_ready_file_text(rock_salt_ready(output_prefix=prefix), options)
    assert line in text.split("\n")


def test_ready_file_without_changing_recipes():
    ready = rock_salt_ready()
    ready["recipes"] = ready["recipes"][:1]
    text = _tavpy.write_ready_file_text(ready)
    assert "\nNRecipe 0\n" in text
    assert "to_which(number)]]]\n" + SEPARATOR + "\n" + SEPARATOR + "\nNEnergyTableLine" in text
    assert text.endswith("in the middle of swap().")


@pytest.mark.parametrize(
    "args, kwargs, error, text",
    [
        ((rock_salt_ready(), {"chop_level": 8.0}), {}, RuntimeError,
         "^Unable to cast Python instance of type"),
        ((rock_salt_ready(), {"running_index_delta": 2**63}), {}, RuntimeError,
         "^Unable to cast Python instance of type"),
        ((rock_salt_ready(), {"output_prefix_suffix": None}), {}, RuntimeError,
         "^Unable to cast Python instance of type"),
        ((rock_salt_ready(), None), {}, TypeError, "incompatible function arguments"),
        ((), {"options": {}}, TypeError, "incompatible function arguments"),
        ((rock_salt_ready(rg_find_factor=None),), {}, RuntimeError, "^Unable to cast"),
        (({k: v for k, v in rock_salt_ready().items() if k != "output_prefix"},), {},
         RuntimeError, "^Missing required key: output_prefix$"),
    ],
    ids=["float-chop-level", "delta-beyond-int64", "none-suffix", "none-options",
         "missing-ready", "bad-ready-field", "ready-without-prefix"],
)
def test_ready_file_text_errors(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        _tavpy.write_ready_file_text(*args, **kwargs)


def test_ready_file_text_invalid_utf8_raises_decode_error():
    with pytest.raises(UnicodeDecodeError):
        _tavpy.write_ready_file_text(rock_salt_ready(output_prefix=b"\xff\xfe"))


def test_guide_tool_signatures():
    int_type = "typing.SupportsInt | typing.SupportsIndex"
    assert _tavpy.compute_supercell_expansion.__doc__.startswith(
        f"compute_supercell_expansion(lattice: dict, n_atom_config: {int_type}, "
        f"n_target_sites: {int_type}) -> dict")
    assert _tavpy.compute_recipe_allocation.__doc__.startswith(
        f"compute_recipe_allocation(primitive_cellions: list, target_counts: list, "
        f"supercell_exp: {int_type}, strict_no_added_sites: bool, recipes: list, "
        f"charges: dict) -> dict")
    assert _tavpy.write_ready_file_text.__doc__.startswith(
        "write_ready_file_text(ready: dict, options: dict = {}) -> str")


# --------------------------------------------------------------------------
# Guide-input dict form: each refusal happens while the input is converted,
# before any guide work, so it is visible through `guide` alone.


def minimal_guide_input(**overrides):
    guide_input = {
        "structure": {
            "title": "MgO",
            "lattice": CUBIC,
            "sites": [{"kind": "Mg", "x": 0, "y": 0, "z": 0},
                      {"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5}],
        },
        "composition": {"entries": [{"kind": "Mg", "count": 1}, {"kind": "O", "count": 1}],
                        "n_target_sites": 2},
        "charges": {"values": [{"kind": "Mg", "oxidation": 2}, {"kind": "O", "oxidation": -2}]},
        "recipes": [],
    }
    guide_input.update(overrides)
    return guide_input


@pytest.mark.skipif(not hasattr(_tavpy, "guide"), reason="guide is not registered")
@pytest.mark.parametrize(
    "overrides, error, text",
    [
        ({"structure": None}, TypeError, "not iterable"),
        ({"composition": {"entries": []}}, RuntimeError, "^Missing required key: n_target_sites$"),
        ({"composition": {"entries": [], "n_target_sites": 12.0}}, RuntimeError,
         "^Unable to cast Python instance of type"),
        ({"composition": {"n_target_sites": 2}}, KeyError, "entries"),
        ({"charges": {}}, KeyError, "values"),
        ({"recipes": [{"from": "O"}]}, RuntimeError, "^Missing required key: to$"),
        ({"recipes": [{"from": "O", "to": "F"}]}, RuntimeError, "^Unable to cast"),
        ({"supercell_expansion": [2, 2]}, RuntimeError,
         "^supercell_expansion must be a length-3 sequence$"),
        ({"supercell_expansion": [2, 0, 1]}, RuntimeError,
         "^supercell_expansion values must be positive$"),
        ({"supercell_expansion": 5}, TypeError, "'int' is not an instance of 'sequence'"),
        ({"supercell_expansion": [2.0, 1, 1]}, RuntimeError, "^Unable to cast"),
        ({"symmetry": None}, TypeError, "not iterable"),
        ({"options": None}, TypeError, "not iterable"),
        ({"options": {"abc_weights": [1, 1]}}, RuntimeError, "^Expected length-3 sequence$"),
        ({"options": {"fixed_rg_find_factor": 2.5}}, RuntimeError, "^Unable to cast"),
        ({"options": {"strict_no_added_sites": "yes"}}, RuntimeError, "^Unable to cast"),
    ],
)
def test_guide_input_refusals(overrides, error, text):
    guide_input = minimal_guide_input(**overrides)
    with pytest.raises(error, match=text):
        _tavpy.guide(guide_input)
