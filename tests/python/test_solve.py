import json
import math
import threading
import time

import pytest

import _tavpy
from solve_fixtures import (
    brute_force_energies,
    expect_keyboard_interrupt,
    finish,
    huge_secondary_model,
    magnesia,
    saturated_primary_model,
    small_model,
    start_child,
    two_recipe_model,
    wait_inside_call,
)

TOP_KEYS = [
    "summary",
    "energy_table",
    "search_space",
    "window_evaluation",
    "local_enumeration_loop",
    "local_reduction",
    "best",
    "worst",
    "messages",
]
SUMMARY_KEYS = ["global_e_min", "global_e_max", "total_cpu_time", "global_count_total"]
TABLE_KEYS = ["count", "sum_e", "sum_e2", "min_e", "max_e"]
SPACE_KEYS = [
    "entries",
    "primary_recipe_index",
    "total_candidate_count_log10",
    "work_slice",
    "first_enumeration",
    "primary_slice_window",
]
SLICE_KEYS = ["integer_job", "primary_recipe_index", "world_size", "rank", "has_saturated_jobsize", "recipe_ranges"]
WINDOW_KEYS = [
    "recipe_index",
    "start_index",
    "end_index",
    "available_count",
    "decoded_count",
    "requested_offset",
    "next_offset",
    "has_more",
    "candidates",
]
EVALUATION_KEYS = [
    "recipe_index",
    "local_e_min",
    "local_e_max",
    "local_best_candidate_index",
    "local_worst_candidate_index",
    "local_count_total",
    "entries",
]
LOOP_KEYS = [
    "initial_offset",
    "chunk_limit",
    "max_chunks",
    "exhaust_all",
    "processed_chunks",
    "processed_candidates",
    "next_offset",
    "has_more",
]
REDUCTION_KEYS = [
    "rank",
    "world_size",
    "primary_recipe_index",
    "processed_chunks",
    "processed_candidates",
    "initial_offset",
    "next_offset",
    "has_more",
    "exhaust_all",
    "has_samples",
    "local_e_min",
    "local_e_max",
    "local_best_candidate_index",
    "local_worst_candidate_index",
    "local_de_min_swap",
    "local_swap_count",
    "local_best_structure",
    "local_worst_structure",
    "local_best_structure_present",
    "local_worst_structure_present",
    "local_energy_table",
]
STRUCTURE_KEYS = ["title", "lattice", "sites", "fractional_coordinates"]
EVENT_KEYS = [
    "stage",
    "rank",
    "world_size",
    "processed_chunks",
    "processed_candidates",
    "next_offset",
    "available_count",
    "has_more",
    "local_e_min",
    "local_e_max",
    "monitoring_index",
    "adaptive_stride",
    "active_stride",
    "secondary_recipe_index",
    "secondary_index",
    "secondary_jobsize",
    "elapsed_sec",
    "best_structure",
    "best_structure_present",
]


def solve(ready, **options):
    return _tavpy.solve({"ready": ready, "options": options})


def test_result_dict_has_every_key_in_order_at_every_level():
    result = solve(two_recipe_model(), local_enumeration_limit=2)
    assert list(result) == TOP_KEYS
    assert list(result["summary"]) == SUMMARY_KEYS
    assert list(result["energy_table"]) == TABLE_KEYS
    space = result["search_space"]
    assert list(space) == SPACE_KEYS
    # The same entries as the analysis gives them, key order included.
    analysis = _tavpy.analyze_search_space(two_recipe_model())["entries"]
    assert [list(e) for e in space["entries"]] == [list(e) for e in analysis]
    assert space["entries"] == analysis
    assert list(space["entries"][0])[0] == "from"
    assert list(space["entries"][0]["assigned_counts"][0]) == ["kind", "count"]
    assert list(space["work_slice"]) == SLICE_KEYS
    assert [list(r) for r in space["work_slice"]["recipe_ranges"]] == [["recipe_index", "start", "end"]] * 2
    assert list(space["first_enumeration"]) == ["recipe_index", "candidate_index", "candidate_indices", "candidate_labels"]
    window = space["primary_slice_window"]
    assert list(window) == WINDOW_KEYS
    assert [list(c) for c in window["candidates"]] == [["candidate_index", "candidate_indices", "candidate_labels"]] * 2
    evaluation = result["window_evaluation"]
    assert list(evaluation) == EVALUATION_KEYS
    assert len(evaluation["entries"]) == 24
    entry = evaluation["entries"][0]
    assert list(entry) == ["candidate_index", "energy", "candidate_indices", "candidate_labels", "snapshot"]
    assert list(entry["snapshot"]) == ["structure", "energy", "label"]
    assert list(entry["snapshot"]["structure"]) == STRUCTURE_KEYS
    assert entry["snapshot"]["label"] == "mgo::candidate_1"
    assert list(result["local_enumeration_loop"]) == LOOP_KEYS
    reduction = result["local_reduction"]
    assert list(reduction) == REDUCTION_KEYS
    assert list(reduction["local_energy_table"]) == TABLE_KEYS
    for key in ("best", "worst"):
        assert list(result[key]) == ["structure", "energy", "label"]
    assert all(isinstance(m, str) for m in result["messages"])


def test_structures_are_dicts_whether_present_or_not():
    ready = small_model()
    result = solve(ready, local_enumeration_offset=10**6, swap=False)
    reduction = result["local_reduction"]
    assert reduction["local_best_structure_present"] is False
    assert reduction["local_worst_structure_present"] is False
    for key in ("local_best_structure", "local_worst_structure"):
        assert reduction[key] == {
            "title": "",
            "lattice": {"a": [0.0, 0.0, 0.0], "b": [0.0, 0.0, 0.0], "c": [0.0, 0.0, 0.0]},
            "sites": [],
            "fractional_coordinates": True,
        }


def test_unsigned_values_beyond_2_63_come_out_positive():
    offset = 2**63 + 5
    result = solve(small_model(), local_enumeration_offset=offset, swap=False)
    assert result["local_enumeration_loop"]["initial_offset"] == offset
    assert result["local_reduction"]["initial_offset"] == offset
    assert f"[SOLVE] primary_slice_offset={offset}" not in result["messages"]  # no window lines
    assert result["search_space"]["primary_slice_window"]["requested_offset"] == 420


def test_default_options_score_one_chunk_then_swap_at_most_twice():
    result = solve(small_model())
    loop = result["local_enumeration_loop"]
    assert (loop["processed_chunks"], loop["processed_candidates"], loop["next_offset"]) == (1, 32, 32)
    assert [e["candidate_index"] for e in result["window_evaluation"]["entries"]] == list(range(1, 33))
    assert 0 <= result["local_reduction"]["local_swap_count"] <= 2
    assert "[SOLVE] swap_loop_enabled=true mode=1 max_swap=2" in result["messages"]


@pytest.mark.parametrize(
    "ready, exact",
    [
        (small_model(), math.factorial(8) // (math.factorial(4) * 2 * 2)),
        (two_recipe_model(), 12 * 12),
    ],
    ids=["one_recipe", "two_recipes"],
)
@pytest.mark.parametrize("save_memory", [False, True])
def test_exhausting_the_range_scores_every_candidate_once(ready, exact, save_memory):
    result = solve(
        ready, enumeration_exhaust_all=True, enumeration_save_memory=save_memory, local_enumeration_limit=5, swap=False
    )
    energies = brute_force_energies(ready)
    assert len(energies) == exact
    assert result["energy_table"]["count"] == exact
    assert result["summary"]["global_count_total"] == exact
    assert result["summary"]["global_e_min"] == pytest.approx(min(energies), rel=1e-10)
    assert result["summary"]["global_e_max"] == pytest.approx(max(energies), rel=1e-10)
    assert result["best"]["energy"] == result["summary"]["global_e_min"]
    entries = result["window_evaluation"]["entries"]
    if save_memory:
        assert entries == []
    else:
        primaries = result["search_space"]["entries"][0]["jobsize_u64"]
        counts = {}
        for e in entries:
            counts[e["candidate_index"]] = counts.get(e["candidate_index"], 0) + 1
        assert counts == {i: exact // primaries for i in range(1, primaries + 1)}


def test_model_without_recipes_writes_the_two_opening_lines():
    ready = magnesia()
    result = solve(ready, swap=False)
    assert len(result["messages"]) == 2
    assert result["messages"][0] == "[SOLVE] single-configuration shared-Ewald path reached"
    assert result["messages"][1].startswith("RGFindFactor= 1: total_e= ")
    assert result["messages"][1].endswith(" eV/atom, Nsite= 8) *single_config")
    assert result["best"]["label"] == "mgo::best"
    assert result["worst"]["label"] == "mgo::worst"


# The stride is observed through the first window of one candidate.
@pytest.mark.parametrize(
    "options, stride",
    [
        ({"running_index_delta": 100}, 100),
        ({"running_index_delta": 100, "local_enumeration_stride": 1}, 1),
        ({"running_index_delta": 1}, 1),
        ({"running_index_delta": 7, "local_enumeration_stride": 3}, 3),
        ({}, 1),
    ],
)
def test_stride_takes_its_derived_default(options, stride):
    result = solve(small_model(), local_enumeration_limit=1, swap=False, **options)
    assert result["search_space"]["primary_slice_window"]["next_offset"] == stride


def test_time_budget_reads_no_stride():
    # The key is not read at all below zero; at zero or above it must convert.
    solve(small_model(), running_index_delta=-30, local_enumeration_stride="seven", swap=False)
    with pytest.raises(RuntimeError, match="Unable to cast"):
        solve(small_model(), running_index_delta=30, local_enumeration_stride="seven")


@pytest.mark.parametrize(
    "options, enabled",
    [
        ({}, True),
        ({"swap": False}, False),
        ({"swap": False, "swap_loop_enabled": True}, True),
        ({"swap": None}, False),
        ({"swap": 0, "swap_loop_enabled": 2}, True),
        ({"max_swap": 0}, False),
    ],
)
def test_swap_phase_follows_its_switches(options, enabled):
    result = solve(small_model(), **options)
    assert any(m.startswith("[SOLVE] swap_loop_enabled=true") for m in result["messages"]) is enabled


@pytest.mark.parametrize(
    "request_dict, error, text",
    [
        ({"options": {}}, KeyError, "ready"),
        ({"ready": small_model(), "options": 5}, TypeError, None),
        ({"ready": small_model(), "runtime": [1, 2]}, TypeError, None),
        ({"ready": small_model(), "options": {"swap_loop_starting_sites": 5}}, TypeError, None),
        ({"ready": small_model(), "options": {"max_swap": 2.0}}, RuntimeError, "Unable to cast"),
        ({"ready": small_model(), "options": {"local_enumeration_offset": -1}}, RuntimeError, "Unable to cast"),
        ({"ready": small_model(), "options": {"progress_callback": 5}}, RuntimeError, "^progress_callback must be callable$"),
        ({"ready": small_model(), "runtime": {"world_size": 2**31}}, RuntimeError, "Unable to cast"),
        # 8 atoms x 2^30 x 2^30 x 2 sites is 2^64, which would wrap to none.
        ({"ready": magnesia((2**30, 2**30, 2), small_model()["recipes"])}, RuntimeError,
         "^Supercell site count exceeds 64 bits: 8 atoms x 1073741824 x 1073741824 x 2$"),
    ],
)
def test_bad_input_raises_its_exception(request_dict, error, text):
    with pytest.raises(error, match=text):
        _tavpy.solve(request_dict)


def test_argument_must_be_a_dict():
    with pytest.raises(TypeError):
        _tavpy.solve([("ready", small_model())])


def test_none_callback_installs_none_and_options_may_be_a_mapping_of_pairs():
    result = _tavpy.solve({"ready": small_model(), "options": [("progress_callback", None), ("swap", False)]})
    assert not any("swap" in m for m in result["messages"])


def test_progress_events_carry_19_keys_in_documented_stage_order():
    events = []
    result = solve(
        two_recipe_model(),
        local_enumeration_limit=2,
        enumeration_save_memory=True,
        progress_include_best_structure=True,
        progress_callback=lambda e: events.append(e) or "ignored",
    )
    assert all(list(e) == EVENT_KEYS for e in events)
    stages = [e["stage"] for e in events]
    assert stages[0] == "solve.chunk.started"
    assert set(stages[1:-3]) == {"solve.nested"}
    assert stages[-3:] == ["solve.chunk", "solve.swap.started", "solve.swap.done"]
    first = events[0]
    assert first["local_e_min"] == math.inf and first["local_e_max"] == -math.inf
    assert first["best_structure"]["sites"] == [] and first["best_structure_present"] is False
    chunk = events[-3]
    assert chunk["best_structure_present"] is True
    assert len(chunk["best_structure"]["sites"]) == 8
    assert chunk["processed_candidates"] == 24
    assert chunk["local_e_min"] == result["window_evaluation"]["local_e_min"]
    for e in events[-2:]:
        assert (e["available_count"], e["monitoring_index"], e["adaptive_stride"], e["active_stride"]) == (0, -1, 0, 1)
        assert e["secondary_recipe_index"] == -1


def test_time_budget_sends_the_two_stride_events():
    events = []
    solve(small_model(), running_index_delta=-60, swap=False, progress_callback=events.append)
    assert [e["stage"] for e in events] == [
        "solve.adaptive_stride",
        "solve.adaptive_stride",
        "solve.chunk.started",
        "solve.chunk",
    ]
    assert [e["monitoring_index"] for e in events[:2]] == [9, 19]


def test_raising_callback_ends_the_solve_with_that_exception_object():
    raised = ValueError("from the callback")
    calls = []

    def callback(event):
        calls.append(event["stage"])
        raise raised

    with pytest.raises(ValueError) as caught:
        solve(small_model(), progress_callback=callback)
    assert caught.value is raised
    assert calls == ["solve.chunk.started"]


def test_dynamic_chunking_in_one_process_walks_its_own_range():
    result = solve(small_model(), mpi_dynamic_chunking=True, mpi_adaptive_stride_sync=True, swap=False)
    assert result["messages"][0] == (
        "[SOLVE] mpi_dynamic_chunking=true chunk_min=512 chunk_max=20000 heartbeat=16 (scheduler hook enabled)"
    )
    assert result["local_enumeration_loop"]["processed_candidates"] == 32


def test_other_threads_run_while_a_solve_computes():
    ready = magnesia((2, 2, 2), [{**small_model()["recipes"][0], "random_pickup": 32}])
    steps = [0]
    stop = threading.Event()

    def step():
        # Each step gives the lock back and takes it again: a solve that held
        # the lock would let a step through only where it runs Python, at its
        # two callbacks, however fast or slow the machine.
        while not stop.is_set():
            steps[0] += 1
            time.sleep(0)

    worker = threading.Thread(target=step)
    worker.start()
    try:
        marks = {}

        def callback(event):
            marks[event["stage"]] = steps[0]

        solve(ready, enumeration_exhaust_all=True, enumeration_save_memory=True, local_enumeration_limit=10**6,
              swap=False, progress_callback=callback)
    finally:
        stop.set()
        worker.join()
    # One window of 215760 candidates runs between the two events, in which
    # the other thread takes the lock some thousands of times.
    assert marks["solve.chunk"] - marks["solve.chunk.started"] >= 20


def request_for(ready, **options):
    return {"ready": ready, "options": options}


@pytest.mark.parametrize(
    "request_dict",
    [
        # Default options: one window of 32 primary candidates, each over
        # about 1e11 candidates of the other recipe, with no callback. This
        # and the next keep every entry, some 700 MB a second: a solve that
        # does not stop meets the child's cap on memory within seconds.
        request_for(huge_secondary_model()),
        # The probes of the automatic budget loop of a saturated count.
        request_for(saturated_primary_model(), swap=False),
        # A long exhaust-all walk over one recipe in big chunks.
        request_for(magnesia((7, 2, 1), [{**small_model()["recipes"][0], "random_pickup": 56}]),
                    enumeration_exhaust_all=True, enumeration_save_memory=True, local_enumeration_limit=10**5,
                    swap=False),
    ],
    ids=["huge_secondary", "saturated_probes", "exhaust_all"],
)
def test_interrupt_ends_a_long_solve_with_keyboard_interrupt(request_dict):
    child = start_child(request_dict)
    wait_inside_call(child)
    expect_keyboard_interrupt(child, "solve")


def test_time_budget_is_met_inside_a_huge_window():
    child = start_child(
        request_for(huge_secondary_model(), running_index_delta=-2, enumeration_save_memory=True, swap=False)
    )
    out, err = finish(child, "the solve under a budget of 2 s", timeout_sec=120)
    assert child.returncode == 0, err
    messages = json.loads(out)["messages"]
    assert messages[0] == "[SOLVE] legacy_adaptive_running_index=true target_sec=2.000000"
    assert "[SOLVE] adaptive_time_budget_reached_in_nested=true" in messages
    assert any(m.startswith("[SOLVE] adaptive_time_budget_reached elapsed_sec=") for m in messages)
