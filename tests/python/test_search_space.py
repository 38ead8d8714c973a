import itertools
import math

import pytest

import _tavpy
from search_fixtures import oxide_ready, oxide_recipe

ENTRY_KEYS = [
    "from",
    "random_pickup",
    "random_pickup_trial",
    "unchanged_count",
    "assigned_counts",
    "jobsize_u64",
    "jobsize_ld",
    "jobsize_saturated",
    "first_candidate_indices",
    "first_candidate_labels",
    "candidate_count_log10",
]


@pytest.mark.parametrize(
    "index, indices, labels",
    [
        (1, [0, 0, 1, 2], ["O", "O", "F", "N"]),
        (3, [0, 1, 0, 2], ["O", "F", "O", "N"]),
        (7, [1, 0, 0, 2], ["F", "O", "O", "N"]),
        (12, [2, 1, 0, 0], ["N", "F", "O", "O"]),
        (13, [0, 0, 0, 0], ["O", "O", "O", "O"]),
        (0, [0, 0, 0, 0], ["O", "O", "O", "O"]),
        (2**63, [0, 0, 0, 0], ["O", "O", "O", "O"]),
        (2**64 - 1, [0, 0, 0, 0], ["O", "O", "O", "O"]),
    ],
)
def test_decode_worked_recipe(index, indices, labels):
    result = _tavpy.decode_candidate_assignment(oxide_recipe(), index)
    assert list(result) == ["indices", "labels"]
    assert result == {"indices": indices, "labels": labels}
    if index < 2**53:
        assert _tavpy.decode_candidate_assignment_ld(oxide_recipe(), float(index)) == result


@pytest.mark.parametrize(
    "modifications",
    [
        [{"to": "A", "oxidation": 1.0, "count": 2}, {"to": "B", "oxidation": 1.0, "count": 1}],
        [{"to": "A", "oxidation": 1.0, "count": 1}, {"to": "A", "oxidation": 2.0, "count": 1},
         {"to": "vac", "oxidation": 0.0, "count": 1}, {"to": "Z", "oxidation": 0.0, "count": 0}],
        [],
    ],
)
def test_decoding_walks_distinct_arrangements_in_lexicographic_order(modifications):
    recipe = oxide_recipe(random_pickup=5, modifications=modifications)
    effective = [m for m in modifications if m["count"] > 0 and m["to"] != "vac"]
    multiset = [0] * (5 - sum(m["count"] for m in effective))
    for label, m in enumerate(effective, start=1):
        multiset += [label] * m["count"]
    expected = sorted(set(itertools.permutations(multiset)))
    kinds = ["O"] + [m["to"] for m in effective]
    for index, arrangement in enumerate(expected, start=1):
        result = _tavpy.decode_candidate_assignment(recipe, index)
        assert result["indices"] == list(arrangement)
        assert result["labels"] == [kinds[j] for j in arrangement]
        assert _tavpy.decode_candidate_assignment_ld(recipe, index) == result
    assert _tavpy.decode_candidate_assignment(recipe, len(expected) + 1)["indices"] == [0] * 5


def test_decoder_recipe_forms():
    vacancy = oxide_recipe()
    vacancy["modifications"].append({"to": "vac", "oxidation": 0.0, "count": 1})
    assert _tavpy.decode_candidate_assignment(vacancy, 3) == _tavpy.decode_candidate_assignment(oxide_recipe(), 3)
    as_tuple = oxide_recipe(modifications=tuple(oxide_recipe()["modifications"]))
    assert _tavpy.decode_candidate_assignment(as_tuple, 12)["indices"] == [2, 1, 0, 0]
    as_pairs = oxide_recipe(modifications=[list(m.items()) for m in oxide_recipe()["modifications"]])
    assert _tavpy.decode_candidate_assignment(as_pairs, 12)["indices"] == [2, 1, 0, 0]
    assert _tavpy.decode_candidate_assignment(oxide_recipe(modifications=[]), 1) == {
        "indices": [0, 0, 0, 0],
        "labels": ["O", "O", "O", "O"],
    }


@pytest.mark.parametrize(
    "recipe, error, text",
    [
        ({k: v for k, v in oxide_recipe().items() if k != "from"} | {"from_kind": "O"}, RuntimeError,
         "Missing required key: from"),
        ({k: v for k, v in oxide_recipe().items() if k != "oxidation"}, RuntimeError, "Missing required key: oxidation"),
        ({k: v for k, v in oxide_recipe().items() if k != "random_pickup"}, RuntimeError,
         "Missing required key: random_pickup"),
        ({k: v for k, v in oxide_recipe().items() if k != "random_pickup_trial"}, RuntimeError,
         "Missing required key: random_pickup_trial"),
        ({k: v for k, v in oxide_recipe().items() if k != "modifications"}, KeyError, "modifications"),
        (oxide_recipe(modifications=[{"kind": "F", "oxidation": -1.0, "count": 1}]), RuntimeError,
         "Missing required key: to"),
        (oxide_recipe(modifications=[{"to": "F", "count": 1}]), RuntimeError, "Missing required key: oxidation"),
        (oxide_recipe(modifications=[{"to": "F", "oxidation": -1.0}]), RuntimeError, "Missing required key: count"),
        (oxide_recipe(random_pickup=4.0), RuntimeError, "Unable to cast Python instance of type "),
        (oxide_recipe(random_pickup=2**31), RuntimeError, "Unable to cast Python instance of type "),
        (oxide_recipe(**{"from": 3}), RuntimeError, "Unable to cast Python instance of type "),
        (oxide_recipe(modifications=5), TypeError, ""),
        (oxide_recipe(modifications=[5]), TypeError, ""),
        (oxide_recipe(random_pickup=-1), ValueError, "vector too long"),
    ],
)
def test_decoder_errors(recipe, error, text):
    for decode, index in ((_tavpy.decode_candidate_assignment, 1), (_tavpy.decode_candidate_assignment_ld, 1.0)):
        with pytest.raises(error) as caught:
            decode(recipe, index)
        message = caught.value.args[0] if error is KeyError else str(caught.value)
        assert message.startswith(text)


@pytest.mark.parametrize("index", [-1, 2**64, 3.0, "3", None])
def test_index_outside_unsigned_64_bits_does_not_match(index):
    with pytest.raises(TypeError):
        _tavpy.decode_candidate_assignment(oxide_recipe(), index)


def test_floating_index_accepts_numbers_and_refuses_text():
    assert _tavpy.decode_candidate_assignment_ld(oxide_recipe(), 3)["indices"] == [0, 1, 0, 2]
    assert _tavpy.decode_candidate_assignment_ld(recipe=oxide_recipe(), index=12.0)["indices"] == [2, 1, 0, 0]
    with pytest.raises(TypeError):
        _tavpy.decode_candidate_assignment_ld(oxide_recipe(), "3")


def test_analysis_of_the_oxide_cell():
    result = _tavpy.analyze_search_space(oxide_ready())
    assert list(result) == ["total_candidate_count_log10", "primary_recipe_index", "entries"]
    assert result["primary_recipe_index"] == 0
    (entry,) = result["entries"]
    assert list(entry) == ENTRY_KEYS
    assert entry == {
        "from": "O",
        "random_pickup": 4,
        "random_pickup_trial": 2,
        "unchanged_count": 2,
        "assigned_counts": [{"kind": "F", "count": 1}, {"kind": "N", "count": 1}, {"kind": "O", "count": 2}],
        "jobsize_u64": 12,
        "jobsize_ld": 12.0,
        "jobsize_saturated": False,
        "first_candidate_indices": [0, 0, 1, 2],
        "first_candidate_labels": ["O", "O", "F", "N"],
        "candidate_count_log10": pytest.approx(math.log10(12), abs=1e-12),
    }
    assert all(list(c) == ["kind", "count"] for c in entry["assigned_counts"])
    assert result["total_candidate_count_log10"] == entry["candidate_count_log10"]


def test_analysis_without_recipes():
    assert _tavpy.analyze_search_space(oxide_ready(recipes=[])) == {
        "total_candidate_count_log10": 0.0,
        "primary_recipe_index": -1,
        "entries": [],
    }


@pytest.mark.parametrize(
    "pickup, count, saturated",
    [
        (66, 33, False),  # the largest central binomial below 2^63
        (67, 33, True),   # sets the sign bit
        (100, 50, True),  # wraps to a positive value
    ],
)
def test_sizes_at_the_63_bit_boundary(pickup, count, saturated):
    recipe = oxide_recipe(random_pickup=pickup, modifications=[{"to": "F", "oxidation": -1.0, "count": count}])
    (entry,) = _tavpy.analyze_search_space(oxide_ready(recipes=[recipe]))["entries"]
    exact = math.comb(pickup, count)
    assert entry["jobsize_saturated"] is saturated
    assert entry["jobsize_u64"] == exact % 2**64
    assert entry["jobsize_ld"] == pytest.approx(exact, rel=1e-13)
    assert entry["candidate_count_log10"] == pytest.approx(math.log10(exact), abs=1e-9)
    first = _tavpy.decode_candidate_assignment(recipe, 1)["indices"]
    assert first == entry["first_candidate_indices"] == [0] * (pickup - count) + [1] * count
    # Decoded candidates keep every label's count, also beyond 2^63.
    for index in (2**62 + 7, 2**63 + 12345):
        if index <= exact:
            assert _tavpy.decode_candidate_assignment(recipe, index)["indices"].count(1) == count


def test_primary_is_the_largest_and_the_first_on_ties():
    small = oxide_recipe(random_pickup=3, modifications=[{"to": "F", "oxidation": -1.0, "count": 1}])
    result = _tavpy.analyze_search_space(oxide_ready(recipes=[small, oxide_recipe(), oxide_recipe()]))
    assert result["primary_recipe_index"] == 1
    assert result["total_candidate_count_log10"] == pytest.approx(math.log10(3 * 12 * 12), abs=1e-12)


def test_analysis_of_a_negative_pickup_is_a_value_error():
    with pytest.raises(ValueError, match="^vector too long$"):
        _tavpy.analyze_search_space(oxide_ready(recipes=[oxide_recipe(random_pickup=-3)]))
