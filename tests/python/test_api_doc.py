"""docs/api.md stays true to the module: every function it documents exists with
the signature line it shows, all registered functions are documented, its
examples run, and the result keys it lists are those of real calls (the calls
its own examples make)."""

import math
import pathlib
import re
import sys
import types

import pytest

import _tavpy

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOC_PATH = ROOT / "docs" / "api.md"
DOC = DOC_PATH.read_text(encoding="utf-8")

FUNCTION_HEADING = re.compile(r"^### `(\w+)`$", re.MULTILINE)
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.MULTILINE | re.DOTALL)
RESULT_HEADER = "| result key | value |"


def registered_names():
    return [name for name, value in vars(_tavpy).items() if isinstance(value, types.BuiltinFunctionType)]


def function_sections(doc):
    """Function name -> the text of its section, up to the next heading."""
    sections = {}
    matches = list(FUNCTION_HEADING.finditer(doc))
    for match in matches:
        rest = doc[match.end():]
        following = re.search(r"^#{1,3} ", rest, re.MULTILINE)
        body = rest[: following.start()] if following else rest
        assert match.group(1) not in sections, f"{match.group(1)} documented twice"
        sections[match.group(1)] = body
    return sections


def documented_signature(body):
    """The signature line of a section: its first fenced text block."""
    blocks = [code for lang, code in FENCE.findall(body) if lang == "text"]
    assert blocks, "no signature block"
    lines = blocks[0].strip("\n").splitlines()
    assert len(lines) == 1, "a signature block holds one line"
    return lines[0]


def documented_result_keys(body):
    """The first-column keys of the section's result table, in order, or None."""
    lines = body.splitlines()
    if RESULT_HEADER not in lines:
        return None
    start = lines.index(RESULT_HEADER) + 2  # past the header and its rule
    keys = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cell = line.split("|")[1].strip()
        key = re.fullmatch(r"`(\w+)`", cell)
        assert key, f"result row without a key: {line}"
        keys.append(key.group(1))
    return keys


def python_examples(doc):
    """(line number, code) of every python block."""
    examples = []
    for match in FENCE.finditer(doc):
        if match.group(1) == "python":
            line = doc.count("\n", 0, match.start()) + 2
            examples.append((line, match.group(2)))
    return examples


SECTIONS = function_sections(DOC)
EXAMPLES = python_examples(DOC)


class RecordingModule(types.ModuleType):
    """Stands in for _tavpy while the examples run and keeps every result."""

    def __init__(self):
        super().__init__("_tavpy")
        self.results = {}
        for name in registered_names():
            setattr(self, name, self._recording(name, getattr(_tavpy, name)))

    def _recording(self, name, function):
        def call(*args, **kwargs):
            result = function(*args, **kwargs)
            self.results.setdefault(name, []).append(result)
            return result

        return call


def run_example(code, line, module, monkeypatch):
    monkeypatch.setitem(sys.modules, "_tavpy", module)
    monkeypatch.chdir(ROOT)
    exec(compile(code, f"{DOC_PATH}:{line}", "exec"), {"__name__": "__main__"})


@pytest.fixture(scope="module")
def example_results():
    """What every call made by the examples returned, by function."""
    module = RecordingModule()
    with pytest.MonkeyPatch.context() as monkeypatch:
        for line, code in EXAMPLES:
            # A failing example is reported by test_example_runs; the calls it
            # made before failing still count here.
            try:
                run_example(code, line, module, monkeypatch)
            except Exception:
                pass
    return module.results


def test_documents_exactly_the_registered_functions():
    assert len(registered_names()) == 25
    assert sorted(SECTIONS) == sorted(registered_names())


@pytest.mark.parametrize("name", sorted(SECTIONS))
def test_signature_is_the_rendered_doc_line(name):
    function = getattr(_tavpy, name, None)
    assert function is not None, f"{name} is documented but not in the module"
    assert documented_signature(SECTIONS[name]) == function.__doc__.splitlines()[0]


@pytest.mark.parametrize("line,code", EXAMPLES, ids=[f"line{line}" for line, _ in EXAMPLES])
def test_example_runs(line, code, monkeypatch, capsys):
    run_example(code, line, RecordingModule(), monkeypatch)


def test_each_family_has_an_example():
    families = re.findall(r"^## (.+)$", DOC, re.MULTILINE)
    functions = families[families.index("Search space"):]
    examples = re.findall(r"^### Example: (.+)$", DOC, re.MULTILINE)
    assert [f.lower() for f in functions] == [e.lower() for e in examples]


@pytest.mark.parametrize("name", sorted(SECTIONS))
def test_result_keys_are_those_of_a_real_call(name, example_results):
    assert name in example_results, f"no example calls {name}"
    keys = documented_result_keys(SECTIONS[name])
    result = example_results[name][0]
    if keys is None:
        assert isinstance(result, str), f"{name} returns a dict but lists no result keys"
        return
    assert isinstance(result, dict)
    assert keys == list(result.keys())


def test_parsers_see_what_they_should():
    # A table parser that silently found nothing would make the key test vacuous.
    with_tables = [name for name, body in SECTIONS.items() if documented_result_keys(body)]
    assert set(SECTIONS) - set(with_tables) == {"write_poscar_text", "write_ready_file_text"}
    assert len(EXAMPLES) == 5


FLAT_DOC = " ".join(DOC.split())


def past_long_double_recipe():
    return {"from": "O", "oxidation": -2.0, "random_pickup": 20000, "random_pickup_trial": 1,
            "modifications": [{"to": "F", "oxidation": -1.0, "count": 10000}]}


def huge_supercell():
    return {"lattice": {"a": [2.0, 0.0, 0.0], "b": [0.0, 2.0, 0.0], "c": [0.0, 0.0, 2.0]},
            "atoms": [{"kind": "O", "oxidation": -2.0, "x": 0.0, "y": 0.0, "z": 0.0}],
            "supercell_expansion": [2**31 - 1] * 3, "rg_find_factor": 1, "output_prefix": "huge",
            "recipes": []}


def coarse_and_out_of_range_mesh():
    host = {"title": "host", "lattice": {"a": [5.0, 0.0, 0.0], "b": [0.0, 5.0, 0.0], "c": [0.0, 0.0, 5.0]},
            "sites": [{"kind": "O", "x": 0.0, "y": 0.0, "z": 0.0, "oxidation": -2.0}]}
    spec = {"add_meshes": [1e-12, 2.0, 0.5], "min_distance_between_added_sites": 1.0, "n_monte_carlo": 1,
            "monte_carlo_monitor_index": 0,
            "added_kinds": [{"kind": "Li", "n_added": 1, "oxidation": 1.0,
                             "neighbor_kinds": [{"kind": "O", "doxidation": 0.0, "dist_min": 0.0,
                                                 "dist_max": 10.0}]}]}
    return _tavpy.run_add_sites_monte_carlo(host, spec)


def one_oxide(**changes):
    ready = {"lattice": {"a": [2.0, 0.0, 0.0], "b": [0.0, 2.0, 0.0], "c": [0.0, 0.0, 2.0]},
             "atoms": [{"kind": "O", "oxidation": -2.0, "x": 0.0, "y": 0.0, "z": 0.0}],
             "supercell_expansion": [1, 1, 2], "rg_find_factor": 1, "output_prefix": "oxide",
             "recipes": [{"from": "O", "oxidation": -2.0, "random_pickup": 3, "random_pickup_trial": 1,
                          "modifications": [{"to": "F", "oxidation": -1.0, "count": 1}]}]}
    ready.update(changes)
    return ready


def solve_from_a_swap_start_off_the_cell():
    sites = [{"kind": "O", "x": math.nan, "y": 0.0, "z": 0.0, "oxidation": -2.0}] * 2
    options = {"swap_loop_seed_source": 3, "swap_loop_starting_sites": sites}
    return _tavpy.solve({"ready": one_oxide(recipes=[]), "options": options})


FLAT_LATTICE = {"a": [2.0, 0.0, 0.0], "b": [0.0, 2.0, 0.0], "c": [2.0, 2.0, 0.0]}


def coincident_guide_input(lattice=None):
    sites = [{"kind": "O", "x": 0.25, "y": 0.0, "z": 0.0}, {"kind": "O", "x": 1.25, "y": 1.0, "z": 0.0}]
    return {"structure": {"title": "t", "lattice": lattice or one_oxide()["lattice"], "sites": sites},
            "composition": {"entries": [{"kind": "O", "count": 2}], "n_target_sites": 2},
            "charges": {"values": [{"kind": "O", "oxidation": -2.0}]}, "recipes": []}


def guide_input_with_scale_line(folder, scale_line):
    examples = ROOT / "examples"
    (folder / "guider.txt").write_bytes((examples / "guider_MgO_Al.txt").read_bytes())
    lines = (examples / "POSCAR_MgO").read_text().splitlines(keepends=True)
    lines[1] = scale_line + "\n"
    (folder / "POSCAR_MgO").write_text("".join(lines))
    return _tavpy.parse_guider_text_to_guide_input(str(folder / "guider.txt"))


# (call on a scratch folder, the fixed parts of its RuntimeError, each quoted on the page).
ERROR_CASES = {
    "wyc reader on a directory": (lambda folder: _tavpy.parse_wyc_file(str(folder)),
                                  ["Could not open wyc file: "]),
    "guider reader on a NUL path": (lambda folder: _tavpy.parse_guider_text_file("a\0b"),
                                    ["Could not open guider text file: ", "\\0"]),
    "supercell past 64 bits": (lambda folder: _tavpy.solve({"ready": huge_supercell()}),
                               ["Supercell site count exceeds 64 bits: ", " atoms x "]),
    "count past long double": (lambda folder: _tavpy.decode_candidate_assignment(past_long_double_recipe(), 1),
                               ["candidate count of about 10^", " is past the range of the floating decoder"]),
    "mesh range before point count": (lambda folder: coarse_and_out_of_range_mesh(),
                                      ["AddMeshes values must be in (0, 1]"]),
    "recipe past its pool": (lambda folder: _tavpy.solve({"ready": one_oxide()}),
                             ["recipe ", " (from ", "): random_pickup ", " is more than the ",
                              " sites of its pool in the supercell"]),
    "solve's swap start": (lambda folder: solve_from_a_swap_start_off_the_cell(),
                           ["swap_loop_starting_sites[", "].x is not finite: "]),
    "flat cell": (lambda folder: _tavpy.compute_swap_loop(
                      one_oxide(lattice=FLAT_LATTICE)),
                  ["lattice has no volume: its rows a, b and c lie in one plane"]),
    "empty supercell": (lambda folder: _tavpy.probe_swap_real_delta(one_oxide(supercell_expansion=[1, 0, 1]), 0, 0),
                        ["supercell_expansion must be at least 1 on every axis: ["]),
    "coincident guide sites": (lambda folder: _tavpy.guide(coincident_guide_input()),
                               ["guide: sites ", ") lie at one position: ("]),
    "POSCAR scale zero": (lambda folder: guide_input_with_scale_line(folder, "0"),
                          ["POSCAR scale is zero: "]),
    "POSCAR scale factors": (lambda folder: guide_input_with_scale_line(folder, "1 -1 1"),
                             ["POSCAR scale factors ", " are not all positive: "]),
    "POSCAR volume past reach": (lambda folder: guide_input_with_scale_line(folder, "-inf"),
                                 ["POSCAR negative scale ", " cannot scale a lattice of volume "]),
    "POSCAR scale not finite": (lambda folder: guide_input_with_scale_line(folder, "inf"),
                                ["POSCAR scale factor ", " is not finite: "]),
    "POSCAR scale factors not finite": (lambda folder: guide_input_with_scale_line(folder, "1 inf 1"),
                                        ["POSCAR scale factors ", " are not all finite: "]),
    "flat guide lattice": (lambda folder: _tavpy.guide(coincident_guide_input(FLAT_LATTICE)),
                           ["lattice has no volume: its rows a, b and c lie in one plane"]),
}


@pytest.mark.parametrize("case", sorted(ERROR_CASES))
def test_error_texts_on_the_page_are_those_raised(case, tmp_path):
    call, fragments = ERROR_CASES[case]
    with pytest.raises(RuntimeError) as raised:
        call(tmp_path)
    for fragment in fragments:
        assert fragment in str(raised.value)
        assert fragment in FLAT_DOC, f"{fragment!r} is not quoted in docs/api.md"


# The conventions' conversion tables, next to the module's behaviour that
# test_caller_code_in_conversions checks.
CONVENTIONS = DOC[DOC.index("### Signatures and arguments"):DOC.index("## Shared dict forms")]


def table_row(first_cell):
    rows = [line for line in CONVENTIONS.splitlines() if line.startswith(f"| {first_cell} |")]
    assert len(rows) == 1, f"no single row for {first_cell}"
    return rows[0]


@pytest.mark.parametrize("first_cell", [r"`typing.SupportsFloat \| typing.SupportsIndex`", "`float`"])
def test_a_float_row_names_the_hooks_it_takes_and_refuses_a_str(first_cell):
    row = table_row(first_cell)
    assert "`__float__` or `__index__`" in row
    assert "str" in row
    assert "float()" not in row, "a str is something float() takes"


@pytest.mark.parametrize("first_cell", [r"`typing.SupportsInt \| typing.SupportsIndex`", "`int32`, `int64`"])
def test_an_int_row_names_the_cut_by_int(first_cell):
    assert "cut toward zero by `int()`" in table_row(first_cell)


def test_exceptions_of_containers_and_of_scalars_are_told_apart():
    scalars = table_row("KeyboardInterrupt, SystemExit or any other exception that is not an `Exception`")
    containers = table_row("any exception")
    assert "`__float__`" in scalars and "`__len__`" not in scalars
    for hook in ["`__len__`", "`__getitem__`", "a generator", "a mapping that is not a dict", "a dict subclass"]:
        assert hook in containers
    assert "unchanged" in containers
