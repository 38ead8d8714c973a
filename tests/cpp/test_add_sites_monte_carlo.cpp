/*
 * Tests the add-sites Monte Carlo: the mt19937 engine and the mesh shuffle with its rejection
 * draw, then building the mesh and its limits. It also tests minimum-image distances, neighbour
 * rules with inclusive windows, and spacing among added sites. The secondary-neighbour map turns
 * the rules into oxidation changes, whose conflicts are counted against a tolerance.
 * run_add_sites_trials then combines these steps, scoring each feasible trial with a
 * caller-supplied TrialEnergy and keeping the lowest. Hand-worked cases pin the exact draws for
 * seed 5489, and the last test forks a process to check that a seed gives the same bytes
 * elsewhere.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "add_sites_monte_carlo.h"

namespace {

using tav::AddedKind;
using tav::AddSitesMonteCarloOptions;
using tav::AddSitesMonteCarloResult;
using tav::AddSitesMonteCarloSpec;
using tav::NeighborKind;
using tav::OxidationModification;
using tav::Site;
using tav::Structure;
using tav::Vec3;

tav::Lattice cubic(double edge) { return {{edge, 0, 0}, {0, edge, 0}, {0, 0, edge}}; }

// The title is set so the tests can see that the input structure comes back unchanged. Sites are
// written as kind, x, y, z, oxidation.
Structure structure_of(const tav::Lattice& lattice, std::vector<Site> sites) {
    Structure s;
    s.title = "host";
    s.lattice = lattice;
    s.sites = std::move(sites);
    return s;
}

// ---------------------------------------------------------------- engine and shuffle

TEST(MeshShuffle, EngineIsTheStandardMersenneTwister) {
    std::mt19937 engine;  // default seed 5489
    EXPECT_EQ(engine(), 3499211612u);
    // One output has been drawn already, so discarding 9998 more makes the next output the
    // 10000th.
    engine.discard(9998);
    EXPECT_EQ(engine(), 4123659995u);  // the 10000th output fixed by the C++ standard
}

TEST(MeshShuffle, HandWorkedDrawsForFourPoints) {
    // Outputs of seed 5489: 3499211612, 581869302, 3890346734, 3586334585,
    // 545404204, 4161255391. None falls in a rejected top band, so the indices
    // are the outputs modulo 2, 3, 4:
    //   first shuffle  j = 0, 0, 2  -> [1,0,2,3] -> [2,0,1,3] -> [2,0,3,1]
    //   second shuffle j = 1, 1, 3  -> [2,0,3,1] -> [2,3,0,1] -> [2,3,0,1]
    std::mt19937 engine(5489u);
    std::vector<std::uint32_t> order{0, 1, 2, 3};
    // From the trace above: positions 1, 2 and 3 in turn swap with an index drawn from [0, i], and
    // each shuffle continues the same engine.
    tav::shuffle_mesh_order(order, engine);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 0, 3, 1}));
    tav::shuffle_mesh_order(order, engine);
    EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 0, 1}));
}

TEST(MeshShuffle, ShortListsDrawNothing) {
    std::mt19937 engine(5489u);
    std::vector<std::uint32_t> none;
    std::vector<std::uint32_t> one{7};
    tav::shuffle_mesh_order(none, engine);
    tav::shuffle_mesh_order(one, engine);
    EXPECT_EQ(one, std::vector<std::uint32_t>{7});
    // The engine still yields the first output of seed 5489, so neither list consumed a draw.
    EXPECT_EQ(engine(), 3499211612u);
}

// Hands out fixed outputs, to reach the rejection band.
struct ScriptedEngine {
    std::vector<std::uint32_t> outputs;
    std::size_t next = 0;
    // at() throws if the code under test asks for more outputs than were scripted, which fails the
    // test.
    std::uint32_t operator()() { return outputs.at(next++); }
};

TEST(MeshShuffle, DrawRejectsTheTopBand) {
    struct Case {
        std::uint32_t bound;
        std::vector<std::uint32_t> outputs;
        std::uint32_t index;
        std::size_t used;
    };
    const Case cases[] = {
        // 2^32 - 1 = 6 * 715827882 + 3: outputs from 4294967292 up are redrawn.
        {5, {4294967292u, 4294967295u, 11u}, 5, 3},
        {5, {4294967291u}, 5, 1},
        // A range that divides 2^32 has no band.
        {1, {4294967295u}, 1, 1},
        {3, {4294967295u}, 3, 1},
        // 2^32 - 1 = 3 * 1431655765: only the largest output is redrawn.
        {2, {4294967295u, 4294967294u}, 2, 2},
        {0, {12345u}, 0, 1},
    };
    // Each case gives an inclusive upper bound, the scripted outputs, the expected index and the
    // number of outputs used. The index is the first accepted output modulo bound + 1, for example
    // 11 mod 6 = 5. Even bound 0 uses one output.
    for (const Case& c : cases) {
        ScriptedEngine engine{c.outputs};
        EXPECT_EQ(tav::draw_mesh_index(c.bound, engine), c.index) << c.bound;
        EXPECT_EQ(engine.next, c.used) << c.bound;
    }
}

// ---------------------------------------------------------------- mesh

TEST(AddMesh, PointsInOrder) {
    // x varies slowest and z fastest. Each axis gets the largest count of points whose spacing by
    // step stays below 1.
    const auto points = tav::build_add_mesh_points({0.5, 0.5, 1.0});
    ASSERT_EQ(points.size(), 4u);
    const double expected[4][3] = {{0, 0, 0}, {0, 0.5, 0}, {0.5, 0, 0}, {0.5, 0.5, 0}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(points[i].x, expected[i][0]);
        EXPECT_EQ(points[i].y, expected[i][1]);
        EXPECT_EQ(points[i].z, expected[i][2]);
    }
    const auto thirds = tav::build_add_mesh_points({0.3, 0.25, 1.0});
    ASSERT_EQ(thirds.size(), 12u);
    // The exact equality shows that coordinates are index times step rather than a running sum.
    EXPECT_EQ(thirds.back().x, 2 * 0.3);
    EXPECT_EQ(thirds.back().y, 0.75);
    // 1/(1/99) is 98.99999999999999 in double; the slack makes it 99 points.
    EXPECT_EQ(tav::build_add_mesh_points({1.0 / 99.0, 1.0, 1.0}).size(), 99u);
    // A step of 0.7 fits only the point at 0.
    EXPECT_EQ(tav::build_add_mesh_points({0.7, 1.0, 1.0}).size(), 1u);
}

TEST(AddMesh, RejectsStepsOutsideTheUnitInterval) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A step too fine on an earlier axis does not hide a later one out of range.
    const Vec3 bad[] = {{1.5, 0.5, 0.5},       {0.0, 0.5, 0.5},   {0.5, -0.1, 0.5},   {0.5, 0.5, nan},
                        {0.5, 0.5, 1.0000001}, {1e-10, 0.0, 1.0}, {1e-300, 1.0, -1.0}};
    for (const Vec3& v : bad) {
        try {
            tav::build_add_mesh_points(v);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "AddMeshes values must be in (0, 1]");
        }
    }
}

TEST(AddMesh, RejectsMeshesTooLargeToNumber) {
    // 1e-5 by 1e-5 gives 1e10 points, above 2^32, and 1 / 4.9e-324 overflows to infinity.
    for (const Vec3& v : {Vec3{1e-300, 1, 1}, Vec3{1e-5, 1e-5, 1}, Vec3{4.9e-324, 1, 1}}) {
        try {
            tav::build_add_mesh_points(v);
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "AddMeshes values give more mesh points than a 32-bit index can number");
        }
    }
}

// ---------------------------------------------------------------- distances and rules

TEST(MinImageDistance, HandWorkedCases) {
    const tav::Lattice l = cubic(4.0);
    // 0.125 minus (0.875 - 1) is 0.25 of a 4 A edge, 1 A.
    EXPECT_EQ(tav::min_image_distance(l, {0.125, 0, 0}, {0.875, 0, 0}), 1.0);
    EXPECT_EQ(tav::min_image_distance(l, {0, 0, 0}, {0.5, 0.5, 0.5}), std::sqrt(12.0));
    // Not wrapped first: only shifts of -1, 0, 1 are tried.
    EXPECT_EQ(tav::min_image_distance(l, {0, 0, 0}, {2.5, 0, 0}), 6.0);
    // The difference is formed as p - (q + shift), which fixes the last bits:
    // 0.3 - (0.8 - 1) is 0.49999999999999994, (0.3 - 0.8) + 1 would be 0.5.
    EXPECT_EQ(tav::min_image_distance(cubic(1.0), {0.3, 0, 0}, {0.8, 0, 0}), 0.49999999999999994);
    // The running minimum starts at 1e18.
    EXPECT_EQ(tav::min_image_distance(l, {0, 0, 0}, {1e30, 0, 0}), 1e18);
    // A hexagonal cell: the image across the obtuse corner is nearer.
    const tav::Lattice hex{{1, 0, 0}, {-0.5, std::sqrt(3.0) / 2, 0}, {0, 0, 10}};
    // The shift (1, 1) turns the difference into (-0.1, -0.1), which in Cartesian is (-0.05,
    // -0.0866), a length of 0.1.
    EXPECT_NEAR(tav::min_image_distance(hex, {0, 0, 0}, {0.9, 0.9, 0}), 0.1, 1e-12);
}

// O0 and O2 are both 1 A from the candidate; Mn1 is 3 A away.
Structure rule_host() {
    // The candidate used below sits at (0.5, 0.5, 0.25). O0 and O2 each lie 0.25 of the edge away
    // along z, while Mn1 lies at (2, 2, 1) A, so sqrt(9) = 3.
    return structure_of(cubic(4.0),
                        {{"O", 0.5, 0.5, 0.5, -2.0}, {"Mn", 0.0, 0.0, 0.5, 3.0}, {"O", 0.5, 0.5, 0.0, -2.0}});
}

AddedKind kind_with(std::vector<NeighborKind> rules) {
    AddedKind k;
    k.kind = "Li";
    k.n_added = 1;
    k.oxidation = 1.0;
    k.neighbor_kinds = std::move(rules);
    return k;
}

// Each rule reads as kind, oxidation change, lowest distance and highest distance. The result
// holds the nearest matching site for each rule in turn, or nothing at all when any rule finds no
// site in its window.
TEST(NeighborRules, WindowsAreInclusiveAndTiesKeepTheLowerIndex) {
    const Structure host = rule_host();
    const Site candidate{"Li", 0.5, 0.5, 0.25, 1.0};
    struct Case {
        std::vector<NeighborKind> rules;
        std::vector<std::int32_t> nearest;
    };
    const Case cases[] = {
        {{{"O", 0, 1.0, 1.0}}, {0}},
        {{{"O", 0, 1.0, 3.0}, {"Mn", 0, 3.0, 3.0}}, {0, 1}},
        {{{"O", 0, 1.0000001, 2.0}}, {}},
        {{{"O", 0, 0.0, 0.9999999}}, {}},
        {{{"Mn", 0, 0.0, 2.9}}, {}},
        {{{"O", 0, 0.0, 5.0}, {"Co", 0, 0.0, 20000}}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const AddedKind kind = kind_with(c.rules);
        // The first case ties O0 and O2 at 1 A and keeps index 0. A missing kind such as Co
        // empties the result even with a wide window.
        EXPECT_EQ(tav::nearest_site_per_rule(host, candidate, kind), c.nearest);
        // No rules at all counts as satisfied, even though the list of nearest sites is empty.
        EXPECT_EQ(tav::neighbor_rules_satisfied(host, candidate, kind),
                  c.rules.empty() || !c.nearest.empty());
    }
}

// The O site lies 12000 A away, beyond a 10000 A bound, but within any upper bound above 10000,
// which the test treats as no upper limit. The lower bound still applies.
TEST(NeighborRules, UpperBoundAboveTenThousandMeansNone) {
    const Structure far = structure_of(cubic(30000.0), {{"O", 0.4, 0, 0, -2.0}});
    const Site candidate{"Li", 0, 0, 0, 1.0};
    const double distance = tav::min_image_distance(far.lattice, {0, 0, 0}, {0.4, 0, 0});
    ASSERT_EQ(distance, 12000.0);
    EXPECT_FALSE(tav::neighbor_rules_satisfied(far, candidate, kind_with({{"O", 0, 0, 10000.0}})));
    EXPECT_TRUE(tav::neighbor_rules_satisfied(far, candidate, kind_with({{"O", 0, 0, 10000.5}})));
    EXPECT_TRUE(tav::neighbor_rules_satisfied(far, candidate, kind_with({{"O", 0, 0, 20000.0}})));
    EXPECT_FALSE(tav::neighbor_rules_satisfied(far, candidate, kind_with({{"O", 0, 12000.5, 20000.0}})));
}

// The last argument is the index of the first added site; only sites from there on are compared
// with the candidate.
TEST(AddedSiteSpacing, OnlySitesAddedInTheTrialCount) {
    // Two input sites, then one added site at (0.5, 0, 0).
    Structure s = structure_of(cubic(4.0), {{"O", 0.25, 0, 0, -2}, {"O", 0.75, 0, 0, -2}});
    s.sites.push_back({"Li", 0.5, 0, 0, 1});
    const Site candidate{"Li", 0.25, 0, 0, 1};  // on an input site, 1 A from the added one
    // The spacing test is inclusive: 1 A passes a 1 A minimum, and the candidate on top of an
    // input site does not count.
    EXPECT_TRUE(tav::added_site_spacing_ok(s, candidate, 1.0, 2));
    EXPECT_FALSE(tav::added_site_spacing_ok(s, candidate, 1.0000001, 2));
    EXPECT_TRUE(tav::added_site_spacing_ok(s, candidate, 0.0, 2));
    // An index equal to the site count leaves no site to compare.
    EXPECT_TRUE(tav::added_site_spacing_ok(s, candidate, 5.0, 3)) << "no added site yet";
}

// ---------------------------------------------------------------- secondary map and changes

Structure chain_host() {
    // Along a: O0 at 0, Mn1 at 1 A, Mn2 at 2 A, O3 at 3 A (cell edge 4 A).
    return structure_of(
        cubic(4.0),
        {{"O", 0.0, 0, 0, -2}, {"Mn", 0.25, 0, 0, 3}, {"Mn", 0.5, 0, 0, 3}, {"O", 0.75, 0, 0, -2}});
}

// For each site of the first rule's kind, the map stores the nearest site of the second rule's
// kind and that rule's change; the third rule plays no part. Example: O3 at 3 A has Mn2 at 1 A and
// Mn1 at 2 A, so its entry is 2.
TEST(SecondaryNeighborMap, NearestSecondaryKindOfEachPrimarySite) {
    const Structure host = chain_host();
    const auto map = tav::build_secondary_neighbor_map(
        host, kind_with({{"O", -0.5, 0, 5}, {"Mn", 1.0, 0, 5}, {"Mn", 2.0, 0, 5}}));
    // Sites not of the primary kind get -1 and a change of 0.
    EXPECT_EQ(map.indices, (std::vector<std::int32_t>{1, -1, -1, 2}));
    EXPECT_EQ(map.doxidations, (std::vector<double>{1.0, 0.0, 0.0, 1.0}));

    // Without a second rule, or with no charge change after the first, the map is empty.
    for (const auto& rules : {std::vector<NeighborKind>{{"O", -0.5, 0, 5}},
                              std::vector<NeighborKind>{{"O", -0.5, 0, 5}, {"Mn", 1e-16, 0, 5}}}) {
        // A change of 1e-16 counts as no change, so the map stays empty.
        const auto none = tav::build_secondary_neighbor_map(host, kind_with(rules));
        EXPECT_EQ(none.indices, (std::vector<std::int32_t>(4, -1)));
        EXPECT_EQ(none.doxidations, (std::vector<double>(4, 0.0)));
    }

    // Equal distances keep the lower index: Mn at 1 A on both sides of O.
    const Structure tie =
        structure_of(cubic(4.0), {{"O", 0, 0, 0, -2}, {"Mn", 0.75, 0, 0, 3}, {"Mn", 0.25, 0, 0, 3}});
    const auto tie_map =
        tav::build_secondary_neighbor_map(tie, kind_with({{"O", -0.5, 0, 5}, {"Mn", 1.0, 0, 5}}));
    // The Mn at x = 0.75 is 1 A from O across the cell boundary, the same as the Mn at 0.25, so
    // the lower index 1 wins.
    EXPECT_EQ(tie_map.indices, (std::vector<std::int32_t>{1, -1, -1}));
}

TEST(OxidationModifications, PrimaryNeighbourCarriesTheSecondary) {
    const Structure host = chain_host();
    const AddedKind kind = kind_with({{"O", -0.5, 0, 5}, {"Mn", 1.0, 0, 5}});
    const auto map = tav::build_secondary_neighbor_map(host, kind);
    // One modification per rule, built from the nearest site of each rule.
    const auto mods = tav::build_oxidation_modifications({0, 2}, kind, map);
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].site_index, 0);
    EXPECT_EQ(mods[0].doxidation, -0.5);
    EXPECT_EQ(mods[0].secondary_site_index, 1);
    EXPECT_EQ(mods[0].secondary_doxidation, 1.0);
    EXPECT_EQ(mods[1].site_index, 2);
    EXPECT_EQ(mods[1].doxidation, 1.0);
    // Site 2 is an Mn, not a primary O, so it carries no secondary change.
    EXPECT_EQ(mods[1].secondary_site_index, -1);
    EXPECT_EQ(mods[1].secondary_doxidation, 0.0);
    // A neighbour added in the trial lies beyond the map.
    const auto added = tav::build_oxidation_modifications({7, 2}, kind, map);
    // Index 7 lies past the input sites that the map covers, so it gets no secondary.
    EXPECT_EQ(added[0].secondary_site_index, -1);
}

TEST(OxidationModifications, ConflictCounting) {
    // A change of -0.5 on site 0, with +1.0 on its secondary, site 1.
    const OxidationModification on0{0, -0.5, 1, 1.0};
    struct Case {
        std::vector<OxidationModification> accumulated;
        std::vector<OxidationModification> added;
        std::int32_t tolerance;
        bool conflict;
    };
    const Case cases[] = {
        {{}, {on0}, 0, false},
        {{on0}, {{0, -0.5, -1, 0.0}}, 0, true},
        {{on0}, {{0, -0.5, -1, 0.0}}, 1, false},
        {{on0, on0}, {{0, -0.5, -1, 0.0}}, 1, true},
        {{on0}, {{0, 1e-16, -1, 0.0}}, 0, false},  // no charge change on the shared site
        {{on0}, {{5, -0.5, 1, 1.0}}, 0, true},     // shared secondary
        {{on0}, {{5, -0.5, 1, 1e-16}}, 0, false},
        {{on0}, {{1, -0.5, -1, 0.0}}, 0, false},  // primary is not compared with secondary
        {{on0}, {{-1, -0.5, 1, 1.0}}, 0, false},  // no site
        {{on0}, {on0}, 1, true},                  // primary and secondary both count
        {{on0}, {on0}, 2, false},
    };
    // A conflict arises when the new changes touch sites that already carry changes more times
    // than the tolerance allows. Primary sites count against primaries and secondaries against
    // secondaries, and near-zero changes or index -1 do not count. Example: on0 against on0
    // matches twice, which conflicts with tolerance 1 but not with tolerance 2.
    for (const Case& c : cases) {
        EXPECT_EQ(tav::modifications_conflict(c.accumulated, c.added, c.tolerance), c.conflict);
    }
}

// ---------------------------------------------------------------- trial loop

// One O at the cell centre; of the 2 x 2 x 1 mesh points, (0, 0.5, 0) and
// (0.5, 0, 0) lie 2.83 A from it, (0.5, 0.5, 0) 2.0 A and (0, 0, 0) 3.46 A.
Structure oxygen_host() { return structure_of(cubic(4.0), {{"O", 0.5, 0.5, 0.5, -2.0}}); }

// A 2 x 2 x 1 mesh and one Li kind that needs an O between 1.9 and 2.9 A and lowers it by 0.5; of
// oxygen_host's four points, only (0, 0, 0) falls outside.
AddSitesMonteCarloSpec mesh_spec(std::int32_t n_added, double min_distance, std::int32_t trials) {
    AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.5, 0.5, 1.0};
    spec.min_distance_between_added_sites = min_distance;
    spec.n_monte_carlo = trials;
    spec.added_kinds = {kind_with({{"O", -0.5, 1.9, 2.9}})};
    spec.added_kinds[0].n_added = n_added;
    return spec;
}

AddSitesMonteCarloOptions seeded(std::uint32_t seed) {
    AddSitesMonteCarloOptions options;
    options.random_seed = seed;
    return options;
}

// A stand-in energy that prefers added sites with large x + 2y.
double placement_energy(const Structure& s) {
    double e = 0.0;
    for (const Site& site : s.sites) {
        // Energies per mesh point: (0.5, 0, 0) gives -0.5, (0, 0.5, 0) gives -1.0 and (0.5, 0.5,
        // 0) gives -1.5.
        if (site.kind != "O") e -= site.x + 2.0 * site.y;
    }
    return e;
}

// A set, so the order of added sites and any duplicates are ignored.
std::set<std::tuple<double, double, double>> added_positions(const Structure& s, std::size_t from) {
    std::set<std::tuple<double, double, double>> out;
    for (std::size_t i = from; i < s.sites.size(); ++i) {
        out.insert({s.sites[i].x, s.sites[i].y, s.sites[i].z});
    }
    return out;
}

TEST(AddSitesTrials, NothingToDoReturnsTheInput) {
    const Structure host = oxygen_host();
    int calls = 0;
    const tav::TrialEnergy count = [&calls](const Structure&) { return ++calls, 0.0; };
    AddSitesMonteCarloSpec no_trials = mesh_spec(1, 0, 0);
    // Zero trials return before the mesh is validated, so these invalid values are accepted.
    no_trials.add_meshes = {7, 0, -1};  // not checked
    AddSitesMonteCarloSpec no_kinds = mesh_spec(1, 0, 5);
    no_kinds.added_kinds.clear();
    no_kinds.add_meshes = {0, 0, 0};
    for (const auto& spec : {no_trials, no_kinds}) {
        const AddSitesMonteCarloResult r = tav::run_add_sites_trials(host, spec, seeded(1), count);
        EXPECT_TRUE(r.success);
        EXPECT_EQ(r.best_energy, 0.0);
        EXPECT_EQ(r.accepted_trials, 0);
        EXPECT_EQ(r.attempted_trials, 0);
        EXPECT_TRUE(r.log.empty());
        ASSERT_EQ(r.best_structure.sites.size(), 1u);
        EXPECT_EQ(r.best_structure.title, "host");
    }
    // The energy callback is never called when there is no work.
    EXPECT_EQ(calls, 0);
}

TEST(AddSitesTrials, BadMeshThrowsWhenThereIsWork) {
    AddSitesMonteCarloSpec spec = mesh_spec(1, 0, 1);
    // The same invalid mesh fails once there is a trial to run.
    spec.add_meshes = {0.5, 1.5, 0.5};
    try {
        tav::run_add_sites_trials(oxygen_host(), spec, seeded(1), placement_energy);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AddMeshes values must be in (0, 1]");
    }
}

TEST(AddSitesTrials, HandWorkedFirstTrial) {
    // Seed 5489: the trial shuffle gives [2,0,3,1], the kind's shuffle
    // [2,3,0,1]; point 2 = (0.5, 0, 0) is allowed and taken first.
    const AddSitesMonteCarloResult r =
        tav::run_add_sites_trials(oxygen_host(), mesh_spec(1, 0, 1), seeded(5489), placement_energy);
    ASSERT_TRUE(r.success);
    ASSERT_EQ(r.best_structure.sites.size(), 2u);
    const Site& li = r.best_structure.sites[1];
    EXPECT_EQ(li.kind, "Li");
    EXPECT_EQ(li.x, 0.5);
    EXPECT_EQ(li.y, 0.0);
    EXPECT_EQ(li.z, 0.0);
    EXPECT_EQ(li.oxidation, 1.0);
    // O changes from -2 to -2.5 by the rule's -0.5, and the energy is -(0.5 + 2 * 0) = -0.5.
    EXPECT_EQ(r.best_structure.sites[0].oxidation, -2.5);
    EXPECT_EQ(r.best_energy, -0.5);
    EXPECT_EQ(r.attempted_trials, 1);
    EXPECT_EQ(r.accepted_trials, 1);
}

TEST(AddSitesTrials, KindWithoutRulesTakesTheFirstPointThatKeepsSpacing) {
    // Seed 5489 as above, and the third shuffle gives [2,3,1,0]: without
    // spacing both sites land on point 2; with 1 A spacing the second takes
    // point 3 = (0.5, 0.5, 0), 2 A away.
    AddSitesMonteCarloSpec spec = mesh_spec(2, 0, 1);
    spec.added_kinds[0].neighbor_kinds.clear();
    const Structure host = oxygen_host();
    const auto stacked = tav::run_add_sites_trials(host, spec, seeded(5489), placement_energy);
    ASSERT_EQ(stacked.best_structure.sites.size(), 3u);
    EXPECT_EQ(stacked.best_structure.sites[2].x, 0.5);
    EXPECT_EQ(stacked.best_structure.sites[2].y, 0.0);
    // Without rules, the O's oxidation stays at its input value.
    EXPECT_EQ(stacked.best_structure.sites[0].oxidation, -2.0) << "no rule, no charge change";

    spec.min_distance_between_added_sites = 1.0;
    const auto spaced = tav::run_add_sites_trials(host, spec, seeded(5489), placement_energy);
    ASSERT_EQ(spaced.best_structure.sites.size(), 3u);
    EXPECT_EQ(spaced.best_structure.sites[1].x, 0.5);
    EXPECT_EQ(spaced.best_structure.sites[1].y, 0.0);
    EXPECT_EQ(spaced.best_structure.sites[2].x, 0.5);
    // The second site is 2 A from the first, which clears the 1 A spacing.
    EXPECT_EQ(spaced.best_structure.sites[2].y, 0.5);
}

TEST(AddSitesTrials, EveryTrialFillsExactlyTheAllowedPoints) {
    // Three sites, three allowed points, one shared O: the second and third
    // placements succeed only after the conflict tolerance is relaxed.
    const std::set<std::tuple<double, double, double>> allowed = {{0, 0.5, 0}, {0.5, 0, 0}, {0.5, 0.5, 0}};
    for (std::uint32_t seed : {0u, 1u, 42u, 5489u}) {
        std::vector<Structure> seen;
        const tav::TrialEnergy record = [&seen](const Structure& s) {
            seen.push_back(s);
            return 0.0;
        };
        // Six trials, each placing three sites with 1 A spacing; all three allowed points lie at
        // least 2 A apart.
        const auto r = tav::run_add_sites_trials(oxygen_host(), mesh_spec(3, 1.0, 6), seeded(seed), record);
        ASSERT_TRUE(r.success);
        EXPECT_EQ(r.accepted_trials, 6);
        ASSERT_EQ(seen.size(), 6u);
        for (const Structure& s : seen) {
            ASSERT_EQ(s.sites.size(), 4u);
            EXPECT_EQ(added_positions(s, 1), allowed);
            // Three -0.5 changes on the one O: -2 - 1.5 = -3.5.
            EXPECT_EQ(s.sites[0].oxidation, -3.5);
        }
        // Equal energies keep the first feasible trial.
        EXPECT_EQ(added_positions(r.best_structure, 1), allowed);
        // Every energy is 0, so the best stays the first trial's structure, in its own site order.
        EXPECT_EQ(r.best_structure.sites[1].x, seen[0].sites[1].x);
        EXPECT_EQ(r.best_structure.sites[1].y, seen[0].sites[1].y);
    }
}

TEST(AddSitesTrials, InfeasibleRunsSaySo) {
    // Four sites but only three allowed points; a negative count never fits.
    for (const auto& spec : {mesh_spec(4, 0.5, 3), mesh_spec(-1, 0.0, 3)}) {
        int calls = 0;
        const tav::TrialEnergy count = [&calls](const Structure&) { return ++calls, 0.0; };
        AddSitesMonteCarloSpec monitored = spec;
        monitored.monte_carlo_monitor_index = 1;
        const auto r = tav::run_add_sites_trials(oxygen_host(), monitored, seeded(3), count);
        EXPECT_FALSE(r.success);
        // With no feasible trial, best_energy keeps its starting value of 1e18, and the result
        // keeps the input's oxidations.
        EXPECT_EQ(r.best_energy, 1e18);
        EXPECT_EQ(r.attempted_trials, 3);
        EXPECT_EQ(r.accepted_trials, 0);
        // Even with the monitor at every trial, the log holds only this one line.
        EXPECT_EQ(r.log, std::vector<std::string>{"no_feasible_added_site_configuration"});
        ASSERT_EQ(r.best_structure.sites.size(), 1u);
        EXPECT_EQ(r.best_structure.sites[0].oxidation, -2.0);
        EXPECT_EQ(calls, 0);
    }
}

TEST(AddSitesTrials, SpacingLeavesSomeTrialsInfeasible) {
    // With 2.1 A spacing only (0, 0.5, 0) and (0.5, 0, 0) fit together;
    // a trial that starts on (0.5, 0.5, 0) cannot place its second site.
    AddSitesMonteCarloSpec spec = mesh_spec(2, 2.1, 40);
    spec.monte_carlo_monitor_index = 1;
    std::vector<double> energies;
    const tav::TrialEnergy record = [&energies](const Structure& s) {
        // (0, 0.5, 0) and (0.5, 0, 0) lie 2.83 A apart, while (0.5, 0.5, 0) lies 2.0 A from each
        // of them. Every feasible trial therefore gives -1.0 - 0.5 = -1.5.
        energies.push_back(placement_energy(s));
        return energies.back();
    };
    const auto r = tav::run_add_sites_trials(oxygen_host(), spec, seeded(7), record);
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.attempted_trials, 40);
    EXPECT_GT(r.accepted_trials, 0);
    EXPECT_LT(r.accepted_trials, 40);
    EXPECT_EQ(static_cast<std::size_t>(r.accepted_trials), energies.size());
    EXPECT_EQ(added_positions(r.best_structure, 1),
              (std::set<std::tuple<double, double, double>>{{0, 0.5, 0}, {0.5, 0, 0}}));
    // One line per feasible trial, with the running count.
    ASSERT_EQ(r.log.size(), energies.size());
    for (std::size_t i = 0; i < r.log.size(); ++i) {
        // The count of accepted trials rises by one per line, and the best is already -1.5 on the
        // first line.
        const std::string needle = " accepted=" + std::to_string(i + 1) + " best_energy=-1.5";
        EXPECT_NE(r.log[i].find(needle), std::string::npos) << r.log[i];
    }
}

TEST(AddSitesTrials, BestIsTheLowestEnergy) {
    std::vector<double> energies;
    const tav::TrialEnergy record = [&energies](const Structure& s) {
        energies.push_back(placement_energy(s));
        return energies.back();
    };
    AddSitesMonteCarloSpec spec = mesh_spec(1, 0, -30);  // the count's magnitude is used
    const auto r = tav::run_add_sites_trials(oxygen_host(), spec, seeded(11), record);
    EXPECT_EQ(r.attempted_trials, 30);
    ASSERT_EQ(energies.size(), 30u);
    double lowest = energies[0];
    for (double e : energies) lowest = std::min(lowest, e);
    EXPECT_EQ(r.best_energy, lowest);
    EXPECT_EQ(placement_energy(r.best_structure), r.best_energy);
    for (double e : energies) {
        // Only the three allowed points can be taken, so only their three energies appear.
        EXPECT_TRUE(e == -0.5 || e == -1.0 || e == -1.5) << e;
    }
}

TEST(AddSitesTrials, MonitorLines) {
    AddSitesMonteCarloSpec spec = mesh_spec(1, 0, 25);
    spec.monte_carlo_monitor_index = 10;
    const tav::TrialEnergy constant = [](const Structure&) { return -12.3456789; };
    const auto r = tav::run_add_sites_trials(oxygen_host(), spec, seeded(2), constant);
    // With a monitor index of 10 over 25 trials, lines appear at the first trial and at trials 10
    // and 20. -12.3456789 prints as -12.3457.
    EXPECT_EQ(r.log, (std::vector<std::string>{"trial=1 accepted=1 best_energy=-12.3457",
                                               "trial=10 accepted=10 best_energy=-12.3457",
                                               "trial=20 accepted=20 best_energy=-12.3457"}));

    // Six significant digits in the %g form, for a falling best energy.
    spec.n_monte_carlo = 6;
    spec.monte_carlo_monitor_index = 1;
    // Each value is lower than the one before, so each trial sets a new best and logs it. The last
    // value, -123456.5, must print as -123456 at six significant digits.
    const std::vector<double> values = {1e6, 100000.0, 8.0, 1e-07, -0.0001, -123456.5};
    std::size_t next = 0;
    const tav::TrialEnergy falling = [&](const Structure&) { return values[next++]; };
    const auto g = tav::run_add_sites_trials(oxygen_host(), spec, seeded(2), falling);
    EXPECT_EQ(g.log,
              (std::vector<std::string>{
                  "trial=1 accepted=1 best_energy=1e+06", "trial=2 accepted=2 best_energy=100000",
                  "trial=3 accepted=3 best_energy=8", "trial=4 accepted=4 best_energy=1e-07",
                  "trial=5 accepted=5 best_energy=-0.0001", "trial=6 accepted=6 best_energy=-123456"}));
}

TEST(AddSitesTrials, SecondaryChangeFollowsThePrimaryNeighbour) {
    // Li must sit within 0.5 A of an O: only the mesh point (0, 0, 0) does. The
    // nearest O is O0 (-0.5), the nearest Mn to the candidate is Mn1 (+1),
    // and Mn1 is also O0's nearest Mn, so it gets the secondary +1 as well.
    AddSitesMonteCarloSpec spec;
    spec.add_meshes = {0.5, 0.5, 0.5};
    spec.n_monte_carlo = 1;
    spec.added_kinds = {kind_with({{"O", -0.5, 0.0, 0.5}, {"Mn", 1.0, 0.0, 20000}})};
    const auto r = tav::run_add_sites_trials(chain_host(), spec, seeded(9), placement_energy);
    ASSERT_TRUE(r.success);
    const auto& sites = r.best_structure.sites;
    ASSERT_EQ(sites.size(), 5u);
    EXPECT_EQ(sites[0].oxidation, -2.5);
    // Mn1 gets +1 from the second rule and another +1 as O0's secondary: 3 + 2 = 5.
    EXPECT_EQ(sites[1].oxidation, 5.0);
    EXPECT_EQ(sites[2].oxidation, 3.0);
    EXPECT_EQ(sites[3].oxidation, -2.0);
    // The Li sits on the mesh point (0, 0, 0), on top of O0.
    EXPECT_EQ(sites[4].x, 0.0);
}

TEST(AddSitesTrials, KindsFollowTheInputInSpecOrder) {
    AddSitesMonteCarloSpec spec = mesh_spec(1, 0.5, 2);
    AddedKind none;
    none.kind = "Na";
    none.n_added = 0;
    AddedKind free_kind;
    free_kind.kind = "K";
    free_kind.n_added = 2;
    free_kind.oxidation = 0.5;
    spec.added_kinds.push_back(none);
    spec.added_kinds.push_back(free_kind);
    const auto r = tav::run_add_sites_trials(oxygen_host(), spec, seeded(4), placement_energy);
    // The Na kind adds nothing, while Li and then two K sites follow the input site in the order
    // of the spec.
    ASSERT_TRUE(r.success);
    const auto& sites = r.best_structure.sites;
    ASSERT_EQ(sites.size(), 4u);
    EXPECT_EQ(sites[0].kind, "O");
    EXPECT_EQ(sites[1].kind, "Li");
    EXPECT_EQ(sites[2].kind, "K");
    EXPECT_EQ(sites[3].kind, "K");
    EXPECT_EQ(sites[3].oxidation, 0.5);
    EXPECT_EQ(added_positions(r.best_structure, 1).size(), 3u) << "spacing keeps the sites apart";
}

TEST(AddSitesTrials, RefusesMoreSitesThanIndicesCanNumber) {
    // One input site plus 2^31 - 1 added sites would need an index above the int32 range.
    AddSitesMonteCarloSpec spec = mesh_spec(std::numeric_limits<std::int32_t>::max(), 0, 1);
    try {
        tav::run_add_sites_trials(oxygen_host(), spec, seeded(0), placement_energy);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Add-sites Monte Carlo would hold more sites than a 32-bit index can number");
    }
}

// Every number of a result, as raw bytes.
std::string fingerprint(const AddSitesMonteCarloResult& r) {
    std::string out;
    // Doubles go in as raw bytes, so a difference in any bit, even between 0.0 and -0.0, changes
    // the fingerprint.
    auto put = [&out](double v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); };
    put(r.best_energy);
    out += std::to_string(r.accepted_trials) + "/" + std::to_string(r.attempted_trials) + ";";
    for (const Site& s : r.best_structure.sites) {
        out += s.kind + ":";
        put(s.x);
        put(s.y);
        put(s.z);
        put(s.oxidation);
    }
    for (const std::string& line : r.log) out += line + "\n";
    return out;
}

AddSitesMonteCarloResult larger_run(std::uint32_t seed) {
    std::vector<Site> sites;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // A 4 x 4 grid of O and Mn in an 8 A cube.
            sites.push_back({"O", 0.25 * i + 0.125, 0.25 * j + 0.125, 0.5, -2.0});
            sites.push_back({"Mn", 0.25 * i, 0.25 * j, 0.25, 3.0});
        }
    }
    AddSitesMonteCarloSpec spec;
    // An 8 x 8 x 4 mesh of 256 points, for five Li sites spaced at least 1.5 A apart.
    spec.add_meshes = {0.125, 0.125, 0.25};
    spec.min_distance_between_added_sites = 1.5;
    spec.n_monte_carlo = 20;
    spec.monte_carlo_monitor_index = 3;
    spec.added_kinds = {kind_with({{"O", -0.5, 1.0, 2.5}, {"Mn", 0.25, 0.0, 20000}})};
    spec.added_kinds[0].n_added = 5;
    const tav::TrialEnergy energy = [](const Structure& s) {
        double e = 0.0;
        // The energy weights each site's position by its oxidation, so changes in position or
        // charge both alter it.
        for (const Site& site : s.sites) e += site.oxidation * (site.x + 3 * site.y + 7 * site.z);
        return e;
    };
    return tav::run_add_sites_trials(structure_of(cubic(8.0), sites), spec, seeded(seed), energy);
}

TEST(AddSitesTrials, SameSeedSameResultInAnotherProcess) {
    const std::string here = fingerprint(larger_run(12345));
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the same seed in a separate process and writes its fingerprint to the pipe,
    // retrying short writes.
    if (child == 0) {
        ::close(pipe_ends[0]);
        const std::string there = fingerprint(larger_run(12345));
        std::size_t written = 0;
        while (written < there.size()) {
            const ssize_t n = ::write(pipe_ends[1], there.data() + written, there.size() - written);
            // _exit ends the child without running the test framework's teardown or atexit
            // handlers twice.
            if (n <= 0) ::_exit(2);
            written += static_cast<std::size_t>(n);
        }
        ::close(pipe_ends[1]);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    std::string there;
    char buffer[4096];
    // The parent closed its write end, so read returns 0 once the child has exited, ending the
    // loop.
    for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) there.append(buffer, n);
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child that failed to write exits with status 2, which fails this check.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(there, here);
    // A neighbouring seed must give different bytes.
    EXPECT_NE(fingerprint(larger_run(12346)), here) << "the seed matters";
}

}  // namespace
