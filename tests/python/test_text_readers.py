"""The guider text file, the add-sites spec text and POSCAR text, through the module."""

from pathlib import Path

import pytest

import _tavpy

RECIPE_HEADER = "====InputFilename_Prefix_SapceGroup_Recipe_List===="

GUIDER_TEXT = (
    "Target Li 0.25 Co 0.5 Li 0.5\n"
    "NumberFixedAt O\n"
    "NTargetSites 16\n"
    "ABCWeights 1 2 3\n"
    "SkipRGOptimization True\n"
    "WhichVASP /opt/vasp\n"
    "strange line\n"
    "====IonList====\n"
    "Li 1\n"
    "Co +3\n"
    "STOP\n"
    "=====SH_Header_forTAV\n"
    "#PBS -l nodes=1\n"
    "STOP\n"
    f"{RECIPE_HEADER}\n"
    "POSCAR_1 run1 225 NRecipe=1 (Li -> Li Co)\n"
    "STOP\n"
)

GUIDER_KEYS = [
    "target_fractions",
    "number_fixed_at",
    "n_target_sites",
    "options",
    "ion_list",
    "recipe_lines",
    "sections",
    "scalar_fields",
    "sh_header_for_tav",
    "sh_header_for_vasp",
    "unknown_lines",
]

OPTION_KEYS = [
    "n_random_seeds",
    "shell_width",
    "wyc_identity_length",
    "abc_weights",
    "chop_level",
    "target_cpu_time_sec",
    "strict_no_added_sites",
    "skip_rg_optimization",
    "skip_ewald_evaluation",
]


def write(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content.encode() if isinstance(content, str) else content)
    return str(path)


# ------------------------------------------------------------------ guider file


def test_guider_dict_form(tmp_path):
    result = _tavpy.parse_guider_text_file(write(tmp_path, "guider.txt", GUIDER_TEXT))
    assert list(result) == GUIDER_KEYS
    assert list(result["options"]) == OPTION_KEYS
    # A repeated kind keeps its first place and its last value.
    assert list(result["target_fractions"].items()) == [("Li", 0.5), ("Co", 0.5)]
    assert result["scalar_fields"][0] == {"key": "Target", "value": "Target Li 0.25 Co 0.5 Li 0.5"}
    assert [list(f) for f in result["scalar_fields"]] == [["key", "value"]] * 6
    assert result["number_fixed_at"] == "O"
    assert result["n_target_sites"] == 16
    options = result["options"]
    assert options["abc_weights"] == [1.0, 2.0, 3.0]
    assert options["skip_rg_optimization"] is True
    assert options["strict_no_added_sites"] is False
    assert options["n_random_seeds"] == 2000
    assert options["chop_level"] == 100.0
    assert result["ion_list"] == {"Li": 1.0, "Co": 3.0}
    (line,) = result["recipe_lines"]
    assert list(line) == [
        "poscar_filename",
        "output_prefix",
        "space_group",
        "declared_n_recipe",
        "recipes",
        "raw_line",
    ]
    assert line["recipes"] == [{"from": "Li", "to": ["Li", "Co"]}]
    assert list(line["recipes"][0]) == ["from", "to"]
    assert line["space_group"] == 225 and line["declared_n_recipe"] == 1
    assert [s["header"] for s in result["sections"]] == [
        "====IonList====",
        "=====SH_Header_forTAV",
        RECIPE_HEADER,
    ]
    assert list(result["sections"][0]) == ["header", "lines"]
    assert result["sh_header_for_tav"] == ["#PBS -l nodes=1"]
    assert result["sh_header_for_vasp"] == []
    assert result["unknown_lines"] == ["strange line"]


def test_guider_path_as_bytes_and_positional_only(tmp_path):
    path = write(tmp_path, "guider.txt", GUIDER_TEXT)
    assert _tavpy.parse_guider_text_file(path.encode())["n_target_sites"] == 16
    with pytest.raises(TypeError):
        _tavpy.parse_guider_text_file(path=path)


GUIDER_BASE = f"Target Li 1\nNTargetSites 4\n{RECIPE_HEADER}\nP p 1 x (Li -> Co)\nSTOP\n"


@pytest.mark.parametrize(
    "content, exception, message, with_path",
    [
        ("", RuntimeError, "Missing Target block in guider text file: ", True),
        ("Target Li 1\nNTargetSites 0\n", RuntimeError, "Missing NTargetSites in guider text file: ", True),
        (
            "Target Li 1\r\nNTargetSites 4\r\n",
            RuntimeError,
            "Missing InputFilename/Recipe block in guider text file: ",
            True,
        ),
        ("Target Li 0.5 Co\n" + GUIDER_BASE, RuntimeError, "Malformed Target line", False),
        ("NTargetSites 8 sites\n" + GUIDER_BASE, ValueError, "invalid stoi argument", False),
        ("NTargetSites 4294967296\n" + GUIDER_BASE, IndexError, "stoi argument out of range", False),
        ("Target Li x\n", ValueError, "invalid stold argument", False),
        ("Target Li 1e999\n", IndexError, "stold argument out of range", False),
        (f"{RECIPE_HEADER}\nP p 1 (Li->Co)\n", RuntimeError, "Malformed guider recipe line", False),
        ("NRandomSeeds\n" + GUIDER_BASE, ValueError, "invalid stoi argument", False),
    ],
)
def test_guider_errors(tmp_path, content, exception, message, with_path):
    path = write(tmp_path, "guider.txt", content)
    expected = message + path if with_path else message
    with pytest.raises(exception) as info:
        _tavpy.parse_guider_text_file(path)
    assert str(info.value) == expected


def test_guider_missing_file(tmp_path):
    path = str(tmp_path / "absent.txt")
    with pytest.raises(RuntimeError) as info:
        _tavpy.parse_guider_text_file(path)
    assert str(info.value) == "Could not open guider text file: " + path
    # A NUL byte would otherwise cut the path short and open another file.
    existing = write(tmp_path, "guider.txt", GUIDER_TEXT)
    with pytest.raises(RuntimeError, match="^Could not open guider text file: "):
        _tavpy.parse_guider_text_file(existing + "\0.bak")


def test_guider_text_that_is_not_utf8(tmp_path):
    path = write(tmp_path, "guider.txt", b"caf\xe9 au lait\n" + GUIDER_BASE.encode())
    with pytest.raises(UnicodeDecodeError):
        _tavpy.parse_guider_text_file(path)
    # The failure leaves nothing behind.
    assert _tavpy.parse_guider_text_file(write(tmp_path, "ok.txt", GUIDER_BASE))["unknown_lines"] == []


# ------------------------------------------------------------------ spec text

SPEC_KEYS = [
    "present",
    "n_add_kind",
    "add_meshes",
    "min_distance_between_added_sites",
    "n_monte_carlo",
    "monte_carlo_monitor_index",
    "added_kinds",
]


def test_spec_without_count_line(tmp_path):
    result = _tavpy.parse_add_sites_monte_carlo_spec(write(tmp_path, "spec.txt", "AddMeshes 1 1 1\n"))
    assert list(result) == SPEC_KEYS
    assert result == {
        "present": False,
        "n_add_kind": 0,
        "add_meshes": [0.0, 0.0, 0.0],
        "min_distance_between_added_sites": 0.0,
        "n_monte_carlo": 0,
        "monte_carlo_monitor_index": 0,
        "added_kinds": [],
    }


def test_spec_dict_form(tmp_path):
    text = (
        "# added lithium\r\n"
        "NAddKind 1\r\n"
        "AddMeshes 0.5 0.5 1\r\n"
        "MinDistanceBetweenAddedSites 1.5\r\n"
        "NMonteCarlo 10\r\n"
        "MonteCarloMonitorIndex 5\r\n"
        "Li 2 1.0 O -0.5 1.5 2.5\r\n"
    )
    result = _tavpy.parse_add_sites_monte_carlo_spec(write(tmp_path, "spec.txt", text))
    assert list(result) == SPEC_KEYS
    assert result["present"] is True
    assert result["add_meshes"] == [0.5, 0.5, 1.0]
    assert result["n_monte_carlo"] == 10
    (kind,) = result["added_kinds"]
    assert list(kind) == ["kind", "n_added", "oxidation", "neighbor_kinds"]
    assert kind["neighbor_kinds"] == [{"kind": "O", "doxidation": -0.5, "dist_min": 1.5, "dist_max": 2.5}]
    assert list(kind["neighbor_kinds"][0]) == ["kind", "doxidation", "dist_min", "dist_max"]


SCALARS = "AddMeshes 1 1 1\nMinDistanceBetweenAddedSites 0\nNMonteCarlo 1\nMonteCarloMonitorIndex 0\n"


@pytest.mark.parametrize(
    "content, exception, message",
    [
        ("NAddKind\n", RuntimeError, "Malformed NAddKind line in "),
        ("NAddKind 1\n", RuntimeError, "Missing add-sites Monte Carlo scalar fields in "),
        ("NAddKind 2\n" + SCALARS + "Li 1 1\n", RuntimeError, "ADDEDKIND count does not match NAddKind in "),
        ("NAddKind 1\n" + SCALARS + "Li 1 1 O 0\n", RuntimeError, "Malformed NEIGHBORKIND payload in "),
        ("NAddKind 1\nAddMeshes 1 1\n", RuntimeError, "Malformed AddMeshes line in "),
        ("NAddKind 1\n" + SCALARS + "Li many 1\n", ValueError, "invalid stoi argument"),
        ("NAddKind 1\n" + SCALARS + "Li 1 -1e500\n", IndexError, "stold argument out of range"),
        ("NAddKind 1\nNMonteCarlo 99999999999\n", IndexError, "stoi argument out of range"),
    ],
)
def test_spec_errors(tmp_path, content, exception, message):
    path = write(tmp_path, "spec.txt", content)
    with pytest.raises(exception) as info:
        _tavpy.parse_add_sites_monte_carlo_spec(path)
    expected = message + path if exception is RuntimeError else message
    assert str(info.value) == expected


def test_spec_missing_file(tmp_path):
    path = str(tmp_path / "absent_spec.txt")
    with pytest.raises(RuntimeError) as info:
        _tavpy.parse_add_sites_monte_carlo_spec(path)
    assert str(info.value) == "Could not open solver text file: " + path


# ------------------------------------------------------------------ POSCAR text


def ready_model(**changes):
    model = {
        "lattice": {"a": [4.2, 0.0, 0.0], "b": [0.0, 4.2, 0.0], "c": [0.0, 0.0, 8.5]},
        "atoms": [
            {"kind": "Li", "oxidation": 1.0, "x": 0.0, "y": 0.0, "z": 0.0},
            {"kind": "O", "oxidation": -2.0, "x": 0.5, "y": 0.5, "z": 1.0 / 3.0},
        ],
        "poscar_species_counts": [{"kind": "Li", "count": 1}, {"kind": "O", "count": 1}],
        "supercell_expansion": [2, 2, 2],
        "rg_find_factor": 1,
        "output_prefix": "LiO test",
        "recipes": [],
    }
    model.update(changes)
    return model


def test_poscar_text_layout():
    assert _tavpy.write_poscar_text(ready_model()) == (
        "LiO test\n"
        "1.0\n"
        " 4.2000000000 0.0000000000 0.0000000000\n"
        " 0.0000000000 4.2000000000 0.0000000000\n"
        " 0.0000000000 0.0000000000 8.5000000000\n"
        " Li O\n"
        " 1 1\n"
        "Direct\n"
        " 0.0000000000 0.0000000000 0.0000000000\n"
        " 0.5000000000 0.5000000000 0.3333333333"
    )


def test_poscar_text_without_atoms_by_keyword():
    text = _tavpy.write_poscar_text(ready=ready_model(atoms=[], poscar_species_counts=[]))
    assert text.endswith("\n \n \nDirect\n")


@pytest.mark.parametrize(
    "missing, exception, message",
    [
        ("lattice", KeyError, "'lattice'"),
        ("supercell_expansion", KeyError, "'supercell_expansion'"),
        ("rg_find_factor", RuntimeError, "Missing required key: rg_find_factor"),
        ("output_prefix", RuntimeError, "Missing required key: output_prefix"),
        ("atoms", KeyError, "'atoms'"),
    ],
)
def test_poscar_model_errors(missing, exception, message):
    model = ready_model()
    del model[missing]
    with pytest.raises(exception) as info:
        _tavpy.write_poscar_text(model)
    assert str(info.value) == message


def test_poscar_text_that_is_not_utf8():
    with pytest.raises(UnicodeDecodeError):
        _tavpy.write_poscar_text(ready_model(output_prefix=b"\xff\xfe"))
    with pytest.raises(TypeError):
        _tavpy.write_poscar_text([])


# ------------------------------------------------------- paths of no regular file

# Each reader with its open-failure text; the POSCAR reader is reached through
# a guider file next to the path under test, named POSCAR_MgO.
READERS = {
    "guider": (lambda p: _tavpy.parse_guider_text_file(p), "Could not open guider text file: "),
    "guide input": (lambda p: _tavpy.parse_guider_text_to_guide_input(p), "Could not open guider text file: "),
    "run input": (lambda p: _tavpy.parse_guider_text_to_run_input(p), "Could not open guider text file: "),
    "spec": (lambda p: _tavpy.parse_add_sites_monte_carlo_spec(p), "Could not open solver text file: "),
    "wyc": (lambda p: _tavpy.parse_wyc_file(p), "Could not open wyc file: "),
    "symmetry": (lambda p: _tavpy.parse_wyc_file_to_symmetry_model(p, 1), "Could not open wyc file: "),
}

UNREADABLE_CHILD = """
import json, os, pathlib, sys
sys.path.insert(0, sys.argv[1])
from test_text_readers import READERS
work = pathlib.Path(sys.argv[2])
readable = work / "readable.txt"
readable.write_text("NTargetSites 4\\n")
os.mkfifo(work / "fifo")
paths = {"fifo": str(work / "fifo"), "device": "/dev/zero", "directory": str(work),
         "nul": str(readable) + "\\0.bak"}
outcomes = {}
for reader, (call, _) in READERS.items():
    for name, path in paths.items():
        try:
            call(path)
            outcomes[f"{reader} {name}"] = "no error"
        except Exception as error:
            outcomes[f"{reader} {name}"] = [type(error).__name__, str(error)]
# The POSCAR file that a guider file names, as a FIFO and as a device.
for name, target in (("fifo", "fifo"), ("device", "/dev/zero")):
    job = work / ("job_" + name)
    job.mkdir()
    (job / "guider.txt").write_text(pathlib.Path(sys.argv[3]).read_text())
    os.symlink(work / target if name == "fifo" else target, job / "POSCAR_MgO")
    try:
        READERS["guide input"][0](str(job / "guider.txt"))
        outcomes["poscar " + name] = "no error"
    except Exception as error:
        outcomes["poscar " + name] = [type(error).__name__, str(error)]
print(json.dumps(outcomes))
"""


def test_paths_of_no_regular_file_fail_to_open_at_once(tmp_path):
    import json
    import pathlib
    import subprocess
    import sys

    here = pathlib.Path(__file__).resolve().parent
    guider = here.parents[1] / "examples" / "guider_MgO_Al.txt"
    # A reader that blocked on the FIFO or read /dev/zero would not finish.
    child = subprocess.run([sys.executable, "-c", UNREADABLE_CHILD, str(here), str(tmp_path), str(guider)],
                           capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr
    outcomes = json.loads(child.stdout)
    shown = {"fifo": str(tmp_path / "fifo"), "device": "/dev/zero", "directory": str(tmp_path),
             "nul": str(tmp_path / "readable.txt") + "\\0.bak"}
    for reader, (_, prefix) in READERS.items():
        for name, path in shown.items():
            assert outcomes[f"{reader} {name}"] == ["RuntimeError", prefix + path], (reader, name)
    for name in ("fifo", "device"):
        assert outcomes["poscar " + name] == [
            "RuntimeError", "Could not open POSCAR file: " + str(tmp_path / ("job_" + name) / "POSCAR_MgO")]


# ------------------------------------------------------------ byte-order mark

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
BYTE_ORDER_MARK = b"\xef\xbb\xbf"

SPEC_TEXT = (
    "NAddKind 1\nAddMeshes 0.5 0.5 1\nMinDistanceBetweenAddedSites 1\n"
    "NMonteCarlo 2\nMonteCarloMonitorIndex 1\nLi 1 1.0 O -0.5 1.9 2.9\n"
)
WYC_TEXT = "Fm-3m 2\nx,y,z 1 0 0 0 0 1 0 0 0 0 1 0\n-x,-y,-z -1 0 0 0 0 -1 0 0 0 0 -1 0\n"


def guide_input_in(folder):
    return _tavpy.parse_guider_text_to_guide_input(str(folder / "guider.txt"))


def guider_in(folder):
    return _tavpy.parse_guider_text_file(str(folder / "guider.txt"))


def spec_in(folder):
    return _tavpy.parse_add_sites_monte_carlo_spec(str(folder / "spec.txt"))


def wyc_in(folder):
    return _tavpy.parse_wyc_file(str(folder / "ops.wyc"))


def symmetry_in(folder):
    return _tavpy.parse_wyc_file_to_symmetry_model(str(folder / "ops.wyc"), 225)


def poscar_lattice_and_sites(guide_input):
    structure = guide_input["structure"]
    return structure["lattice"]["a"] == [4.212, 0.0, 0.0] and len(structure["sites"]) == 8


# Each case: the file that gets the mark, its text, the call on the folder that
# holds it (beside the example guider and POSCAR files), and what the call must
# find in it; the marked file must read exactly as the plain one. The guide
# input takes its title from the guider file: the C++ reader tests check the
# POSCAR title itself.
BYTE_ORDER_MARK_CASES = {
    "guider": ("guider.txt", GUIDER_TEXT, guider_in, lambda r: list(r["target_fractions"]) == ["Li", "Co"]),
    "guider with CRLF": ("guider.txt", GUIDER_TEXT.replace("\n", "\r\n"), guider_in,
                         lambda r: r["unknown_lines"] == ["strange line"]),
    "guider of a guide input": ("guider.txt", (EXAMPLES / "guider_MgO_Al.txt").read_text(), guide_input_in,
                                lambda r: r["composition"]["n_target_sites"] == 64),
    "POSCAR": ("POSCAR_MgO", (EXAMPLES / "POSCAR_MgO").read_text(), guide_input_in, poscar_lattice_and_sites),
    "spec": ("spec.txt", SPEC_TEXT, spec_in, lambda r: r["present"] and r["added_kinds"][0]["kind"] == "Li"),
    "wyc": ("ops.wyc", WYC_TEXT, wyc_in, lambda r: r["header_key"] == "Fm-3m" and len(r["entries"]) == 2),
    "symmetry": ("ops.wyc", WYC_TEXT, symmetry_in, lambda r: len(r["wyc_operations"]) == 2),
}


@pytest.mark.parametrize("case", list(BYTE_ORDER_MARK_CASES))
def test_a_byte_order_mark_reads_as_the_text_without_it(tmp_path, case):
    name, text, call, found = BYTE_ORDER_MARK_CASES[case]
    results = []
    for folder, mark in (("plain", b""), ("marked", BYTE_ORDER_MARK)):
        directory = tmp_path / folder
        directory.mkdir()
        (directory / "guider.txt").write_bytes((EXAMPLES / "guider_MgO_Al.txt").read_bytes())
        (directory / "POSCAR_MgO").write_bytes((EXAMPLES / "POSCAR_MgO").read_bytes())
        (directory / name).write_bytes(mark + text.encode())
        results.append(call(directory))
    plain, marked = results
    assert found(plain)
    assert marked == plain


def test_a_spec_with_a_byte_order_mark_adds_its_sites(tmp_path):
    host = {
        "title": "host",
        "lattice": {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.0, 0.0], "c": [0.0, 0.0, 4.0]},
        "sites": [{"kind": "O", "x": 0.5, "y": 0.5, "z": 0.5, "oxidation": -2.0}],
        "fractional_coordinates": True,
    }
    write(tmp_path, "spec.txt", BYTE_ORDER_MARK + SPEC_TEXT.encode())
    spec = spec_in(tmp_path)
    result = _tavpy.run_add_sites_monte_carlo(host, spec, {"random_seed": 3})
    assert result["success"] is True
    assert [site["kind"] for site in result["best_structure"]["sites"]] == ["O", "Li"]
    assert result["best_energy"] != 0.0


def test_only_one_byte_order_mark_is_skipped(tmp_path):
    path = write(tmp_path, "ops.wyc", BYTE_ORDER_MARK * 2 + WYC_TEXT.encode())
    assert _tavpy.parse_wyc_file(path)["header_key"] == "\ufeffFm-3m"


# ------------------------------------------------------------ POSCAR scale line

def poscar_text(scale_line, rows, mode="Cartesian"):
    rows_text = "".join(" ".join(str(v) for v in row) + "\n" for row in rows)
    return (f"scaled cube\n{scale_line}\n{rows_text}Mg O\n1 1\n{mode}\n"
            "0 0 0\n1 2 3\n")


def structure_of(tmp_path, folder, text):
    directory = tmp_path / folder
    directory.mkdir()
    (directory / "guider.txt").write_bytes((EXAMPLES / "guider_MgO_Al.txt").read_bytes())
    (directory / "POSCAR_MgO").write_text(text)
    return guide_input_in(directory)["structure"]


CUBE4 = [[4, 0, 0], [0, 4, 0], [0, 0, 4]]
UNIT = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]


# (scale line and rows, the plain scale-1 file they must read as)
@pytest.mark.parametrize(
    "scale_line, rows, same_as_rows, same_as_site",
    [
        ("-64", CUBE4, CUBE4, "1 2 3"),
        ("-64 cell volume", UNIT, CUBE4, "4 8 12"),
        ("-512", CUBE4, [[8, 0, 0], [0, 8, 0], [0, 0, 8]], "2 4 6"),
        ("1.0 1.0 2.0", CUBE4, [[4, 0, 0], [0, 4, 0], [0, 0, 8]], "1 2 6"),
        ("2 0.5 4", [[1, 1, 1], [0, 2, 2], [1, 0, 1]], [[2, 0.5, 4], [0, 1, 8], [2, 0, 4]], "2 1 12"),
        ("2.0 comment text", CUBE4, [[8, 0, 0], [0, 8, 0], [0, 0, 8]], "2 4 6"),
    ],
)
def test_poscar_scale_line_reads_as_the_format_defines(tmp_path, scale_line, rows, same_as_rows,
                                                       same_as_site):
    scaled = structure_of(tmp_path, "scaled", poscar_text(scale_line, rows))
    plain_text = poscar_text("1.0", same_as_rows).replace("\n1 2 3\n", f"\n{same_as_site}\n")
    plain = structure_of(tmp_path, "plain", plain_text)
    assert scaled == plain
    # Direct coordinates are the same with any scale line.
    direct = structure_of(tmp_path, "direct", poscar_text(scale_line, rows, "Direct"))
    assert [s["z"] for s in direct["sites"]] == [0.0, 3.0]


@pytest.mark.parametrize(
    "scale_line, rows, message",
    [
        ("0", CUBE4, "POSCAR scale is zero: "),
        ("1 0 2", CUBE4, "POSCAR scale factors 1 0 2 are not all positive: "),
        ("1 1 -2", CUBE4, "POSCAR scale factors 1 1 -2 are not all positive: "),
        ("-64", [[1, 0, 0], [0, 1, 0], [2, 0, 0]],
         "POSCAR negative scale -64 cannot scale a lattice of volume 0: "),
        ("inf", CUBE4, "POSCAR scale factor inf is not finite: "),
        ("nan scale", CUBE4, "POSCAR scale factor nan is not finite: "),
        ("1 inf 1", CUBE4, "POSCAR scale factors 1 inf 1 are not all finite: "),
        ("1 1 -inf", CUBE4, "POSCAR scale factors 1 1 -inf are not all positive: "),
        ("-inf", CUBE4, "POSCAR negative scale -inf cannot scale a lattice of volume 64: "),
    ],
)
def test_poscar_scale_lines_that_mean_nothing_are_refused(tmp_path, scale_line, rows, message):
    directory = tmp_path / "job"
    directory.mkdir()
    (directory / "guider.txt").write_bytes((EXAMPLES / "guider_MgO_Al.txt").read_bytes())
    (directory / "POSCAR_MgO").write_text(poscar_text(scale_line, rows))
    with pytest.raises(RuntimeError) as info:
        guide_input_in(directory)
    assert str(info.value) == message + str(directory / "POSCAR_MgO")
