import math

import pytest

import _tavpy

STATS_KEYS = [
    "full_evaluations",
    "diff_evaluations",
    "real_cache_evaluations",
    "real_incremental_updates",
    "point_cache_evaluations",
    "point_incremental_updates",
    "recip_cache_evaluations",
    "recip_state_rebuilds",
    "recip_incremental_updates",
    "recip_fallback_evaluations",
    "diff_cache_enabled",
    "real_pair_terms",
    "recip_kpoint_terms",
]
SWAP_STATS_KEYS = [
    k for k in STATS_KEYS if k not in ("real_incremental_updates", "point_incremental_updates")
]
SWAP_KEYS = [
    "before", "delta", "after", "predicted_after", "before_point", "after_point", "point_delta",
    "recip_delta", "before_recip", "after_recip", "before_total", "after_total", "cache_stats",
]
UPDATE_KEYS = [
    "before_total", "delta", "predicted_after_total", "after_total", "committed_total",
    "abs_error", "commit_abs_error", "cache_stats",
]
TOL = 1e-9


def ready(atoms, lattice=((4.1, 0.0, 0.0), (0.9, 3.7, 0.0), (-0.6, 0.8, 5.2)), expansion=(1, 1, 1)):
    return {
        "lattice": {"a": list(lattice[0]), "b": list(lattice[1]), "c": list(lattice[2])},
        "atoms": [
            {"kind": k, "oxidation": q, "x": x, "y": y, "z": z} for k, q, x, y, z in atoms
        ],
        "supercell_expansion": list(expansion),
        "rg_find_factor": 1,
        "output_prefix": "probe",
        "recipes": [],
    }


MIXED = [
    ("A", 2.0, 0.1, 0.2, 0.3),
    ("B", -1.0, 0.6, 0.1, 0.8),
    ("C", -1.5, 0.35, 0.7, 0.45),
    ("D", 0.5, 0.85, 0.55, 0.05),
    ("E", 1.0, 0.2, 0.9, 0.7),
    ("F", -1.0, 0.5, 0.4, 0.2),
    ("G", -1.0, 0.75, 0.8, 0.6),
    ("H", 1.0, 0.05, 0.45, 0.9),
]


def total_of(atoms, **kw):
    """Full total of a charge assignment, from a fresh cache."""
    return _tavpy.probe_site_update_delta(ready(atoms), [], [], **kw)["before_total"]


def swapped(atoms, a, b):
    out = list(atoms)
    ka, qa = out[a][:2]
    kb, qb = out[b][:2]
    out[a] = (kb, qb) + out[a][2:]
    out[b] = (ka, qa) + out[b][2:]
    return out


# --- probe_swap_real_delta ---------------------------------------------------


@pytest.mark.parametrize("a,b", [(0, 1), (2, 7), (5, 3), (1, 7)])
@pytest.mark.parametrize("factor,chop", [(1, 8.0), (3, 8.0), (2, 0.3)])
def test_swap_probe_deltas_equal_difference_of_full_sums(a, b, factor, chop):
    r = _tavpy.probe_swap_real_delta(ready(MIXED), a, b, rg_find_factor=factor, chop_level=chop)
    assert list(r) == SWAP_KEYS
    assert list(r["cache_stats"]) == SWAP_STATS_KEYS
    assert r["point_delta"] == 0.0
    assert r["after_point"] == pytest.approx(r["before_point"], abs=TOL)
    assert r["predicted_after"] == r["delta"] + r["before"]
    assert r["after"] == pytest.approx(r["predicted_after"], abs=TOL)
    assert r["after_recip"] == pytest.approx(r["before_recip"] + r["recip_delta"], abs=TOL)
    assert r["before_total"] == (r["before_point"] + r["before"]) + r["before_recip"]
    # Independent full evaluations of both assignments.
    before = total_of(MIXED, rg_find_factor=factor, chop_level=chop)
    after = total_of(swapped(MIXED, a, b), rg_find_factor=factor, chop_level=chop)
    assert r["before_total"] == pytest.approx(before, abs=TOL)
    assert r["after_total"] == pytest.approx(after, abs=TOL)
    assert r["delta"] + r["recip_delta"] == pytest.approx(after - before, abs=TOL)
    stats = r["cache_stats"]
    assert stats["diff_evaluations"] == 2
    assert stats["real_cache_evaluations"] == 2
    assert stats["recip_state_rebuilds"] == 2  # the swapped copy's charges differ
    assert stats["full_evaluations"] == 0 and stats["recip_fallback_evaluations"] == 0
    assert stats["diff_cache_enabled"] is True


@pytest.mark.parametrize("a,b", [(6, 5), (3, 3)], ids=["equal_charges", "same_site"])
def test_swap_probe_without_charge_change_is_all_zero(a, b):
    r = _tavpy.probe_swap_real_delta(ready(MIXED), a, b)
    assert r["delta"] == 0.0 and r["recip_delta"] == 0.0 and r["point_delta"] == 0.0
    assert r["after"] == r["before"]
    assert r["after_total"] == r["before_total"]
    assert r["cache_stats"]["diff_evaluations"] == 2
    # The copy's charges equal the cached ones: no second rebuild.
    assert r["cache_stats"]["recip_state_rebuilds"] == 1


@pytest.mark.parametrize("a,b,name", [(8, 0, "site_a"), (0, 8, "site_b"), (2**63, 1, "site_a")])
def test_swap_probe_refuses_sites_beyond_the_atoms(a, b, name):
    with pytest.raises(RuntimeError, match=rf"^{name} is out of range: {a if name == 'site_a' else b} \(the model has 8 atoms\)$"):
        _tavpy.probe_swap_real_delta(ready(MIXED), a, b)


def test_swap_probe_takes_keyword_defaults_and_ignores_the_expansion():
    plain = _tavpy.probe_swap_real_delta(ready(MIXED), 0, 1)
    same = _tavpy.probe_swap_real_delta(ready(MIXED), 0, 1, 1, 8.0)
    expanded = _tavpy.probe_swap_real_delta(ready(MIXED, expansion=(2, 2, 3)), 0, 1)
    assert plain == same == expanded
    chop4 = _tavpy.probe_swap_real_delta(ready(MIXED), 0, 1, chop_level=4)
    assert chop4["before_total"] == pytest.approx(total_of(MIXED, chop_level=4.0), abs=TOL)


# --- probe_site_update_delta ------------------------------------------------


@pytest.mark.parametrize(
    "indices,charges",
    [
        ([3], [-2.0]),
        ((0, 5), (1.0, 2.0)),
        ([7, 1, 4], [0.0, 3.0, 0.5]),
        ([2, 6, 0, 5, 1], [1.0, -1.0, 2.5, 0.0, -1.0]),  # 6 keeps its charge
    ],
)
def test_site_update_probe_matches_full_sums(indices, charges):
    kinds = [f"N{i}" for i in range(len(indices))]
    r = _tavpy.probe_site_update_delta(ready(MIXED), indices, charges, kinds, 2)
    assert list(r) == UPDATE_KEYS
    assert list(r["cache_stats"]) == STATS_KEYS
    updated = list(MIXED)
    for i, q in zip(indices, charges):
        updated[i] = (updated[i][0], q) + updated[i][2:]
    before = total_of(MIXED, rg_find_factor=2)
    after = total_of(updated, rg_find_factor=2)
    assert r["before_total"] == pytest.approx(before, abs=TOL)
    assert r["after_total"] == pytest.approx(after, abs=TOL)
    assert r["delta"] == pytest.approx(after - before, abs=TOL)
    assert r["predicted_after_total"] == r["delta"] + r["before_total"]
    assert r["abs_error"] < TOL and r["commit_abs_error"] < TOL
    assert r["abs_error"] == abs(r["predicted_after_total"] - r["after_total"])
    stats = r["cache_stats"]
    assert stats["diff_evaluations"] == 1
    assert stats["real_incremental_updates"] == 1
    assert stats["point_incremental_updates"] == 1
    assert stats["recip_incremental_updates"] == 1
    assert stats["recip_state_rebuilds"] == 1  # no rebuild after the commit
    assert stats["real_cache_evaluations"] == 2
    assert stats["full_evaluations"] == 0 and stats["recip_fallback_evaluations"] == 0


def test_site_update_probe_with_unchanged_values():
    r = _tavpy.probe_site_update_delta(ready(MIXED), (0, 1), [2.0, -1.0])
    assert r["delta"] == 0.0
    assert r["predicted_after_total"] == r["before_total"]
    assert r["committed_total"] == r["before_total"]
    assert r["cache_stats"]["real_incremental_updates"] == 0
    assert r["cache_stats"]["diff_evaluations"] == 1


def test_site_update_probe_counters_are_plain_ints():
    r = _tavpy.probe_site_update_delta(ready(MIXED), [1], [0.0])
    for key, value in r["cache_stats"].items():
        assert type(value) is (bool if key == "diff_cache_enabled" else int)
    assert r["cache_stats"]["real_pair_terms"] > 0
    assert r["cache_stats"]["recip_kpoint_terms"] > 0


@pytest.mark.parametrize(
    "indices,charges,kinds,message",
    [
        ([0, 1], [1.0], [], "changed_indices and new_oxidations must have the same length"),
        # The length check comes before any index check.
        ([0, 99], [1.0], [], "changed_indices and new_oxidations must have the same length"),
        ([8], [1.0], [], "changed site index is out of range"),
        ([1, 8, 1], [0.0, 0.0, 0.0], [], "changed site index is out of range"),
        ([1, 1, 8], [0.0, 0.0, 0.0], [], "changed site indices must be unique"),
        # Unchanged values still count as a repeat, and it wins over new_kinds.
        ([0, 0], [2.0, 2.0], ["X"], "changed site indices must be unique"),
        ([0, 1], [1.0, 2.0], ["X"], "new_kinds must be empty or have the same length as changed_indices"),
    ],
)
def test_site_update_probe_errors_in_order(indices, charges, kinds, message):
    with pytest.raises(RuntimeError, match=f"^{message}$"):
        _tavpy.probe_site_update_delta(ready(MIXED), indices, charges, kinds)


def test_site_update_probe_argument_forms():
    # Tuples for the sequences, the empty default for new_kinds.
    _tavpy.probe_site_update_delta(ready(MIXED), (0, 1), [1.0, 2.0])
    with pytest.raises(TypeError):
        _tavpy.probe_site_update_delta(ready(MIXED), [0], [1.0], "X")
    with pytest.raises(TypeError):
        _tavpy.probe_site_update_delta(ready(MIXED), [-1], [1.0])
    with pytest.raises(TypeError):
        _tavpy.probe_swap_real_delta(ready(MIXED), 0, 1, 1.5)


def test_probe_ready_conversion_errors_come_first():
    bad = ready(MIXED)
    del bad["output_prefix"]
    with pytest.raises(RuntimeError, match="^Missing required key: output_prefix$"):
        _tavpy.probe_swap_real_delta(bad, 0, 99)


def test_probe_madelung_constant_of_rock_salt():
    a = 4.3
    fcc = [(0, 0, 0), (0, 0.5, 0.5), (0.5, 0, 0.5), (0.5, 0.5, 0)]
    atoms = [("Na", 1.0, *p) for p in fcc] + [
        ("Cl", -1.0, (p[0] + 0.5) % 1.0, p[1], p[2]) for p in fcc
    ]
    cubic = ((a, 0, 0), (0, a, 0), (0, 0, a))
    total = _tavpy.probe_site_update_delta(ready(atoms, cubic), [], [], rg_find_factor=6)[
        "before_total"
    ]
    madelung = -total * (a / 2) / (4 * 14.39964547058623)
    assert madelung == pytest.approx(1.747565, rel=1e-6)
    assert math.isfinite(total)


def test_probe_signatures():
    assert _tavpy.probe_swap_real_delta.__doc__.strip() == (
        "probe_swap_real_delta(ready: dict, site_a: typing.SupportsInt | typing.SupportsIndex, "
        "site_b: typing.SupportsInt | typing.SupportsIndex, "
        "rg_find_factor: typing.SupportsInt | typing.SupportsIndex = 1, "
        "chop_level: typing.SupportsFloat | typing.SupportsIndex = 8.0) -> dict"
    )
    assert "new_kinds: collections.abc.Sequence[str] = []" in (
        _tavpy.probe_site_update_delta.__doc__
    )
