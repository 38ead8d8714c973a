/*
 * Tests tav::SwapEnergyCache, which holds Ewald energy terms for a structure and answers totals,
 * per-term energies, pair-swap deltas and multi-site update deltas without a new full sum each
 * time. Each test builds a small supercell from the ewald_fixtures models and randomises its
 * charges with a seeded generator. It then checks the cache against compute_ewald_energy or
 * full_total within kTolerance, or checks two caches against each other bit for bit. The cache
 * keeps its own view of the charges. After apply_swap the caller swaps the structure's sites
 * itself, and a charge changed directly in the structure makes the next total rebuild the
 * reciprocal state. Further groups check the CacheStats counters, the poll callbacks that let a
 * caller end a build or full pass by throwing, the error messages in their order of checks, and
 * that warmed-up hot paths allocate nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "allocation_counter.h"
#include "ewald.h"
#include "ewald_fixtures.h"
#include "records.h"
#include "swap_cache.h"

namespace {

using namespace ewald_fixtures;

// Absolute tolerance for every comparison with a full sum; bit-for-bit checks use EXPECT_EQ
// instead.
constexpr double kTolerance = 1e-9;  // eV

// Fixed pool of charges, including zero and half charges, kept as a function-local static so every
// test draws from the same eight values; the pick distributions take their upper bound from its
// size.
const std::vector<double>& charge_choices() {
    static const std::vector<double> choices{-2.0, -1.0, -0.5, 0.0, 0.5, 1.0, 2.0, 3.0};
    return choices;
}

// Gives every site a uniform pick from the pool; a seeded mt19937 makes each test reproducible.
// The net charge is not held at zero, so the comparisons also cover non-neutral cells.
void randomise_charges(tav::Structure& s, std::mt19937& rng) {
    std::uniform_int_distribution<std::size_t> pick(0, charge_choices().size() - 1);
    for (tav::Site& site : s.sites) site.oxidation = charge_choices()[pick(rng)];
}

// Supercell of the triclinic_mix fixture expanded 2, 1 and 2 along its three axes, so the
// expansion is uneven.
tav::Structure triclinic_supercell() {
    tav::ReadyModel model = triclinic_mix();
    model.supercell_expansion = {2, 1, 2};
    return supercell_structure(model);
}

// Rock-salt fixture expanded 2 by 2 by 2; the allocation test lists site 30, so this cell must
// hold at least 31 sites.
tav::Structure rock_salt_supercell() {
    tav::ReadyModel model = rock_salt(4.3);
    model.supercell_expansion = {2, 2, 2};
    return supercell_structure(model);
}

// Checks that nothing went through the uncached paths: no full evaluations, no reciprocal
// fallback, and the difference cache still enabled. Most tests end with it, so a silent fallback
// would show.
void expect_untouched_counters(const tav::CacheStats& stats) {
    EXPECT_EQ(stats.full_evaluations, 0);
    EXPECT_EQ(stats.recip_fallback_evaluations, 0);
    EXPECT_TRUE(stats.diff_cache_enabled);
}

// ---------------------------------------------------------------------------
// Agreement with the full sum.

struct Setting {
    // Factory, so each run builds its own fresh structure.
    tav::Structure (*build)();
    // Passed unchanged as the second argument to the cache, to ready_model_from_structure and to
    // compute_ewald_energy, so both sides of each comparison use the same value.
    std::int32_t factor;
    // Third argument to the cache, compute_ewald_energy and ewald_parameters; the settings use 8.0
    // and 0.2.
    double chop;
};

// Value-parameterised fixture; each Setting runs TermsMatchTheFullSumForRandomCharges once.
class CacheAgreement : public ::testing::TestWithParam<Setting> {};

// One cache built before the loop serves four rounds of fresh charges written straight into the
// structure, so each of the four term getters must notice the new charges and still match the full
// sum.
TEST_P(CacheAgreement, TermsMatchTheFullSumForRandomCharges) {
    const Setting& p = GetParam();
    tav::Structure s = p.build();
    std::mt19937 rng(11);
    tav::SwapEnergyCache cache(s, p.factor, p.chop);
    for (int round = 0; round < 4; ++round) {
        randomise_charges(s, rng);
        const tav::EwaldEnergy full =
            tav::compute_ewald_energy(tav::ready_model_from_structure(s, p.factor), p.factor, p.chop);
        EXPECT_NEAR(cache.total_energy(s), full.total, kTolerance);
        EXPECT_NEAR(cache.real_energy(s), full.real, kTolerance);
        EXPECT_NEAR(cache.point_energy(s), full.point, kTolerance);
        EXPECT_NEAR(cache.recip_energy(s), full.recip, kTolerance);
    }
    // The same image and vector rules as the full sum.
    const tav::EwaldCell home = tav::build_ewald_cell(tav::ready_model_from_structure(s, 1));
    const tav::EwaldParameters e = tav::ewald_parameters(home.sites.size(), home.volume, p.chop);
    const auto b = tav::reciprocal_basis(home.lattice, home.volume);
    const auto vectors = tav::collect_reciprocal_vectors(b[0], b[1], b[2], e.g_cut, e.tiny, p.factor);
    EXPECT_EQ(cache.stats().recip_kpoint_terms, static_cast<std::int64_t>(vectors.size()));
    // Four rounds of direct charge changes must be served from cached state, never by full
    // evaluations.
    expect_untouched_counters(cache.stats());
}

// Triclinic with the second argument 1, 3 and 2, the last with 0.2 in place of 8.0, and rock salt
// with 2.
INSTANTIATE_TEST_SUITE_P(Cells, CacheAgreement,
                         ::testing::Values(Setting{triclinic_supercell, 1, 8.0},
                                           Setting{triclinic_supercell, 3, 8.0},
                                           Setting{triclinic_supercell, 2, 0.2},
                                           Setting{rock_salt_supercell, 2, 8.0}));

// Swapping lattice vectors a and b together with each site's x and y describes the same crystal in
// a cell of the opposite handedness. The reciprocal energy must stay non-negative and agree within
// a relative 1e-11, and the total within an absolute 1e-10.
TEST(CacheAgreement, LeftHandedCellMatchesItsRightHandedTwin) {
    tav::Structure right = triclinic_supercell();
    std::mt19937 rng(5);
    randomise_charges(right, rng);
    // The copy keeps the randomised charges, so both cells carry identical charges.
    tav::Structure left = right;
    std::swap(left.lattice.a, left.lattice.b);
    for (tav::Site& site : left.sites) std::swap(site.x, site.y);
    tav::SwapEnergyCache r(right, 2, 8.0);
    tav::SwapEnergyCache l(left, 2, 8.0);
    const double recip = l.recip_energy(left);
    EXPECT_GE(recip, 0.0);
    EXPECT_NEAR(recip, r.recip_energy(right), 1e-11 * std::fabs(recip));
    EXPECT_NEAR(l.total_energy(left), r.total_energy(right), 1e-10);
}

// ---------------------------------------------------------------------------
// Every delta equals the difference of two full evaluations.

TEST(CacheDeltas, SwapDeltasEqualDifferenceOfFullSumsAndCommitWithoutRebuild) {
    // Forty random pairs. The three parts of each delta must sum to the difference of two full
    // totals with the charges exchanged, and every even trial also commits the swap.
    tav::Structure s = triclinic_supercell();
    std::mt19937 rng(3);
    randomise_charges(s, rng);
    tav::SwapEnergyCache cache(s, 2, 8.0);
    double total = cache.total_energy(s);
    // Both ends are inclusive, so a and b may coincide, and that case must give a delta matching a
    // zero difference.
    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size() - 1);
    for (int trial = 0; trial < 40; ++trial) {
        const std::uint64_t a = site(rng);
        const std::uint64_t b = site(rng);
        const double d = (cache.swap_point_delta(s, a, b) + cache.swap_real_delta(s, a, b)) +
                         cache.swap_recip_delta(s, a, b);
        tav::Structure swapped = s;
        // The reference exchanges only the charges, and it must agree with the cache's delta.
        std::swap(swapped.sites[a].oxidation, swapped.sites[b].oxidation);
        EXPECT_NEAR(d, full_total(swapped, 2) - full_total(s, 2), kTolerance) << a << " " << b;
        if (trial % 2 == 0) {
            // Recording the rebuild count before the commit lets the test show that apply_swap
            // updates the reciprocal state in place.
            const std::int64_t rebuilds = cache.stats().recip_state_rebuilds;
            // apply_swap updates only the cache. The caller then swaps kind and charge in the
            // structure, so cache and structure agree at the next total and no rebuild is
            // triggered.
            cache.apply_swap(s, a, b);
            std::swap(s.sites[a].kind, s.sites[b].kind);
            std::swap(s.sites[a].oxidation, s.sites[b].oxidation);
            // The running total collects the committed deltas; after twenty commits the final
            // check against a full sum would show any drift.
            total += d;
            EXPECT_NEAR(cache.total_energy(s), total, kTolerance);
            EXPECT_EQ(cache.stats().recip_state_rebuilds, rebuilds);
        }
    }
    EXPECT_NEAR(cache.total_energy(s), full_total(s, 2), kTolerance);
    expect_untouched_counters(cache.stats());
}

TEST(CacheDeltas, SiteUpdatesOfSeveralSitesEqualDifferenceOfFullSums) {
    // Rock-salt variant for multi-site updates; the one total call sets up the cached state before
    // the first delta.
    tav::Structure s = rock_salt_supercell();
    std::mt19937 rng(7);
    randomise_charges(s, rng);
    tav::SwapEnergyCache cache(s, 2, 8.0);
    cache.total_energy(s);
    std::vector<std::uint64_t> order(s.sites.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::uniform_int_distribution<std::size_t> pick(0, charge_choices().size() - 1);
    // Update sizes grow from one to seven sites; each round shuffles the index order and takes the
    // first m entries, so the listed sites are always distinct.
    for (std::size_t m = 1; m <= 7; ++m) {
        std::shuffle(order.begin(), order.end(), rng);
        const std::vector<std::uint64_t> indices(order.begin(), order.begin() + m);
        std::vector<double> charges;
        std::vector<std::string> kinds;
        for (std::size_t i = 0; i < m; ++i) {
            // Every third entry keeps its charge: listed but unchanged.
            charges.push_back(i % 3 == 2 ? s.sites[indices[i]].oxidation : charge_choices()[pick(rng)]);
            // A fresh kind name for each entry, checked after the commit to show that
            // apply_site_update writes kinds into the structure.
            kinds.push_back("K" + std::to_string(i));
        }
        tav::Structure updated = s;
        for (std::size_t i = 0; i < m; ++i) updated.sites[indices[i]].oxidation = charges[i];
        // Expected delta from two full sums on copies; s itself is unchanged until
        // apply_site_update.
        const double expected = full_total(updated, 2) - full_total(s, 2);
        EXPECT_NEAR(cache.site_update_total_delta(s, indices, charges), expected, kTolerance);

        const std::int64_t rebuilds = cache.stats().recip_state_rebuilds;
        // Unlike apply_swap, apply_site_update writes the new charges and kinds into s itself, as
        // the loop below checks, and it needs no reciprocal rebuild.
        cache.apply_site_update(s, indices, kinds, charges);
        for (std::size_t i = 0; i < m; ++i) {
            EXPECT_EQ(s.sites[indices[i]].oxidation, charges[i]);
            EXPECT_EQ(s.sites[indices[i]].kind, kinds[i]);
        }
        EXPECT_NEAR(cache.total_energy(s), full_total(s, 2), kTolerance);
        EXPECT_EQ(cache.stats().recip_state_rebuilds, rebuilds);
    }
    expect_untouched_counters(cache.stats());
}

TEST(CacheDeltas, IncrementalTotalFollowsArbitraryChargeChanges) {
    tav::Structure s = triclinic_supercell();
    std::mt19937 rng(19);
    randomise_charges(s, rng);
    tav::SwapEnergyCache cache(s, 2, 8.0);
    // Nothing is valid yet: the counted full path.
    EXPECT_NEAR(cache.total_energy_incremental(s), full_total(s, 2), kTolerance);
    // The first incremental call counts one real cache evaluation and one rebuild, and no diff
    // evaluation.
    EXPECT_EQ(cache.stats().real_cache_evaluations, 1);
    EXPECT_EQ(cache.stats().recip_state_rebuilds, 1);
    EXPECT_EQ(cache.stats().diff_evaluations, 0);

    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size() - 1);
    std::uniform_int_distribution<std::size_t> pick(0, charge_choices().size() - 1);
    for (int round = 1; round <= 10; ++round) {
        // Direct changes, several per round, which move the sum of squares.
        for (int c = 0; c < round % 4 + 1; ++c) s.sites[site(rng)].oxidation = charge_choices()[pick(rng)];
        // Adding 0.25 moves one charge off the pool values. Each later incremental call must count
        // exactly one diff evaluation and one real incremental update, with no rebuild and no
        // further real cache evaluation.
        s.sites[site(rng)].oxidation += 0.25;
        const tav::CacheStats before = cache.stats();
        EXPECT_NEAR(cache.total_energy_incremental(s), full_total(s, 2), kTolerance);
        EXPECT_EQ(cache.stats().diff_evaluations, before.diff_evaluations + 1);
        EXPECT_EQ(cache.stats().real_incremental_updates, before.real_incremental_updates + 1);
        EXPECT_EQ(cache.stats().recip_state_rebuilds, before.recip_state_rebuilds);
        EXPECT_EQ(cache.stats().real_cache_evaluations, before.real_cache_evaluations);
    }
    // Unchanged charges: the cached total, nothing counted.
    const tav::CacheStats before = cache.stats();
    EXPECT_NEAR(cache.total_energy_incremental(s), full_total(s, 2), kTolerance);
    EXPECT_EQ(cache.stats().diff_evaluations, before.diff_evaluations);
    EXPECT_EQ(cache.stats().real_incremental_updates, before.real_incremental_updates);
    // The cache now holds these charges: no rebuild for the plain total either.
    EXPECT_NEAR(cache.total_energy(s), full_total(s, 2), kTolerance);
    // Still no rebuild: the incremental calls left the cached reciprocal state matching these
    // charges.
    EXPECT_EQ(cache.stats().recip_state_rebuilds, before.recip_state_rebuilds);
    expect_untouched_counters(cache.stats());
}

// Listing the changed sites (with some unchanged ones) gives the totals and
// the counts of the scan over every site, bit for bit; so does the scan of
// swap deltas that compares the cached charges once.
TEST(CacheDeltas, ListedChangesGiveTheTotalsOfTheFullScanBitForBit) {
    // Two caches over the same charges: one scans every site for changes, the other is told which
    // sites changed.
    tav::Structure s = triclinic_supercell();
    std::mt19937 rng(23);
    randomise_charges(s, rng);
    tav::SwapEnergyCache scanning(s, 2, 8.0);
    tav::SwapEnergyCache listing(s, 2, 8.0);
    // On the first call nothing is cached yet; an empty list and the scan must still give
    // identical bits.
    EXPECT_EQ(scanning.total_energy_incremental(s), listing.total_energy_incremental(s, {}));
    std::uniform_int_distribution<std::uint64_t> site(0, s.sites.size() - 1);
    std::uniform_int_distribution<std::size_t> pick(0, charge_choices().size() - 1);
    for (int round = 0; round < 12; ++round) {
        std::vector<std::uint64_t> listed;
        // Each round changes round % 5 + 1 sites and records each index; the picks may repeat an
        // index.
        for (int c = 0; c < round % 5 + 1; ++c) {
            const std::uint64_t i = site(rng);
            s.sites[i].oxidation = charge_choices()[pick(rng)];
            listed.push_back(i);
        }
        listed.push_back(site(rng));  // an unchanged site may be listed too
        if (round == 5) {
            // A zero of the other sign is no change, listed or not.
            for (tav::Site& x : s.sites) {
                // Every 0.0 becomes -0.0, which compares equal to 0.0, so the scan finds no change
                // at those sites and the listing cache must agree.
                if (x.oxidation == 0.0) x.oxidation = -x.oxidation;
            }
        }
        // A listed total rejects indices that are out of order or repeated (see the error cases),
        // so the list is sorted and deduplicated first.
        std::sort(listed.begin(), listed.end());
        listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
        // The scanning result is both the bit-for-bit reference for the listing cache and itself
        // checked against full_total.
        const double expected = scanning.total_energy_incremental(s);
        EXPECT_EQ(listing.total_energy_incremental(s, listed), expected) << round;
        EXPECT_NEAR(expected, full_total(s, 2), kTolerance);
        const tav::CacheStats& a = scanning.stats();
        const tav::CacheStats& b = listing.stats();
        // The counts must match as well, so listing does the same work as scanning and not just
        // reaches the same number.
        EXPECT_EQ(a.diff_evaluations, b.diff_evaluations);
        EXPECT_EQ(a.real_incremental_updates, b.real_incremental_updates);
        EXPECT_EQ(a.recip_incremental_updates, b.recip_incremental_updates);
        EXPECT_EQ(a.recip_state_rebuilds, b.recip_state_rebuilds);
    }
}

TEST(CacheDeltas, SwapScanGivesThePlainDeltasAndCountsBitForBit) {
    tav::Structure s = rock_salt_supercell();
    std::mt19937 rng(29);
    randomise_charges(s, rng);
    // Both caches take their first total here, so each enters the pass loop with one rebuild
    // counted.
    tav::SwapEnergyCache plain(s, 2, 8.0);
    tav::SwapEnergyCache scan(s, 2, 8.0);
    plain.total_energy(s);
    scan.total_energy(s);
    for (int pass = 0; pass < 2; ++pass) {
        // The second pass starts from charges changed behind the caches' back:
        // both rebuild once, at the first pair whose charges differ.
        if (pass == 1) s.sites[5].oxidation += 1.5;
        // The scanning overloads take this flag by reference and must have set it by the end of
        // the pass. It is declared inside the loop, so each pass starts unchecked.
        bool checked = false;
        // Strides of 3 and 5 sample the pairs; b starts at a, so a site paired with itself is
        // included.
        for (std::uint64_t a = 0; a < s.sites.size(); a += 3) {
            for (std::uint64_t b = a; b < s.sites.size(); b += 5) {
                EXPECT_EQ(scan.swap_real_delta(s, a, b, checked), plain.swap_real_delta(s, a, b));
                EXPECT_EQ(scan.swap_recip_delta(s, a, b, checked), plain.swap_recip_delta(s, a, b));
            }
        }
        EXPECT_TRUE(checked);
        EXPECT_EQ(scan.stats().diff_evaluations, plain.stats().diff_evaluations);
        EXPECT_EQ(scan.stats().recip_state_rebuilds, plain.stats().recip_state_rebuilds);
        // One rebuild per pass: the first total gives one, and the direct change at site 5 adds
        // the second.
        EXPECT_EQ(scan.stats().recip_state_rebuilds, pass + 1);
    }
}

// ---------------------------------------------------------------------------
// Counter rules.

// A long search outgrows 32-bit counters; every counter is kept in 64 bits.
static_assert(std::is_same_v<decltype(tav::CacheStats::diff_evaluations), std::int64_t>);
static_assert(std::is_same_v<decltype(tav::CacheStats::real_cache_evaluations), std::int64_t>);
static_assert(std::is_same_v<decltype(tav::CacheStats::recip_state_rebuilds), std::int64_t>);
static_assert(std::is_same_v<decltype(tav::CacheStats::real_incremental_updates), std::int64_t>);
static_assert(std::is_same_v<decltype(tav::CacheStats::real_pair_terms), std::int64_t>);
// Only a lower bound: the stats object must be at least as large as twelve 64-bit counters.
static_assert(sizeof(tav::CacheStats) >= 12 * sizeof(std::int64_t));

// Construction alone counts no evaluations, while both geometry counts are already positive before
// any energy call.
TEST(CacheCounters, StartAtZeroWithTheGeometryCounts) {
    const tav::Structure s = triclinic_supercell();
    const tav::SwapEnergyCache cache(s, 2, 8.0);
    const tav::CacheStats& st = cache.stats();
    EXPECT_EQ(st.diff_evaluations + st.real_cache_evaluations + st.real_incremental_updates +
                  st.point_cache_evaluations + st.point_incremental_updates + st.recip_cache_evaluations +
                  st.recip_state_rebuilds + st.recip_incremental_updates,
              0);
    EXPECT_GT(st.real_pair_terms, 0);
    EXPECT_GT(st.recip_kpoint_terms, 0);
    expect_untouched_counters(st);
}

// Recounts the real-space pairs independently: every image cell within r_cut, each home site
// against each site of that cell, counting distances strictly between tiny and r_cut. The lower
// bound drops each site's pairing with itself.
TEST(CacheCounters, RealPairTermsCountTheTermsInsideTheCutOff) {
    const tav::Structure s = triclinic_supercell();
    const tav::ReadyModel model = tav::ready_model_from_structure(s, 3);
    const tav::EwaldCell home = tav::build_ewald_cell(model);
    const tav::EwaldParameters p = tav::ewald_parameters(home.sites.size(), home.volume, 8.0);
    std::int64_t terms = 0;
    for (const auto& cell :
         tav::collect_image_cells(home, p.r_cut, tav::image_index_bound(home.lattice, p.r_cut, 3))) {
        for (const auto& si : home.sites) {
            for (const auto& sj : cell.sites) {
                const double dx = sj.cartesian.x - si.cartesian.x;
                const double dy = sj.cartesian.y - si.cartesian.y;
                const double dz = sj.cartesian.z - si.cartesian.z;
                const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
                terms += (d > p.tiny && d < p.r_cut) ? 1 : 0;
            }
        }
    }
    // The cache is built with 3 and 8.0, the values used for the recount's model and parameters.
    EXPECT_EQ(tav::SwapEnergyCache(s, 3, 8.0).stats().real_pair_terms, terms);
}

TEST(CacheCounters, EqualChargesGiveZeroDeltasCountedTwicePerPair) {
    tav::Structure s = triclinic_supercell();
    s.sites[0].oxidation = 1.5;
    s.sites[5].oxidation = 1.5;
    // Sites 0 and 5 were given equal charges above, so swapping them changes nothing.
    tav::SwapEnergyCache cache(s, 1, 8.0);
    const double total = cache.total_energy(s);
    const tav::CacheStats before = cache.stats();
    // Equal charges, the same site, and sites beyond the structure.
    const std::uint64_t n = s.sites.size();
    // Four cases that change nothing: equal charges, a site paired with itself, and pairs with one
    // index at or beyond n. Each must give three zero deltas, and apply_swap must accept it
    // without error.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs{{0, 5}, {3, 3}, {0, n}, {n + 7, 2}};
    for (const auto& [a, b] : pairs) {
        EXPECT_EQ(cache.swap_point_delta(s, a, b), 0.0);
        EXPECT_EQ(cache.swap_real_delta(s, a, b), 0.0);
        EXPECT_EQ(cache.swap_recip_delta(s, a, b), 0.0);
        cache.apply_swap(s, a, b);
    }
    const tav::CacheStats& after = cache.stats();
    // Each pair adds exactly two to diff_evaluations across its three delta calls and its commit,
    // and no incremental update is counted.
    EXPECT_EQ(after.diff_evaluations, before.diff_evaluations + 2 * static_cast<std::int64_t>(pairs.size()));
    EXPECT_EQ(after.real_incremental_updates, before.real_incremental_updates);
    EXPECT_EQ(after.recip_incremental_updates, before.recip_incremental_updates);
    // After four commits that change nothing, the total is bitwise the same as before.
    EXPECT_EQ(cache.total_energy(s), total);
}

TEST(CacheCounters, CommittedSwapCountsEachTermOnceAndNeedsNoRebuild) {
    tav::Structure s = triclinic_supercell();
    tav::SwapEnergyCache cache(s, 1, 8.0);
    cache.total_energy(s);
    const tav::CacheStats before = cache.stats();
    // The cache commits the swap and the caller mirrors it in the structure. The next total then
    // counts one incremental update and one cache evaluation per term, with no rebuild and no diff
    // evaluation.
    cache.apply_swap(s, 0, 1);
    std::swap(s.sites[0].oxidation, s.sites[1].oxidation);
    cache.total_energy(s);
    const tav::CacheStats& after = cache.stats();
    EXPECT_EQ(after.real_incremental_updates, before.real_incremental_updates + 1);
    EXPECT_EQ(after.point_incremental_updates, before.point_incremental_updates + 1);
    EXPECT_EQ(after.recip_incremental_updates, before.recip_incremental_updates + 1);
    EXPECT_EQ(after.recip_state_rebuilds, before.recip_state_rebuilds);
    EXPECT_EQ(after.diff_evaluations, before.diff_evaluations);
    EXPECT_EQ(after.real_cache_evaluations, before.real_cache_evaluations + 1);
}

TEST(CacheCounters, DirectChargeChangeRebuildsOnceAtTheNextTotal) {
    tav::Structure s = triclinic_supercell();
    tav::SwapEnergyCache cache(s, 1, 8.0);
    cache.total_energy(s);
    // The first total rebuilds the reciprocal state; a second total with the same charges does
    // not.
    EXPECT_EQ(cache.stats().recip_state_rebuilds, 1);
    cache.total_energy(s);
    EXPECT_EQ(cache.stats().recip_state_rebuilds, 1);
    // A charge changed directly in the structure makes the next total rebuild once and still match
    // the full sum.
    s.sites[2].oxidation = -3.0;
    EXPECT_NEAR(cache.total_energy(s), full_total(s, 1), kTolerance);
    EXPECT_EQ(cache.stats().recip_state_rebuilds, 2);
    // Each total call counts one cache evaluation per term: three calls give three of each.
    EXPECT_EQ(cache.stats().real_cache_evaluations, 3);
    EXPECT_EQ(cache.stats().point_cache_evaluations, 3);
    EXPECT_EQ(cache.stats().recip_cache_evaluations, 3);
}

TEST(CacheCounters, SiteUpdateCountsOnlyThroughTheTotalDelta) {
    tav::Structure s = triclinic_supercell();
    tav::SwapEnergyCache cache(s, 1, 8.0);
    const std::vector<std::uint64_t> indices{1, 4};
    // Unchanged values: zero deltas, empty structure-factor changes, one count.
    const std::vector<double> same{s.sites[1].oxidation, s.sites[4].oxidation};
    // With unchanged values and false as the last argument, the delta is zero, the changed list
    // and ds_cos stay empty, and no diff evaluation is counted.
    const tav::SiteUpdateDelta none = cache.compute_site_update_delta(s, indices, same, false);
    EXPECT_EQ(none.real_delta + none.point_delta + none.recip_delta, 0.0);
    EXPECT_TRUE(none.changed_indices.empty());
    EXPECT_TRUE(none.ds_cos.empty());
    EXPECT_EQ(cache.stats().diff_evaluations, 0);
    // The total-delta form of the same request counts one diff evaluation.
    EXPECT_EQ(cache.site_update_total_delta(s, indices, same), 0.0);
    EXPECT_EQ(cache.stats().diff_evaluations, 1);
    // Committing unchanged charges still writes the new kinds but counts no incremental update.
    cache.apply_site_update(s, indices, {"P", "Q"}, same);
    EXPECT_EQ(s.sites[1].kind, "P");
    EXPECT_EQ(cache.stats().real_incremental_updates, 0);

    const std::vector<double> changed{s.sites[1].oxidation, s.sites[4].oxidation + 1.0};
    // Only site 4 changes, by 1.0: it alone is listed, dq holds that step, and ds_cos has one
    // entry per reciprocal vector. With true as the last argument, this call counts a diff
    // evaluation.
    const tav::SiteUpdateDelta one = cache.compute_site_update_delta(s, indices, changed, true);
    ASSERT_EQ(one.changed_indices, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(one.dq, (std::vector<double>{1.0}));
    EXPECT_EQ(one.ds_cos.size(), static_cast<std::size_t>(cache.stats().recip_kpoint_terms));
    EXPECT_EQ(cache.stats().diff_evaluations, 2);
    // An empty kinds list leaves the kinds alone, so site 1 stays P. The commit counts no further
    // diff evaluation, one incremental update per term, and no new rebuild.
    cache.apply_site_update(s, indices, {}, changed);
    EXPECT_EQ(cache.stats().diff_evaluations, 2);
    EXPECT_EQ(cache.stats().real_incremental_updates, 1);
    EXPECT_EQ(cache.stats().point_incremental_updates, 1);
    EXPECT_EQ(cache.stats().recip_incremental_updates, 1);
    EXPECT_EQ(cache.stats().recip_state_rebuilds, 1);
    EXPECT_EQ(s.sites[1].kind, "P");
    expect_untouched_counters(cache.stats());
}

// ---------------------------------------------------------------------------
// The build's poll: a caller stops a long build by throwing from it.

TEST(CachePoll, IsAskedBetweenBlocksAndLeavesEveryResultBitForBit) {
    tav::Structure s = triclinic_supercell();
    std::mt19937 rng(11);
    randomise_charges(s, rng);
    tav::SwapEnergyCache plain(s, 2, 8.0);
    std::int64_t calls = 0;
    // The fourth constructor argument is a poll that the build calls while it sums.
    tav::SwapEnergyCache polled(s, 2, 8.0, [&calls] { ++calls; });
    // At least once per site and image cell and once per reciprocal vector.
    EXPECT_GE(calls, static_cast<std::int64_t>(s.sites.size()) + polled.stats().recip_kpoint_terms);
    // Being polled must leave every term, delta and pair count identical bit for bit.
    EXPECT_EQ(polled.real_energy(s), plain.real_energy(s));
    EXPECT_EQ(polled.point_energy(s), plain.point_energy(s));
    EXPECT_EQ(polled.recip_energy(s), plain.recip_energy(s));
    EXPECT_EQ(polled.swap_real_delta(s, 0, 5), plain.swap_real_delta(s, 0, 5));
    EXPECT_EQ(polled.swap_recip_delta(s, 0, 5), plain.swap_recip_delta(s, 0, 5));
    EXPECT_EQ(polled.stats().real_pair_terms, plain.stats().real_pair_terms);

    // The first ask, one in the middle of the sums and the last one: what the
    // poll throws ends the build there.
    for (const std::int64_t stop_at : {std::int64_t{1}, calls / 2, calls}) {
        std::int64_t asked = 0;
        // Throws at exactly the stop_at-th ask. The exception must leave the constructor, and
        // asked equal to stop_at shows the build asked nothing more after the throw.
        const tav::EwaldPoll stop = [&asked, stop_at] {
            if (++asked == stop_at) throw std::runtime_error("stop");
        };
        try {
            tav::SwapEnergyCache stopped(s, 2, 8.0, stop);
            // Reached only if the poll never threw during the build.
            ADD_FAILURE() << "not stopped at ask " << stop_at;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "stop");
        }
        EXPECT_EQ(asked, stop_at);
    }
}

// The full passes' poll, set by a caller that holds the interpreter through
// them: asked once per site of each pass, it changes no result, and what it
// throws at any of its asks ends the pass there, with nothing committed.
TEST(CachePoll, FullPassesAskOncePerSiteAndKeepEveryResultBitForBit) {
    tav::Structure s = triclinic_supercell();
    std::mt19937 rng(13);
    randomise_charges(s, rng);
    // Site 6 keeps its charge: the index check passes over three sites, the
    // update's rows over the two that change.
    const std::vector<std::uint64_t> changed{1, 4, 6};
    const std::vector<double> new_charges{s.sites[1].oxidation + 0.5, s.sites[4].oxidation - 1.0,
                                          s.sites[6].oxidation};
    const std::vector<std::string> new_kinds{"P", "Q", "R"};
    const auto n = static_cast<std::int64_t>(s.sites.size());
    // The real sum and the reciprocal rebuild; then the index check, the
    // two real row loops and the reciprocal row loop.
    const std::int64_t sum_asks = 2 * n;
    const std::int64_t update_asks = 3 + 3 * 2;

    tav::SwapEnergyCache plain(s, 2, 8.0);
    tav::SwapEnergyCache polled(s, 2, 8.0);
    std::int64_t calls = 0;
    const tav::EwaldPoll count = [&calls] { ++calls; };
    // poll_full_passes takes a pointer to the poll, and nullptr clears it later in this test. This
    // cache was built without a poll, so only the later passes ask.
    polled.poll_full_passes(&count);
    EXPECT_EQ(polled.total_energy(s), plain.total_energy(s));
    EXPECT_EQ(calls, sum_asks);
    calls = 0;
    EXPECT_EQ(polled.site_update_total_delta(s, changed, new_charges),
              plain.site_update_total_delta(s, changed, new_charges));
    EXPECT_EQ(calls, update_asks);
    calls = 0;
    // Separate copies, so each cache commits into its own structure and the two totals can be
    // compared.
    tav::Structure committed_plain = s;
    tav::Structure committed_polled = s;
    plain.apply_site_update(committed_plain, changed, new_kinds, new_charges);
    polled.apply_site_update(committed_polled, changed, new_kinds, new_charges);
    // The commit asks the same nine times as the delta alone.
    EXPECT_EQ(calls, update_asks);
    EXPECT_EQ(polled.total_energy(committed_polled), plain.total_energy(committed_plain));

    std::int64_t asked = 0;
    std::int64_t stop_at = 0;
    const tav::EwaldPoll stop = [&asked, &stop_at] {
        if (++asked == stop_at) throw std::runtime_error("stop");
    };
    // Tries every stopping point of the total's full pass; a fresh cache each time makes the pass
    // run from the start up to the throw.
    for (stop_at = 1; stop_at <= sum_asks; ++stop_at) {
        asked = 0;
        tav::SwapEnergyCache stopped(s, 2, 8.0);
        stopped.poll_full_passes(&stop);
        EXPECT_THROW(stopped.total_energy(s), std::runtime_error) << stop_at;
        EXPECT_EQ(asked, stop_at);
    }
    // One cache, set up once; its total is the reference that every aborted update must leave
    // unchanged.
    tav::SwapEnergyCache stopped(s, 2, 8.0);
    const double before = stopped.total_energy(s);
    for (stop_at = 1; stop_at <= update_asks; ++stop_at) {
        // The poll is set again each round because it is cleared at the end of the round.
        stopped.poll_full_passes(&stop);
        asked = 0;
        EXPECT_THROW(stopped.site_update_total_delta(s, changed, new_charges), std::runtime_error) << stop_at;
        EXPECT_EQ(asked, stop_at);
        asked = 0;
        tav::Structure kept = s;
        EXPECT_THROW(stopped.apply_site_update(kept, changed, new_kinds, new_charges), std::runtime_error)
            << stop_at;
        EXPECT_EQ(asked, stop_at);
        // An aborted apply must leave the listed sites' kinds and charges in the structure as they
        // were.
        for (const std::uint64_t i : changed) {
            EXPECT_EQ(kept.sites[i].kind, s.sites[i].kind);
            EXPECT_EQ(kept.sites[i].oxidation, s.sites[i].oxidation);
        }
        // With the poll cleared, the total must equal the reference bitwise, so no aborted delta
        // or apply committed anything.
        stopped.poll_full_passes(nullptr);
        EXPECT_EQ(stopped.total_energy(kept), before) << stop_at;
    }
    // None of the aborted updates counted an incremental update.
    EXPECT_EQ(stopped.stats().real_incremental_updates + stopped.stats().recip_incremental_updates, 0);
}

// ---------------------------------------------------------------------------
// Errors, in their order of checks; nothing is committed on any of them.

struct ErrorCase {
    // Case name, used by PrintTo and by the name generator of the instantiation.
    const char* name;
    // The call expected to throw, given the cache and the test's structure.
    std::function<void(tav::SwapEnergyCache&, tav::Structure&)> call;
    // Expected what() text, compared by content with EXPECT_STREQ.
    const char* message;
    bool refreshes_first;  // raised after the cached terms were refreshed
};

// PrintTo overload so gtest shows the case name in its output instead of the raw bytes of the
// struct.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class CacheErrors : public ::testing::TestWithParam<ErrorCase> {};

// Each case makes one failing call on a fresh cache. The test then checks the message, whether the
// cached terms were refreshed first, that nothing was counted or written into the structure, and
// that the cache still gives correct totals afterwards.
TEST_P(CacheErrors, RaiseTheirMessageAndCommitNothing) {
    const ErrorCase& c = GetParam();
    tav::Structure s = triclinic_supercell();
    const tav::Structure original = s;
    tav::SwapEnergyCache cache(s, 1, 8.0);
    try {
        c.call(cache, s);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.message);
    }
    // A rebuild count of 1 marks errors raised after the refresh and 0 those raised before it.
    EXPECT_EQ(cache.stats().recip_state_rebuilds, c.refreshes_first ? 1 : 0);
    EXPECT_EQ(cache.stats().real_incremental_updates + cache.stats().diff_evaluations, 0);
    for (std::size_t i = 0; i < s.sites.size(); ++i) {
        EXPECT_EQ(s.sites[i].kind, original.sites[i].kind);
        EXPECT_EQ(s.sites[i].oxidation, original.sites[i].oxidation);
    }
    EXPECT_NEAR(cache.total_energy_incremental(s), full_total(s, 1), kTolerance);
}

using Indices = std::vector<std::uint64_t>;
using Charges = std::vector<double>;

// The cases fix the order of checks: list lengths before the atom count, the atom count before any
// index check, index range and uniqueness after the refresh and reported for the first bad entry,
// listed sites before any refresh, and the new-kinds length before everything else.
INSTANTIATE_TEST_SUITE_P(
    Cases, CacheErrors,
    ::testing::Values(ErrorCase{"lengths",
                                [](auto& c, auto& s) {
                                    c.site_update_total_delta(s, Indices{0, 1}, Charges{1.0});
                                },
                                tav::kSiteUpdateLengthsMessage, false},
                      ErrorCase{"lengths_before_atom_count",
                                [](auto& c, auto& s) {
                                    tav::Structure shorter = s;
                                    shorter.sites.pop_back();
                                    // A structure one site short and a missing charge: the lengths
                                    // message wins, so lengths are checked before the atom count.
                                    c.compute_site_update_delta(shorter, Indices{0}, Charges{}, true);
                                },
                                tav::kSiteUpdateLengthsMessage, false},
                      ErrorCase{"atom_count",
                                [](auto& c, auto& s) {
                                    tav::Structure shorter = s;
                                    shorter.sites.pop_back();
                                    c.compute_site_update_delta(shorter, Indices{0}, Charges{1.0}, true);
                                },
                                tav::kCacheAtomCountMessage, false},
                      ErrorCase{
                          "range",
                          [](auto& c, auto& s) {
                              // An index equal to the site count is out of range.
                              c.site_update_total_delta(s, Indices{0, s.sites.size()}, Charges{1.0, 1.0});
                          },
                          tav::kChangedIndexRangeMessage, true},
                      ErrorCase{"unique_with_unchanged_values",
                                [](auto& c, auto& s) {
                                    const double q = s.sites[3].oxidation;
                                    // A repeated index errors even when its charges are unchanged,
                                    // so uniqueness is checked before unchanged entries are set
                                    // aside.
                                    c.site_update_total_delta(s, Indices{3, 3}, Charges{q, q});
                                },
                                tav::kChangedIndexUniqueMessage, true},
                      ErrorCase{"first_offending_entry_range",
                                [](auto& c, auto& s) {
                                    // Entry 99 is out of range before 2 repeats, so the range
                                    // message is raised.
                                    c.site_update_total_delta(s, Indices{2, 99, 2}, Charges{1.0, 1.0, 1.0});
                                },
                                tav::kChangedIndexRangeMessage, true},
                      ErrorCase{"first_offending_entry_unique",
                                [](auto& c, auto& s) {
                                    // Here the repeat of 2 comes before the bad index 99, so the
                                    // uniqueness message is raised.
                                    c.site_update_total_delta(s, Indices{2, 2, 99}, Charges{1.0, 1.0, 1.0});
                                },
                                tav::kChangedIndexUniqueMessage, true},
                      ErrorCase{"listed_site_out_of_range",
                                [](auto& c, auto& s) {
                                    // A listed total checks range without refreshing first, unlike
                                    // the update paths.
                                    c.total_energy_incremental(s, Indices{1, s.sites.size()});
                                },
                                tav::kChangedIndexRangeMessage, false},
                      ErrorCase{"listed_sites_out_of_order",
                                [](auto& c, auto& s) {
                                    // A list out of order and a list with a repeat share one
                                    // message: the listed sites must be strictly ascending.
                                    c.total_energy_incremental(s, Indices{4, 2});
                                },
                                tav::kChangedSitesOrderMessage, false},
                      ErrorCase{"listed_site_twice",
                                [](auto& c, auto& s) {
                                    c.total_energy_incremental(s, Indices{2, 2});
                                },
                                tav::kChangedSitesOrderMessage, false},
                      ErrorCase{"new_kinds_before_anything",
                                [](auto& c, auto& s) {
                                    // One kind for two indices: the kinds message wins over both
                                    // the repeated index and the too-short charge list.
                                    c.apply_site_update(s, Indices{2, 2}, {"A"}, Charges{1.0});
                                },
                                tav::kNewKindsLengthMessage, false},
                      ErrorCase{"apply_commits_nothing_on_a_bad_index",
                                [](auto& c, auto& s) {
                                    // The range error comes after the refresh; the 5.0 for site 1
                                    // must not reach the structure or the cache.
                                    c.apply_site_update(s, Indices{1, 200}, {"A", "B"}, Charges{5.0, 1.0});
                                },
                                tav::kChangedIndexRangeMessage, true},
                      ErrorCase{"structure_of_another_size",
                                [](auto& c, auto& s) {
                                    tav::Structure longer = s;
                                    longer.sites.push_back(longer.sites.front());
                                    // A structure with an extra site is rejected by its atom count
                                    // before any delta is computed.
                                    c.swap_real_delta(longer, 0, 1);
                                },
                                tav::kCacheAtomCountMessage, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------

TEST(CacheAllocation, SwapPathsAllocateNothingOnceTheReciprocalStateIsCurrent) {
    tav::Structure s = rock_salt_supercell();
    std::mt19937 rng(2);
    randomise_charges(s, rng);
    tav::SwapEnergyCache cache(s, 2, 8.0);
    // This first total brings the reciprocal state up to date before allocations are counted.
    cache.total_energy(s);
    // Counts the allocations made between start and stop.
    allocation_counter::start();
    double sum = 0.0;
    for (std::uint64_t a = 0; a < 8; ++a) {
        for (std::uint64_t b = a + 1; b < 16; ++b) {
            sum += (cache.swap_point_delta(s, a, b) + cache.swap_real_delta(s, a, b)) +
                   cache.swap_recip_delta(s, a, b);
        }
    }
    // A committed swap, a delta after it and the checked scan overloads must allocate nothing
    // either.
    cache.apply_swap(s, 0, 9);
    std::swap(s.sites[0].oxidation, s.sites[9].oxidation);
    sum += cache.swap_recip_delta(s, 1, 2);
    bool checked = false;
    sum += cache.swap_real_delta(s, 3, 12, checked) + cache.swap_recip_delta(s, 3, 12, checked);
    EXPECT_EQ(allocation_counter::stop(), 0);
    // Checking sum keeps the computed deltas in use.
    EXPECT_TRUE(std::isfinite(sum));
}

TEST(CacheAllocation, IncrementalTotalsAllocateNothingOnceTheirBuffersAreSized) {
    tav::Structure s = rock_salt_supercell();
    std::mt19937 rng(5);
    randomise_charges(s, rng);
    tav::SwapEnergyCache cache(s, 2, 8.0);
    cache.total_energy(s);
    const std::vector<std::uint64_t> all = [&] {
        std::vector<std::uint64_t> v(s.sites.size());
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = i;
        return v;
    }();
    // Sizes the scratch lists for every site changing at once.
    for (tav::Site& site : s.sites) site.oxidation += 0.5;
    // Listing all sites once sizes the scratch lists for the largest possible change.
    cache.total_energy_incremental(s, all);
    const std::vector<std::uint64_t> listed{1, 4, 6, 30};
    allocation_counter::start();
    double sum = 0.0;
    for (int round = 0; round < 6; ++round) {
        // Each round changes the listed sites and takes a listed total, then changes one more site
        // directly and takes a scanning total; neither may allocate.
        for (const std::uint64_t i : listed) s.sites[i].oxidation -= 0.25;
        sum += cache.total_energy_incremental(s, listed);
        s.sites[static_cast<std::size_t>(round)].oxidation += 1.0;
        sum += cache.total_energy_incremental(s);
    }
    EXPECT_EQ(allocation_counter::stop(), 0);
    EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
