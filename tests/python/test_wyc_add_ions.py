import hashlib
import math
import threading

import pytest

import _tavpy

IDENTITY = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]
INVERSION = [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, -1, 0]]
SCREW = [[-1, 0, 0, 0], [0, -1, 0, 0], [0, 0, 1, 0.5]]
SHIFT = [[1, 0, 0, 1.75], [0, 1, 0, -2.25], [0, 0, 1, 3.5]]
LATTICE = {"a": [4.0, 0.0, 0.0], "b": [0.0, 4.5, 0.0], "c": [0.5, 0.0, 6.0]}
EXISTING = [[0.0, 0.0, 0.0], [0.5, 0.5, 0.5]]


@pytest.fixture
def wyc_path(tmp_path):
    def write(text, name="ops.wyc", mode="w"):
        path = tmp_path / name
        if mode == "w":
            path.write_text(text)
        else:
            path.write_bytes(text)
        return str(path)

    return write


TWO_ENTRIES = "P4/mmm 2\n  e1 1 0 0 0\n0 1 0 0\n0 0 1 0\ne2 -1 0 0 0.5 0 -1 0 0 0 0 1 2.5e-1\nignored\n"


def test_parse_wyc_file_dict_form(wyc_path):
    result = _tavpy.parse_wyc_file(wyc_path(TWO_ENTRIES))
    assert list(result) == ["header_key", "declared_n_wyc", "entries"]
    assert result["header_key"] == "P4/mmm"
    assert result["declared_n_wyc"] == 2
    assert [list(e) for e in result["entries"]] == [["label", "matrix"]] * 2
    assert [e["label"] for e in result["entries"]] == ["e1", "e2"]
    matrix = result["entries"][0]["matrix"]
    assert matrix == [[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0], [0.0, 0.0, 1.0, 0.0]]
    assert all(type(v) is float for row in matrix for v in row)
    assert result["entries"][1]["matrix"] == [
        [-1.0, 0.0, 0.0, 0.5],
        [0.0, -1.0, 0.0, 0.0],
        [0.0, 0.0, 1.0, 0.25],
    ]


def test_parse_wyc_file_to_symmetry_model_dict_form(wyc_path):
    path = wyc_path(TWO_ENTRIES)
    result = _tavpy.parse_wyc_file_to_symmetry_model(path, 225)
    assert list(result) == ["space_group", "from_spglib", "wyc_operations"]
    assert result["space_group"] == 225
    assert result["from_spglib"] is False
    assert result["wyc_operations"] == [e["matrix"] for e in _tavpy.parse_wyc_file(path)["entries"]]
    by_keyword = _tavpy.parse_wyc_file_to_symmetry_model(path=path.encode(), space_group=-1)
    assert by_keyword["space_group"] == -1


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "Malformed wyc header in: "),
        ("key 9999999999", "Malformed wyc header in: "),
        ("key 2 a 1 0 0 0 0 1 0 0 0 0 1 0", "Missing label for wyc entry 1 in: "),
        ("key 1 a 1 0 0 0 0 1 0 0 0 0 half 0",
         "Missing matrix value for wyc entry 0 (row 2, col 2) in: "),
    ],
)
def test_malformed_wyc_files_raise_runtime_error_naming_the_path(wyc_path, text, message):
    path = wyc_path(text)
    for reader in (_tavpy.parse_wyc_file, lambda p: _tavpy.parse_wyc_file_to_symmetry_model(p, 1)):
        with pytest.raises(RuntimeError) as info:
            reader(path)
        assert str(info.value) == message + path


def test_unopenable_wyc_paths(tmp_path):
    missing = str(tmp_path / "missing.wyc")
    with pytest.raises(RuntimeError) as info:
        _tavpy.parse_wyc_file(missing)
    assert str(info.value) == "Could not open wyc file: " + missing
    with pytest.raises(RuntimeError) as info:
        _tavpy.parse_wyc_file(str(tmp_path))
    assert str(info.value) == "Could not open wyc file: " + str(tmp_path)
    (tmp_path / "real.wyc").write_text("k 0")
    # The NUL byte is shown, so that the text never names the existing file.
    with pytest.raises(RuntimeError) as info:
        _tavpy.parse_wyc_file(str(tmp_path / "real.wyc") + "\0.bak")
    assert str(info.value) == "Could not open wyc file: " + str(tmp_path / "real.wyc") + "\\0.bak"


def test_wyc_label_that_is_not_utf8_raises_unicode_decode_error(wyc_path):
    path = wyc_path(b"k 1 \xff\xfe 1 0 0 0 0 1 0 0 0 0 1 0", mode="b")
    with pytest.raises(UnicodeDecodeError):
        _tavpy.parse_wyc_file(path)


@pytest.mark.parametrize(
    "call",
    [
        lambda p: _tavpy.parse_wyc_file_to_symmetry_model(p, 2.0),
        lambda p: _tavpy.parse_wyc_file_to_symmetry_model(p, 2**31),
        lambda p: _tavpy.parse_wyc_file(1),
    ],
)
def test_wyc_argument_types_are_checked(wyc_path, call):
    with pytest.raises(TypeError):
        call(wyc_path("k 0"))


def add_ions(n=6, ops=(IDENTITY, INVERSION, SCREW, SHIFT), **options):
    return _tavpy.compute_add_ions(LATTICE, EXISTING, list(ops), n, options)


def test_compute_add_ions_dict_form_and_placement():
    result = add_ions(n_random_seeds=30, random_seed=4, wyc_identity_length=0.3)
    assert list(result) == ["added_sites", "chosen_random_seeds", "neighbor_distance_max", "log"]
    sites = result["added_sites"]
    assert len(sites) == 6
    # Four images of the first seed, two of the second: the orbit is cut.
    assert len(result["chosen_random_seeds"]) == 2
    for site in sites:
        assert list(site) == ["fractional", "cartesian"]
        f = site["fractional"]
        assert all(0.0 <= v < 1.0 for v in f)
        expected = [sum(f[i] * LATTICE[row][k] for i, row in enumerate("abc")) for k in range(3)]
        assert site["cartesian"] == pytest.approx(expected, abs=1e-12)
    assert sites[0]["fractional"] == result["chosen_random_seeds"][0]
    assert sites[4]["fractional"] == result["chosen_random_seeds"][1]
    assert isinstance(result["neighbor_distance_max"], float)
    assert result["log"][0].startswith("0/30 ")
    assert result["log"][-1].endswith(" %g" % result["neighbor_distance_max"])


def test_same_seed_gives_same_sites_and_defaults_apply():
    first = add_ions(n=3, ops=[IDENTITY])
    assert first == add_ions(n=3, ops=[IDENTITY], random_seed=0, n_random_seeds=2000)
    assert first["log"][0].startswith("0/2000 ")
    assert first != add_ions(n=3, ops=[IDENTITY], random_seed=2)


# The placements of an earlier build, which drew from srand and rand
# themselves: seeds 0 and 1 give one sequence there, the largest seed its own.
@pytest.mark.parametrize("seed, n, n_ops, trials, best, log, digest", [
    (0, 6, 4, 200, "0x1.1074010d528dcp+2", ["0/200 3.33399", "1/200 3.44095", "4/200 3.93968", "17/200 3.97476",
                                            "80/200 4.25708"],
     "e312616944c1a4244cc79f5a9407f0d71ab665fbf60f219af3b8c2882fb86be3"),
    (1, 6, 4, 200, "0x1.1074010d528dcp+2", ["0/200 3.33399", "1/200 3.44095", "4/200 3.93968", "17/200 3.97476",
                                            "80/200 4.25708"],
     "e312616944c1a4244cc79f5a9407f0d71ab665fbf60f219af3b8c2882fb86be3"),
    (7, 3, 1, 500, "0x1.35e5d15fe6c79p+2", ["0/500 2.91591", "1/500 4.07728", "19/500 4.23086", "59/500 4.84215"],
     "55a1573014f71afe828c526b635074c9fc9a8d125390a8a9407c241b066d99f3"),
    (12345, 9, 2, 300, "0x1.f6a9c70495614p+1", ["0/300 3.57205", "12/300 3.66746", "35/300 3.70761",
                                                "39/300 3.86404", "71/300 3.89163", "96/300 3.92706"],
     "b10100aba6fb4f5c8499c79dcad65f1d011b1a884eab9b4179e9697ed01523d4"),
    (4294967295, 6, 4, 200, "0x1.150808461c38cp+2", ["0/200 3.29782", "3/200 3.5433", "6/200 3.80772",
                                                     "46/200 3.90079", "77/200 4.32862"],
     "875f26e1a50a34a61bdabc129ccac8e37dc31b5a1a29a5263e358863f7f6c910"),
])
def test_placements_are_those_of_the_c_library_generator(seed, n, n_ops, trials, best, log, digest):
    result = add_ions(n=n, ops=[IDENTITY, INVERSION, SCREW, SHIFT][:n_ops], n_random_seeds=trials,
                      random_seed=seed, wyc_identity_length=0.3)
    assert result["neighbor_distance_max"].hex() == best
    assert result["log"] == log
    # Every site, seed and score as repr writes them, bit for bit.
    assert hashlib.sha256(repr(result).encode()).hexdigest() == digest


def test_same_seed_from_two_threads():
    expected = add_ions(n_random_seeds=200, random_seed=9)
    results = [None] * 4

    def work(k):
        results[k] = add_ions(n_random_seeds=200, random_seed=9)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(results))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected] * len(results)


def test_nothing_to_add_and_no_trial():
    empty = _tavpy.compute_add_ions(LATTICE, EXISTING, [], 0)
    assert empty == {"added_sites": [], "chosen_random_seeds": [],
                     "neighbor_distance_max": 0.0, "log": []}
    no_trial = add_ions(n_random_seeds=0)
    assert no_trial["added_sites"] == [] and no_trial["log"] == []
    assert no_trial["neighbor_distance_max"] == -1e18


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"existing_fractional": [5]}, TypeError, "Object of type 'int' is not an instance of 'sequence'"),
        ({"existing_fractional": [[0.1, 0.2]]}, RuntimeError,
         "Each existing fractional position must be a length-3 sequence"),
        ({"existing_fractional": [[0.1, "x", 0.2]]}, RuntimeError, "Unable to cast Python instance"),
        ({"wyc_operations": [{"matrix": IDENTITY}]}, TypeError,
         "Object of type 'dict' is not an instance of 'sequence'"),
        ({"wyc_operations": [IDENTITY[:2]]}, RuntimeError, "Each WYC operation must have exactly 3 rows"),
        ({"wyc_operations": [[[1, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]]]}, RuntimeError,
         "Each WYC operation row must have exactly 4 columns"),
        ({"wyc_operations": [[1, IDENTITY[1], IDENTITY[2]]]}, TypeError,
         "Object of type 'int' is not an instance of 'sequence'"),
        ({"wyc_operations": [[[1, 0, 0, None], IDENTITY[1], IDENTITY[2]]]}, RuntimeError,
         "Unable to cast Python instance"),
        ({"wyc_operations": []}, RuntimeError, "compute_add_ions requires at least one WYC operation"),
        ({"options": {"random_seed": -1}}, RuntimeError, "Unable to cast Python instance"),
        ({"options": {"random_seed": 2**32}}, RuntimeError, "Unable to cast Python instance"),
        ({"options": {"n_random_seeds": 2.0}}, RuntimeError, "Unable to cast Python instance"),
        ({"options": {"abc_weights": [1, 1]}}, RuntimeError, "Expected length-3 sequence"),
        ({"options": {"wyc_identity_length": 100.0, "n_random_seeds": 1}}, RuntimeError,
         "too large for the cell"),
        ({"lattice": {"a": [1, 0, 0], "b": [0, 1, 0]}}, KeyError, "'c'"),
        ({"lattice": {"a": [math.nan, 0, 0], "b": [0, 1, 0], "c": [0, 0, 1]}}, RuntimeError,
         "compute_add_ions requires finite lattice vectors"),
        ({"n_to_add": 1.0}, TypeError, "incompatible function arguments"),
        ({"existing_fractional": (0.0, 0.0, 0.0)}, TypeError, "incompatible function arguments"),
    ],
)
def test_compute_add_ions_bad_input(kwargs, error, text):
    call = {"lattice": LATTICE, "existing_fractional": EXISTING, "wyc_operations": [IDENTITY],
            "n_to_add": 2, "options": {}}
    call.update(kwargs)
    with pytest.raises(error) as info:
        _tavpy.compute_add_ions(**call)
    assert text in str(info.value)


def test_compute_add_ions_accepts_tuples_and_ignores_unknown_options():
    result = _tavpy.compute_add_ions(
        LATTICE, [(0.0, 0.0, 0.0)], [tuple(tuple(r) for r in IDENTITY)], 2,
        {"n_random_seeds": 3, "random_seed": 2**32 - 1, "unknown": "x", "abc_weights": (1, 1, 1)})
    assert len(result["added_sites"]) == 2
