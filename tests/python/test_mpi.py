"""Solves that cooperate over mpi4py: real ranks under mpiexec, and the
hooks' bodies against stand-in communicators in this process."""

import re
import struct
import sys
import types

import pytest

import _tavpy
from mpi_fixtures import asymmetric_model, needs_mpi, run_ranks
from solve_fixtures import fluorine_nitrogen, lithium_aluminium, magnesia

CANDIDATES = 420
STRUCTURE_KEYS = ("global_best_structure", "global_worst_structure")


def enumeration(**options):
    return {"swap": False, "enumeration_exhaust_all": True, **options}


def one_rank(ready, **options):
    return _tavpy.solve({"ready": ready, "options": enumeration(**options)})


def reductions(outputs):
    return [o["result"]["local_reduction"] for o in outputs]


def lines(result, prefix):
    return [m for m in result["messages"] if m.startswith(prefix)]


def chunk_ranges(output):
    """[start, end) of each chunk of a rank, from its "solve.chunk" events
    (one recipe, stride 1: the processed count grows by the chunk's size)."""
    ranges, before = [], 0
    for chunk in output["chunks"]:
        size = chunk["processed_candidates"] - before
        ranges.append((chunk["next_offset"] - size, chunk["next_offset"]))
        before = chunk["processed_candidates"]
    return ranges


def assert_same_as_one_rank(merged, reference):
    """The merged reduction of the ranks against a one-rank run of the same
    model (whose candidate energies, all distinct, agree to rounding)."""
    lr = reference["local_reduction"]
    assert merged["total_processed_candidates"] == lr["processed_candidates"] == CANDIDATES
    assert merged["global_energy_table"]["count"] == reference["energy_table"]["count"] == CANDIDATES
    assert merged["global_e_min"] == pytest.approx(lr["local_e_min"], rel=1e-12)
    assert merged["global_e_max"] == pytest.approx(lr["local_e_max"], rel=1e-12)
    assert merged["global_e_min_candidate_index"] == lr["local_best_candidate_index"]
    assert merged["global_e_max_candidate_index"] == lr["local_worst_candidate_index"]
    assert merged["has_samples"] and merged["primary_recipe_consistent"]


@needs_mpi
def test_static_slices_split_the_recipe_and_merge_to_the_one_rank_result(tmp_path):
    ready = asymmetric_model()
    outputs = run_ranks(tmp_path, 2, {"ready": ready, "options": enumeration()})
    # 420 over two ranks: shares of 210, candidates 1-210 and 211-420.
    expected = {0: (1, 210), 1: (211, 420)}
    for o in outputs:
        first, last = expected[o["rank"]]
        assert lines(o["result"], "[SOLVE] primary_slice=") == [f"[SOLVE] primary_slice={first}:{last}"]
        assert o["result"]["window_evaluation"]["entries"] == list(range(first, last + 1))
        assert o["result"]["local_reduction"]["world_size"] == 2

    merged = _tavpy.combine_local_reductions(reductions(outputs))
    assert merged["world_size"] == 2 and merged["contributing_ranks"] == 2
    assert_same_as_one_rank(merged, one_rank(ready))
    for extreme in ("min", "max"):
        index = merged[f"global_e_{extreme}_candidate_index"]
        assert merged[f"which_rank_global_e_{extreme}"] == (0 if index <= 210 else 1)

    scalars = _tavpy.combine_local_reduction_scalars(
        [_tavpy.extract_local_reduction_scalars(r) for r in reductions(outputs)]
    )
    assert scalars == {k: v for k, v in merged.items() if k not in STRUCTURE_KEYS}


def handed_out(ranks, limit, exchanges=None):
    """The chunks of each rank when every exchange serves the ranks in order
    with consecutive ranges of `limit` candidates, the last one cut short."""
    chunks = {rank: [] for rank in range(ranks)}
    start, exchange = 0, 0
    while start < CANDIDATES and (exchanges is None or exchange < exchanges):
        for rank in range(ranks):
            if start < CANDIDATES:
                chunks[rank].append((start, min(start + limit, CANDIDATES)))
                start += limit
        exchange += 1
    return chunks


@needs_mpi
@pytest.mark.parametrize(
    "ranks, limit, max_chunks",
    [
        (2, 32, None),  # the last exchange hands rank 1 only 4
        (2, 50, None),  # the range runs out at rank 0: rank 1 waits one exchange
        (3, 32, None),
        (2, 32, 3),  # without exhaust_all: three chunks each
    ],
)
def test_dynamic_chunks_cover_the_range_once_in_rank_order(tmp_path, ranks, limit, max_chunks):
    ready = asymmetric_model()
    options = enumeration(
        mpi_dynamic_chunking=True, mpi_chunk_min=1, local_enumeration_limit=limit
    )
    if max_chunks is not None:
        options.update(enumeration_exhaust_all=False, local_enumeration_max_chunks=max_chunks)
    outputs = run_ranks(tmp_path, ranks, {"ready": ready, "options": options})

    expected = handed_out(ranks, limit, max_chunks)
    scored = []
    for o in outputs:
        assert chunk_ranges(o) == expected[o["rank"]]
        assert lines(o["result"], "[SOLVE] mpi_dynamic_chunking=") == [
            "[SOLVE] mpi_dynamic_chunking=true chunk_min=1 chunk_max=20000 heartbeat=16 (scheduler hook enabled)"
        ]
        scored += o["result"]["window_evaluation"]["entries"]
    covered = sum((list(range(a + 1, b + 1)) for r in expected.values() for a, b in r), [])
    assert sorted(scored) == sorted(covered)
    assert len(set(scored)) == len(scored)

    merged = _tavpy.combine_local_reductions(reductions(outputs))
    if max_chunks is None:
        assert_same_as_one_rank(merged, one_rank(ready))
    else:
        reference = one_rank(
            ready, enumeration_exhaust_all=False, local_enumeration_max_chunks=ranks * max_chunks
        )
        assert merged["total_processed_candidates"] == reference["local_reduction"]["processed_candidates"]
        assert merged["global_energy_table"]["count"] == len(covered) == ranks * max_chunks * limit
        assert merged["global_e_min"] == pytest.approx(reference["local_reduction"]["local_e_min"], rel=1e-12)


def over_budget_model():
    """10920 primary candidates, each with 10920 of the other recipe: far
    more than a one-second budget scores."""
    return magnesia((2, 2, 1), [lithium_aluminium(16, 2, 2), fluorine_nitrogen(16, 2, 2)])


@needs_mpi
@pytest.mark.parametrize(
    "extra",
    [
        {"mpi_dynamic_chunking": True},
        {"mpi_dynamic_chunking": True, "mpi_adaptive_stride_sync": True},
        {"mpi_adaptive_stride_sync": True},
    ],
    ids=["dynamic", "dynamic-sync", "static-sync"],
)
def test_time_budget_ends_every_rank_without_a_rank_left_waiting(tmp_path, extra):
    options = enumeration(
        running_index_delta=-1,
        mpi_chunk_min=1,
        enumeration_save_memory=True,
        # Stride 1 throughout: the range cannot be walked within the budget.
        adaptive_stride_override_9=1,
        adaptive_stride_override_19=1,
        **extra,
    )
    outputs = run_ranks(tmp_path, 2, {"ready": over_budget_model(), "options": options})
    for o in outputs:
        assert 0 < o["result"]["energy_table"]["count"] < 10920 * 10920
    assert len(lines(outputs[0]["result"], "[SOLVE] adaptive_time_budget_reached elapsed_sec=")) == 1
    if "mpi_dynamic_chunking" in extra:
        # The scheduler's common stop ended both loops.
        assert not any(r["has_more"] for r in reductions(outputs))


@needs_mpi
def test_adaptive_stride_sync_gives_every_rank_rank_0s_stride(tmp_path):
    # 2.4e8 candidates of quick single-recipe probes: the timed strides are
    # far above 1 and differ from rank to rank.
    ready = magnesia((3, 2, 2), [lithium_aluminium(48, 3, 3)])
    options = enumeration(running_index_delta=-2, mpi_adaptive_stride_sync=True, enumeration_save_memory=True)
    outputs = run_ranks(tmp_path, 2, {"ready": ready, "options": options})
    pattern = re.compile(r"\[SOLVE\] adaptive_running_index_sync monitoring=(\d+) local_stride=(\d+) synced_stride=(\d+)")
    synced = {}
    for o in outputs:
        found = [pattern.fullmatch(m) for m in lines(o["result"], "[SOLVE] adaptive_running_index_sync")]
        assert [m.group(1) for m in found] == ["9", "19"]
        synced[o["rank"]] = {m.group(1): (int(m.group(2)), int(m.group(3))) for m in found}
        updates = lines(o["result"], "[SOLVE] adaptive_running_index_update")
        assert [int(re.search(r" stride=(\d+)", u).group(1)) for u in updates] == [
            synced[o["rank"]][m][1] for m in ("9", "19")
        ]
    for monitor in ("9", "19"):
        rank0_local, rank0_synced = synced[0][monitor]
        assert rank0_synced == rank0_local == synced[1][monitor][1]


# A world of one, or no mpi4py at all, leaves both hooks empty: with the
# runtime claiming two ranks, the solve takes rank 0's static slice (an
# installed scheduler would hand out the whole recipe) and writes no sync
# line, exactly as a solve without the MPI options.
MPI_OPTIONS = {"mpi_dynamic_chunking": True, "mpi_adaptive_stride_sync": True}
CLAIMED_RUNTIME = {"use_mpi": True, "world_size": 2, "rank": 0}


def assert_as_without_mpi_options(result, ready, options):
    plain = _tavpy.solve({"ready": ready, "options": options, "runtime": CLAIMED_RUNTIME})
    assert lines(result, "[SOLVE] primary_slice=") == ["[SOLVE] primary_slice=1:210"]
    assert lines(result, "[SOLVE] adaptive_running_index_sync") == []
    entries = result["window_evaluation"]["entries"]
    assert entries == [e["candidate_index"] for e in plain["window_evaluation"]["entries"]]
    # The same energies; a paced world (dynamic chunking in a claimed world
    # of two) folds them in larger chunks, so the sums may differ by rounding.
    table, plain_table = result["energy_table"], plain["energy_table"]
    assert list(table) == list(plain_table)
    for key, value in table.items():
        assert value == (pytest.approx(plain_table[key], rel=1e-14) if key.startswith("sum") else plain_table[key])
    assert result["local_reduction"]["processed_candidates"] == plain["local_reduction"]["processed_candidates"]


@needs_mpi
@pytest.mark.parametrize(
    "launcher, hide_mpi4py",
    [(True, False), (False, False), (False, True)],
    ids=["mpiexec-n-1", "singleton", "without-mpi4py"],
)
def test_world_of_one_leaves_both_hooks_empty(tmp_path, launcher, hide_mpi4py):
    ready = asymmetric_model()
    options = enumeration(running_index_delta=-60)
    request = {"ready": ready, "options": {**options, **MPI_OPTIONS}, "runtime": CLAIMED_RUNTIME}
    (output,) = run_ranks(tmp_path, 1, request, launcher=launcher, hide_mpi4py=hide_mpi4py)
    assert output["world_size"] == 1
    assert_as_without_mpi_options(output["result"], ready, options)


class StandIn:
    """A communicator of a world of `size` in which this process is `rank`;
    the other ranks' part of each exchange is scripted."""

    def __init__(self, size=2, rank=0, others=None, broadcast=None):
        self.size, self.rank = size, rank
        self.others = others or (lambda request: [])
        self.broadcast = broadcast
        self.gathered, self.broadcasts = [], []

    def Get_size(self):
        return self.size

    def Get_rank(self):
        return self.rank

    def allgather(self, obj):
        self.gathered.append(obj)
        everyone = self.others(obj)
        everyone.insert(self.rank, obj)
        return everyone

    def bcast(self, obj, root):
        self.broadcasts.append((obj, root))
        return obj if self.broadcast is None else self.broadcast(obj)


@pytest.fixture
def stand_in_mpi(monkeypatch):
    """Installs a stand-in "mpi4py.MPI" module and returns a function that
    sets its COMM_WORLD (or its whole namespace)."""
    module = types.ModuleType("mpi4py.MPI")
    package = types.ModuleType("mpi4py")
    package.MPI = module
    monkeypatch.setitem(sys.modules, "mpi4py", package)
    monkeypatch.setitem(sys.modules, "mpi4py.MPI", module)

    def install(comm=None, **attributes):
        if comm is not None:
            module.COMM_WORLD = comm
        for name, value in attributes.items():
            setattr(module, name, value)
        return comm

    return install


class Raising:
    def Get_size(self):
        raise OSError("no world")

    def Get_rank(self):
        raise OSError("no world")


class SizeOnly(StandIn):
    def Get_rank(self):
        raise OSError("no rank")


@pytest.mark.parametrize(
    "comm, option",
    [
        (None, "mpi_adaptive_stride_sync"),  # no COMM_WORLD: AttributeError
        (Raising(), "mpi_adaptive_stride_sync"),
        (Raising(), "mpi_dynamic_chunking"),
        (SizeOnly(), "mpi_dynamic_chunking"),
        (StandIn(size=1), "mpi_dynamic_chunking"),
        (StandIn(size=1), "mpi_adaptive_stride_sync"),
    ],
)
def test_python_errors_and_a_world_of_one_leave_the_hook_empty(stand_in_mpi, comm, option):
    stand_in_mpi(comm)
    ready = asymmetric_model()
    options = enumeration(running_index_delta=-60)
    result = _tavpy.solve({"ready": ready, "options": {**options, option: True}, "runtime": CLAIMED_RUNTIME})
    result["window_evaluation"]["entries"] = [e["candidate_index"] for e in result["window_evaluation"]["entries"]]
    assert_as_without_mpi_options(result, ready, options)
    if comm is not None and hasattr(comm, "gathered"):
        assert comm.gathered == [] and comm.broadcasts == []


def test_without_mpi4py_the_hooks_stay_empty(monkeypatch):
    monkeypatch.setitem(sys.modules, "mpi4py", None)
    monkeypatch.setitem(sys.modules, "mpi4py.MPI", None)
    ready = asymmetric_model()
    options = enumeration(running_index_delta=-60)
    result = _tavpy.solve({"ready": ready, "options": {**options, **MPI_OPTIONS}, "runtime": CLAIMED_RUNTIME})
    result["window_evaluation"]["entries"] = [e["candidate_index"] for e in result["window_evaluation"]["entries"]]
    assert_as_without_mpi_options(result, ready, options)


@pytest.mark.parametrize(
    "size, rank, option",
    [("2", 0, "mpi_adaptive_stride_sync"), (2**31, 0, "mpi_dynamic_chunking"), (2, 1.5, "mpi_dynamic_chunking")],
)
def test_a_size_or_rank_that_is_no_32_bit_int_raises(stand_in_mpi, size, rank, option):
    stand_in_mpi(StandIn(size=size, rank=rank))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        _tavpy.solve({"ready": asymmetric_model(), "options": {option: True}})


def test_scheduler_exchange_sends_the_request_and_takes_rank_0s_decisions(stand_in_mpi):
    # Rank 0 of two; rank 1 always wants 32 more.
    comm = stand_in_mpi(
        StandIn(others=lambda request: [dict(request, rank=1, current_offset=7, current_limit=32, local_has_more=True)])
    )
    before = sys.getrefcount(comm)
    options = enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1)
    result = _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": CLAIMED_RUNTIME})
    # The hook's copies are all gone with the solve.
    assert sys.getrefcount(comm) == before

    # 420 = 6 * 64 + 32 + 4: seven exchanges with work, then the common stop.
    assert len(comm.gathered) == 8
    first = comm.gathered[0]
    assert list(first) == [
        "rank", "current_offset", "current_limit", "local_has_more", "available_count", "reference_energy_bits",
        "n_sites", "model_digest", "options_digest",
    ]
    identity = {key: first[key] for key in ("reference_energy_bits", "model_digest", "options_digest")}
    identity["n_sites"] = 16
    # 64-bit digests, carried as Python ints; one identity for the whole solve.
    assert all(type(first[key]) is int and 0 <= first[key] < 2**64 for key in ("model_digest", "options_digest"))
    assert all({key: r[key] for key in identity} == identity for r in comm.gathered)
    assert first == {
        "rank": 0, "current_offset": 0, "current_limit": 32, "local_has_more": True, "available_count": 420, **identity
    }
    # The bits are those of the reference energy that the energy line shows.
    assert energy_of(first["reference_energy_bits"]) == pytest.approx(reference_total(result), abs=1e-10)
    assert [root for _, root in comm.broadcasts] == [0] * 8
    decisions = [d for d, _ in comm.broadcasts]
    assert list(decisions[0][0]) == ["offset", "chunk_limit", "has_more", "refusal"]
    assert decisions[0] == [{"offset": 0, "chunk_limit": 32, "has_more": True, "refusal": ""},
                            {"offset": 32, "chunk_limit": 32, "has_more": True, "refusal": ""}]
    assert decisions[6] == [{"offset": 384, "chunk_limit": 32, "has_more": True, "refusal": ""},
                            {"offset": 416, "chunk_limit": 4, "has_more": True, "refusal": ""}]
    assert decisions[7] == [{"offset": 420, "chunk_limit": 0, "has_more": False, "refusal": ""}] * 2
    expected = [i for e in range(7) for i in range(64 * e + 1, 64 * e + 33)]
    assert [e["candidate_index"] for e in result["window_evaluation"]["entries"]] == expected


def energy_of(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def reference_total(result):
    """The reference energy as the solve's energy line writes it."""
    (energy_line,) = [m for m in result["messages"] if m.startswith("RGFindFactor= ")]
    return float(re.search(r"total_e= (\S+) eV", energy_line).group(1))


def energy_text(bits):
    return f"{energy_of(bits):.10f} eV (bits 0x{bits:016x})"


RANKS_AGREE_SUFFIX = "; every rank must solve the same model"
OPTIONS_AGREE_SUFFIX = RANKS_AGREE_SUFFIX + " with the same options"
OTHER_MODEL = "dynamic chunking: rank 1 solves another model than rank 0 (model digest 0x"
OTHER_OPTIONS = "dynamic chunking: rank 1 solves with other options than rank 0 (options digest 0x"


@pytest.mark.parametrize(
    "differ, expected",
    [
        # One unit in the last place: the same number text, other bits.
        (
            lambda r: {"reference_energy_bits": r["reference_energy_bits"] ^ 1},
            lambda r: "dynamic chunking: rank 1 has the reference energy "
            + energy_text(r["reference_energy_bits"] ^ 1)
            + " where rank 0 has "
            + energy_text(r["reference_energy_bits"])
            + RANKS_AGREE_SUFFIX,
        ),
        (
            lambda r: {"n_sites": 32},
            lambda r: "dynamic chunking: rank 1 has 32 supercell sites where rank 0 has 16" + RANKS_AGREE_SUFFIX,
        ),
        (
            lambda r: {"available_count": 2024},
            lambda r: "dynamic chunking: rank 1 counts another number of primary candidates than rank 0 (420)"
            + RANKS_AGREE_SUFFIX,
        ),
        # The top bit: the digest travels as an unsigned 64-bit int.
        (
            lambda r: {"model_digest": r["model_digest"] ^ 2**63},
            lambda r: f"{OTHER_MODEL}{r['model_digest'] ^ 2**63:016x} where rank 0 has 0x{r['model_digest']:016x})"
            + RANKS_AGREE_SUFFIX,
        ),
        (
            lambda r: {"options_digest": r["options_digest"] ^ 1},
            lambda r: f"{OTHER_OPTIONS}{r['options_digest'] ^ 1:016x} where rank 0 has 0x{r['options_digest']:016x})"
            + OPTIONS_AGREE_SUFFIX,
        ),
        # The counts are compared first.
        (
            lambda r: {"available_count": 2024, "model_digest": r["model_digest"] ^ 1},
            lambda r: "dynamic chunking: rank 1 counts another number of primary candidates than rank 0 (420)"
            + RANKS_AGREE_SUFFIX,
        ),
    ],
    ids=["reference-energy", "site-count", "candidate-count", "model-digest", "options-digest", "count-first"],
)
def test_rank_0_refuses_every_rank_when_one_model_differs(stand_in_mpi, differ, expected):
    comm = stand_in_mpi(StandIn(others=lambda request: [dict(request, rank=1, **differ(request))]))
    options = enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1)
    with pytest.raises(RuntimeError) as raised:
        _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": CLAIMED_RUNTIME})
    text = expected(comm.gathered[0])
    assert str(raised.value) == text
    # One exchange, whose decisions give every rank the same refusal.
    assert len(comm.broadcasts) == 1
    assert comm.broadcasts[0][0] == [{"offset": 0, "chunk_limit": 0, "has_more": False, "refusal": text}] * 2


@pytest.mark.parametrize(
    "decision, entries",
    [
        ({"offset": 100, "chunk_limit": -1, "has_more": True}, []),  # a limit below 1 ends the loop
        ({"offset": 100, "chunk_limit": -2**31, "has_more": True}, []),
        ({"offset": 100, "chunk_limit": 3, "has_more": True, "refusal": ""}, [101, 102, 103]),
    ],
)
def test_a_limit_below_one_ends_the_loop_without_an_error(stand_in_mpi, decision, entries):
    stop = {"offset": 103, "chunk_limit": 0, "has_more": False}
    replies = iter([[{}, decision], [{}, stop]])
    stand_in_mpi(StandIn(rank=1, others=lambda request: [{}], broadcast=lambda payload: next(replies)))
    options = enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1)
    result = _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": {"world_size": 2, "rank": 1}})
    assert [e["candidate_index"] for e in result["window_evaluation"]["entries"]] == entries
    assert result["local_enumeration_loop"]["has_more"] is False


def test_a_decision_with_a_refusal_raises_it_before_any_chunk(stand_in_mpi):
    refusal = {"offset": 0, "chunk_limit": 5, "has_more": True, "refusal": "rank 0 says the models differ"}
    # A stop follows, so that a hook that read past the refusal still ends.
    replies = iter([[{}, refusal], [{}, {"offset": 5, "chunk_limit": 0, "has_more": False}]])
    comm = stand_in_mpi(StandIn(rank=1, others=lambda request: [{}], broadcast=lambda payload: next(replies)))
    progress = []
    options = enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1, progress_callback=progress.append)
    with pytest.raises(RuntimeError, match="^rank 0 says the models differ$"):
        _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": {"world_size": 2, "rank": 1}})
    assert len(comm.broadcasts) == 1 and progress == []


def test_other_ranks_take_the_broadcast_decisions_and_stride(stand_in_mpi):
    # Rank 1 of two: rank 0's broadcast gives this rank [100, 105), then stops;
    # its stride broadcasts give 7.
    def from_rank0(payload):
        if isinstance(payload, list):
            stop = len(payload) > 0 and from_rank0.calls > 0
            from_rank0.calls += 1
            mine = {"offset": 100, "chunk_limit": 5, "has_more": True}
            return [{}, {"offset": 105, "chunk_limit": 0, "has_more": False} if stop else mine]
        return 7

    from_rank0.calls = 0
    stand_in_mpi(StandIn(rank=1, others=lambda request: [{}], broadcast=from_rank0))
    options = enumeration(mpi_dynamic_chunking=True, mpi_adaptive_stride_sync=True, mpi_chunk_min=1)
    result = _tavpy.solve(
        {"ready": asymmetric_model(), "options": options, "runtime": {"world_size": 2, "rank": 1}}
    )
    assert [e["candidate_index"] for e in result["window_evaluation"]["entries"]] == [101, 102, 103, 104, 105]

    budget = dict(options, running_index_delta=-60, mpi_dynamic_chunking=False)
    result = _tavpy.solve({"ready": asymmetric_model(), "options": budget, "runtime": {"world_size": 2, "rank": 1}})
    assert [m.split("synced_stride=")[1] for m in lines(result, "[SOLVE] adaptive_running_index_sync")] == ["7", "7"]


@pytest.mark.parametrize(
    "option, reply, error, text",
    [
        ("mpi_adaptive_stride_sync", 7.0, RuntimeError, "^Unable to cast Python instance of type "),
        ("mpi_adaptive_stride_sync", -1, RuntimeError, "^Unable to cast Python instance of type "),
        ("mpi_dynamic_chunking", [{}, {"offset": 0, "has_more": True}], KeyError, "chunk_limit"),
        ("mpi_dynamic_chunking", [{}, {"offset": 0, "chunk_limit": 2.0, "has_more": True}], RuntimeError,
         "^Unable to cast Python instance of type "),
        ("mpi_dynamic_chunking", [{}], IndexError, "out of range"),
    ],
)
def test_a_reply_that_does_not_convert_ends_the_solve(stand_in_mpi, option, reply, error, text):
    stand_in_mpi(StandIn(rank=1, others=lambda request: [{}], broadcast=lambda payload: reply))
    options = enumeration(running_index_delta=-60, **{option: True})
    with pytest.raises(error, match=text):
        _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": {"world_size": 2, "rank": 1}})


def test_a_request_without_its_keys_raises_key_error_on_rank_0(stand_in_mpi):
    stand_in_mpi(StandIn(others=lambda request: [{"current_limit": 32}]))
    options = enumeration(mpi_dynamic_chunking=True)
    with pytest.raises(KeyError, match="local_has_more"):
        _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": CLAIMED_RUNTIME})


class Failing(StandIn):
    def __init__(self, error):
        super().__init__()
        self.error = error

    def allgather(self, obj):
        raise self.error

    def bcast(self, obj, root):
        raise self.error


@pytest.mark.parametrize("option", ["mpi_dynamic_chunking", "mpi_adaptive_stride_sync"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), ValueError("link lost")], ids=["interrupt", "value-error"])
def test_an_error_of_the_communicator_reaches_the_caller_unchanged(stand_in_mpi, option, error):
    comm = stand_in_mpi(Failing(error))
    before = sys.getrefcount(comm)
    options = enumeration(running_index_delta=-60, **{option: True})
    with pytest.raises(type(error)) as raised:
        _tavpy.solve({"ready": asymmetric_model(), "options": options, "runtime": CLAIMED_RUNTIME})
    assert raised.value is error
    # Only the traceback (the stand-in's frame) still refers to the communicator.
    error.__traceback__ = None
    del raised
    assert sys.getrefcount(comm) == before


@needs_mpi
@pytest.mark.parametrize("stride", [64, 1])
def test_dynamic_chunks_at_a_stride_score_the_static_walk_once(tmp_path, stride):
    # 24 Mg sites with 3 Li: C(24, 3) = 2024 candidates. Chunks counted in
    # candidates overlapped at a stride: 196 scores of 64 distinct ones.
    ready = magnesia((3, 2, 1), [lithium_aluminium(24, 3, 0)])
    options = enumeration(
        mpi_dynamic_chunking=True, mpi_chunk_min=1, local_enumeration_limit=32, local_enumeration_stride=stride
    )
    outputs = run_ranks(tmp_path, 2, {"ready": ready, "options": options})
    scored = sum((o["result"]["window_evaluation"]["entries"] for o in outputs), [])
    assert sorted(scored) == list(range(1, 2025, stride))
    merged = _tavpy.combine_local_reductions(reductions(outputs))
    reference = one_rank(ready, local_enumeration_stride=stride)
    assert merged["total_processed_candidates"] == reference["local_reduction"]["processed_candidates"]
    assert merged["global_e_min"] == pytest.approx(reference["local_reduction"]["local_e_min"], rel=1e-12)
    assert merged["global_e_max"] == pytest.approx(reference["local_reduction"]["local_e_max"], rel=1e-12)


def moved_atom_model():
    """The asymmetric model with its first atom moved 0.01 Å along c: the
    same 420 candidates, other energies."""
    model = asymmetric_model()
    model["atoms"] = [dict(atom) for atom in model["atoms"]]
    model["atoms"][0]["z"] += 0.01 / model["lattice"]["c"][2]
    return model


@needs_mpi
@pytest.mark.parametrize(
    "odd_model, opening",
    [
        (moved_atom_model, "dynamic chunking: rank 1 has the reference energy "),
        # 420 candidates on the first 8 of 16 Mg sites, in 32 sites.
        (lambda: magnesia((2, 1, 2), [lithium_aluminium(8, 2, 2)]),
         "dynamic chunking: rank 1 has 32 supercell sites where rank 0 has 16; "),
    ],
    ids=["moved-atom", "larger-cell"],
)
def test_ranks_whose_models_differ_in_more_than_their_count_all_raise_the_same_error(tmp_path, odd_model, opening):
    request = {
        "ready": asymmetric_model(),
        "ready_of_rank": {"1": odd_model()},
        "options": enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1),
    }
    outputs = run_ranks(tmp_path, 2, request)
    errors = [o["error"] for o in outputs]
    assert errors[0] == errors[1]
    kind, text = errors[0]
    assert kind == "RuntimeError"
    assert text.startswith(opening) and text.endswith(RANKS_AGREE_SUFFIX)


@needs_mpi
def test_ranks_given_different_models_all_raise_the_same_error(tmp_path):
    # Rank 1 reads another model (2024 candidates against 420): no rank merges
    # or waits; each one's solve raises in the first exchange.
    request = {
        "ready": asymmetric_model(),
        "ready_of_rank": {"1": magnesia((3, 2, 1), [lithium_aluminium(24, 3, 0)])},
        "options": enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1),
    }
    outputs = run_ranks(tmp_path, 2, request)
    for o in outputs:
        assert o["error"] == [
            "RuntimeError",
            "dynamic chunking: rank 1 counts another number of primary candidates than rank 0 (420); "
            "every rank must solve the same model",
        ]


def recipe_variant(change):
    model = asymmetric_model()
    model["recipes"] = [dict(r, modifications=[dict(m) for m in r["modifications"]]) for r in model["recipes"]]
    change(model["recipes"])
    return model


def set_modification(index, **values):
    return lambda recipes: recipes[0]["modifications"][index].update(values)


# Rank 1's part of each variant of the one launch: ranks whose recipes or
# walks differ raise together (the reference energy and the counts agree in
# every one of them); ranks that differ in what they report or how they
# label it solve together.
RANK_VARIANTS = {
    "modification-charge": ({"ready_of_rank": {"1": recipe_variant(set_modification(1, oxidation=2.5))}}, OTHER_MODEL),
    "modification-kind": ({"ready_of_rank": {"1": recipe_variant(set_modification(1, to="Ga"))}}, OTHER_MODEL),
    "reversed-modifications": (
        {"ready_of_rank": {"1": recipe_variant(lambda recipes: recipes[0]["modifications"].reverse())}},
        OTHER_MODEL,
    ),
    "extra-recipe": (
        {"ready_of_rank": {"1": recipe_variant(lambda recipes: recipes.append(fluorine_nitrogen(8, 1, 1)))}},
        OTHER_MODEL,
    ),
    "chunk-size": ({"options_of_rank": {"1": {"local_enumeration_limit": 16}}}, OTHER_OPTIONS),
    "stride": ({"options_of_rank": {"1": {"local_enumeration_stride": 3}}}, OTHER_OPTIONS),
    "progress-only": (
        {"options_of_rank": {"0": {"progress_include_best_structure": True}, "1": {"progress_callback": None}}},
        None,
    ),
    "labels-only": (
        {
            "ready_of_rank": {"1": dict(asymmetric_model(), output_prefix="rank1")},
            "options_of_rank": {"1": {"verbose": True, "running_index_monitor": 7, "restart_recipe_filename": "r1"}},
        },
        None,
    ),
}


@pytest.fixture(scope="module")
def variant_outputs(tmp_path_factory):
    """Every variant, in order, in one launch of two ranks: each variant
    raises on both ranks or on neither, so the ranks stay in step."""
    request = {
        "ready": asymmetric_model(),
        "options": enumeration(mpi_dynamic_chunking=True, mpi_chunk_min=1),
        "variants": [variant for variant, _ in RANK_VARIANTS.values()],
    }
    outputs = run_ranks(tmp_path_factory.mktemp("variants"), 2, request)
    return {name: [o["variants"][i] for o in outputs] for i, name in enumerate(RANK_VARIANTS)}


@needs_mpi
@pytest.mark.parametrize("name", list(RANK_VARIANTS))
def test_ranks_compare_their_recipes_and_walks_but_not_what_they_report(variant_outputs, name):
    outputs = variant_outputs[name]
    opening = RANK_VARIANTS[name][1]
    if opening is None:
        assert [o.get("error") for o in outputs] == [None, None]
        merged = _tavpy.combine_local_reductions(reductions(outputs))
        assert_same_as_one_rank(merged, one_rank(asymmetric_model()))
        return
    errors = [o.get("error") for o in outputs]
    assert errors[0] is not None, "the ranks solved together"
    assert errors[0] == errors[1]
    kind, text = errors[0]
    assert kind == "RuntimeError"
    suffix = OPTIONS_AGREE_SUFFIX if opening == OTHER_OPTIONS else RANKS_AGREE_SUFFIX
    assert text.startswith(opening) and text.endswith(suffix), text
    digests = re.fullmatch(r"([0-9a-f]{16}) where rank 0 has 0x([0-9a-f]{16})\)", text[len(opening) : -len(suffix)])
    assert digests[1] != digests[2]
