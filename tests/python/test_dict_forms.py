"""Ready-model and recipe dict forms, seen through analyze_search_space."""

import collections

import pytest

import _tavpy
from search_fixtures import deep, oxide_ready, oxide_recipe

CAST = "Unable to cast Python instance of type "


def drop(path):
    def change(ready):
        *where, key = path
        target = ready
        for step in where:
            target = target[step]
        del target[key]

    return change


def put(path, value):
    def change(ready):
        *where, key = path
        target = ready
        for step in where:
            target = target[step]
        target[key] = value

    return change


def entry_from(kind):
    return lambda result: result["entries"][0]["from"] == kind


def first_labels(labels):
    return lambda result: result["entries"][0]["first_candidate_labels"] == labels


SAME = object()  # the result equals that of the unchanged fixture

CASES = [
    # Required keys: RuntimeError naming the key.
    ("no rg_find_factor", drop(["rg_find_factor"]), RuntimeError, "Missing required key: rg_find_factor"),
    ("no output_prefix", drop(["output_prefix"]), RuntimeError, "Missing required key: output_prefix"),
    ("atom without x", drop(["atoms", 1, "x"]), RuntimeError, "Missing required key: x"),
    ("atom without oxidation", drop(["atoms", 0, "oxidation"]), RuntimeError, "Missing required key: oxidation"),
    ("species count without count", drop(["poscar_species_counts", 0, "count"]), RuntimeError,
     "Missing required key: count"),
    ("recipe without from", drop(["recipes", 0, "from"]), RuntimeError, "Missing required key: from"),
    ("recipe without trial", drop(["recipes", 0, "random_pickup_trial"]), RuntimeError,
     "Missing required key: random_pickup_trial"),
    ("modification without count", drop(["recipes", 0, "modifications", 1, "count"]), RuntimeError,
     "Missing required key: count"),
    # Item, record and list forms: KeyError carrying the key.
    ("no lattice", drop(["lattice"]), KeyError, "lattice"),
    ("lattice without c", drop(["lattice", "c"]), KeyError, "c"),
    ("no atoms", drop(["atoms"]), KeyError, "atoms"),
    ("no recipes", drop(["recipes"]), KeyError, "recipes"),
    ("no modifications", drop(["recipes", 0, "modifications"]), KeyError, "modifications"),
    ("no supercell_expansion", drop(["supercell_expansion"]), KeyError, "supercell_expansion"),
    ("modification without to or kind", drop(["recipes", 0, "modifications", 0, "to"]), KeyError, "kind"),
    # Sequences.
    ("lattice row a number", put(["lattice", "a"], 5), TypeError,
     "Object of type 'int' is not an instance of 'sequence'"),
    ("lattice row of two", put(["lattice", "b"], [1, 0]), RuntimeError, "Expected length-3 sequence"),
    ("lattice row of text", put(["lattice", "b"], "abc"), RuntimeError, CAST),
    ("expansion of two", put(["supercell_expansion"], [2, 2]), IndexError, ""),
    ("expansion a number", put(["supercell_expansion"], 5), TypeError,
     "Object of type 'int' is not an instance of 'sequence'"),
    ("expansion of floats", put(["supercell_expansion"], [2.0, 1, 1]), RuntimeError, CAST),
    # Values of the wrong type: the cast error.
    ("count a float", put(["poscar_species_counts", 0, "count"], 2.0), RuntimeError, CAST),
    ("rg_find_factor text", put(["rg_find_factor"], "1"), RuntimeError, CAST),
    ("chop_level None", put(["chop_level"], None), RuntimeError, CAST),
    ("x text", put(["atoms", 0, "x"], "1.5"), RuntimeError, CAST),
    ("random_pickup beyond 32 bits", put(["recipes", 0, "random_pickup"], 2**31), RuntimeError, CAST),
    ("output_prefix None", put(["output_prefix"], None), RuntimeError, CAST),
    # Errors of dict() and list() propagate.
    ("lattice as rows", put(["lattice"], [[1, 0, 0], [0, 1, 0], [0, 0, 1]]), ValueError, ""),
    ("atoms a number", put(["atoms"], 5), TypeError, ""),
    ("recipe a number", put(["recipes"], [5]), TypeError, ""),
    # A text that does not decode comes back as the interpreter's own error.
    ("source kind not UTF-8", put(["recipes", 0, "from"], b"\xff"), UnicodeDecodeError, ""),
    # Accepted alternatives.
    ("from_kind wins over from", put(["recipes", 0, "from_kind"], "Ti"), None, entry_from("Ti")),
    ("kind in place of to", lambda r: r["recipes"][0]["modifications"][0].update(
        {"kind": r["recipes"][0]["modifications"][0].pop("to")}), None, SAME),
    ("to wins over kind", put(["recipes", 0, "modifications", 0, "kind"], "Cl"), None, SAME),
    ("lattice as pairs", put(["lattice"], [["a", [2, 0, 0]], ["b", (0, 3, 0)], ["c", [0, 0, 4]]]), None, SAME),
    ("lattice as a mapping subclass", lambda r: r.update(lattice=collections.OrderedDict(r["lattice"])), None, SAME),
    ("sequences as tuples", lambda r: r.update(atoms=tuple(r["atoms"]), recipes=tuple(r["recipes"]),
                                               supercell_expansion=(2, 1, 1)), None, SAME),
    ("expansion longer than three", put(["supercell_expansion"], [2, 1, 1, 5]), None, SAME),
    ("expansion zero", put(["supercell_expansion"], [0, 1, 1]), None, SAME),
    ("no chop_level or species counts", lambda r: (r.pop("chop_level"), r.pop("poscar_species_counts")), None, SAME),
    ("ints and bools for numbers", lambda r: r["atoms"][0].update(x=0, oxidation=-2), None, SAME),
    ("kinds as bytes", put(["recipes", 0, "from"], b"O"), None, SAME),
    ("modifications from pairs", lambda r: r["recipes"][0].update(
        modifications=[list(m.items()) for m in r["recipes"][0]["modifications"]]), None, SAME),
    ("no recipe at all", put(["recipes"], []), None, lambda result: result["entries"] == []),
    ("recipe of absent kind", put(["recipes", 0, "from"], "Cl"), None, first_labels(["Cl", "Cl", "F", "N"])),
]


@pytest.mark.parametrize("change, error, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_ready_dict_forms(change, error, expected):
    ready = deep(oxide_ready())
    change(ready)
    if error is None:
        result = _tavpy.analyze_search_space(ready)
        if expected is SAME:
            assert result == _tavpy.analyze_search_space(oxide_ready())
        else:
            assert expected(result)
        return
    with pytest.raises(error) as caught:
        _tavpy.analyze_search_space(ready)
    if error is KeyError:
        assert caught.value.args == (expected,)
    else:
        assert str(caught.value).startswith(expected)


def test_result_forms_read_back_as_input_forms():
    # The kind-count dicts of the analysis are the species-count input form,
    # and its first candidate is candidate 1 of the decoder for the same recipe.
    first = _tavpy.analyze_search_space(oxide_ready())
    ready = oxide_ready()
    ready["poscar_species_counts"] = first["entries"][0]["assigned_counts"]
    again = _tavpy.analyze_search_space(ready)
    assert again == first
    decoded = _tavpy.decode_candidate_assignment(oxide_recipe(), 1)
    assert decoded == {
        "indices": first["entries"][0]["first_candidate_indices"],
        "labels": first["entries"][0]["first_candidate_labels"],
    }
