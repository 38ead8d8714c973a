/*
 * Runs tav::guide end to end and checks the ready model it builds: the supercell choice, the
 * per-site atoms, the species counts, the substitution recipes with vacancies, the calibrated
 * Madelung energy and the message log. Small fixtures supply the structures and the hand-worked
 * expectations: rock-salt MgO, split runs of one kind, a ten-site chain, and a two-site oxide
 * short of oxygen. A parameterized suite compares species and recipe summaries rendered as
 * strings. Other tests pin the error texts for bad explicit expansions, strict allocation, empty
 * input, singular lattices and cancellation during added-site placement, and check that Cartesian
 * input gives the same model as fractional input. The remaining tests cover the helpers that split
 * sites into runs and groups.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "add_ions.h"
#include "guide.h"
#include "number_text.h"
#include "runtime_error_text.h"
#include "vector_math.h"

namespace {

using Lines = std::vector<std::string>;

// Coulomb prefactor for the expected rock-salt energy, used as -N * M * k * |z+ z-| / r0 together
// with the Madelung constant below.
constexpr double kCoulomb = 14.39964547058623;
constexpr double kMadelungRockSalt = 1.747564594633;
// Last message guide() is expected to emit on success; several tests compare messages.back() to
// it.
constexpr const char* kGuideDone = "guide() core stub reached";
// Expected as the first message when a recipe's species falls short of its target and no Wyckoff
// operations are given, as in two of the hand-worked cases.
constexpr const char* kNoOperationsLine =
    "[INFO] Recipe allocation flagged need_wyc; add_ions/WYC step is not yet extracted into "
    "the new core.";

using tav_test::runtime_error_text;

// Diagonal lattice of edge a, so fractional axes line up with Cartesian ones.
tav::Lattice cubic(double a) { return {{a, 0, 0}, {0, a, 0}, {0, 0, a}}; }

// Conventional rock-salt MgO: four Mg, then four O.
tav::Structure magnesia(double a) {
    tav::Structure s;
    s.title = "MgO";
    s.lattice = cubic(a);
    // The four face-centred-cubic positions; Mg sits on them directly.
    const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    for (const auto& p : fcc) s.sites.push_back({"Mg", p[0], p[1], p[2], 0.0});
    for (const auto& p : fcc) {
        // O is each Mg site shifted by half a cell along x; fmod wraps 0.5 + 0.5 back to 0.0,
        // keeping coordinates in [0, 1).
        s.sites.push_back({"O", std::fmod(p[0] + 0.5, 1.0), p[1], p[2], 0.0});
    }
    return s;
}

// Al and Li have no sites in magnesia; their charges are used only when they replace a host
// species.
const std::vector<tav::KindOxidation> kCharges{{"Mg", 2.0}, {"O", -2.0}, {"Al", 3.0}, {"Li", 1.0}};

// Al3+ for Mg2+ in a 2x2x2 MgO supercell: 4 Al and 2 vacancies keep it neutral.
tav::GuideInput alumina_doped_magnesia() {
    tav::GuideInput input;
    input.structure = magnesia(4.212);
    input.composition.entries = {{"Mg", 26}, {"Al", 4}, {"O", 32}};
    // 64 target sites is 8 primitive atoms times 8 cells, which selects the 2x2x2 expansion; the
    // entries sum to 62, so 2 Mg sites stay empty.
    input.composition.n_target_sites = 64;
    input.charges = kCharges;
    // The recipe lets Mg sites hold either Mg or Al.
    input.recipes = {{"Mg", {"Mg", "Al"}}};
    return input;
}

// The total energy on the energy line of the chosen factor (marked " *").
double chosen_total(const Lines& messages) {
    for (const std::string& line : messages) {
        // Only the line that starts with the energy label and ends with the " *" mark counts.
        if (line.rfind("RGFindFactor= ", 0) != 0 || line.size() < 2 ||
            line.compare(line.size() - 2, 2, " *") != 0) {
            continue;
        }
        // The +9 skips the "total_e= " label; the number ends at the next space.
        const std::size_t start = line.find("total_e= ") + 9;
        return std::stod(line.substr(start, line.find(' ', start) - start));
    }
    // Records a non-fatal failure and returns 0, so the caller's ratio check fails as well.
    ADD_FAILURE() << "no chosen energy line";
    return 0.0;
}

TEST(GuidePipeline, DopedRockSaltSupercellGetsItsSitesRecipesAndMadelungEnergy) {
    const tav::GuideInput input = alumina_doped_magnesia();
    const tav::GuideResult r = tav::guide(input);
    const tav::ReadyModel& ready = r.ready;

    // 2x2x2 is the first expansion whose atom count, 8 * 8 = 64, reaches the target.
    EXPECT_EQ(ready.supercell_expansion, (std::array<std::int32_t, 3>{2, 2, 2}));
    EXPECT_EQ(r.supercell_expansion, ready.supercell_expansion);
    EXPECT_EQ(ready.output_prefix, "MgO");
    EXPECT_EQ(ready.chop_level, 100.0);
    // n_atom_config counts the primitive atoms (8), not the 64 in the supercell.
    EXPECT_EQ(r.n_atom_config, 8);
    ASSERT_EQ(ready.atoms.size(), 8u);
    // Atoms keep the input order and coordinates; oxidation comes from kCharges, +2 for the four
    // Mg and -2 for the four O.
    for (std::size_t i = 0; i < 8; ++i) {
        const tav::Site& site = input.structure.sites[i];
        EXPECT_EQ(ready.atoms[i].kind, site.kind);
        EXPECT_EQ(ready.atoms[i].oxidation, i < 4 ? 2.0 : -2.0);
        EXPECT_EQ(ready.atoms[i].x, site.x);
        EXPECT_EQ(ready.atoms[i].y, site.y);
        EXPECT_EQ(ready.atoms[i].z, site.z);
    }
    // Al has no site of its own: it is counted with 0 and gets no recipe.
    ASSERT_EQ(ready.poscar_species_counts.size(), 3u);
    EXPECT_EQ(ready.poscar_species_counts[0].kind, "Mg");
    EXPECT_EQ(ready.poscar_species_counts[0].count, 4);
    EXPECT_EQ(ready.poscar_species_counts[1].kind, "O");
    EXPECT_EQ(ready.poscar_species_counts[1].count, 4);
    EXPECT_EQ(ready.poscar_species_counts[2].kind, "Al");
    EXPECT_EQ(ready.poscar_species_counts[2].count, 0);

    // 32 Mg sites: 26 stay, 4 become Al, 2 are left over as vacancies.
    ASSERT_EQ(ready.recipes.size(), 2u);
    const tav::ReadyRecipe& mg = ready.recipes[0];
    EXPECT_EQ(mg.from_kind, "Mg");
    EXPECT_EQ(mg.oxidation, 2.0);
    // Pickup 32 = 4 Mg per cell times 8 cells.
    EXPECT_EQ(mg.random_pickup, 32);
    EXPECT_EQ(mg.random_pickup_trial, 1);
    ASSERT_EQ(mg.modifications.size(), 2u);
    EXPECT_EQ(mg.modifications[0].to, "Al");
    EXPECT_EQ(mg.modifications[0].oxidation, 3.0);
    EXPECT_EQ(mg.modifications[0].count, 4);
    EXPECT_EQ(mg.modifications[1].to, "vac");
    EXPECT_EQ(mg.modifications[1].oxidation, 0.0);
    // Vacancies are what is left of the Mg sites: 32 - 26 Mg - 4 Al = 2.
    EXPECT_EQ(mg.modifications[1].count, 2);
    const tav::ReadyRecipe& o = ready.recipes[1];
    EXPECT_EQ(o.from_kind, "O");
    EXPECT_EQ(o.random_pickup, 32);
    EXPECT_TRUE(o.modifications.empty());
    // Charge balance of the substituted supercell.
    EXPECT_EQ(26 * 2 + 4 * 3 - 32 * 2, 0);

    ASSERT_EQ(r.resolved_assignments.size(), 2u);
    EXPECT_EQ(r.resolved_assignments[0].from_kind, "Mg");
    ASSERT_EQ(r.resolved_assignments[0].assigned_counts.size(), 1u);
    EXPECT_EQ(r.resolved_assignments[0].assigned_counts[0].kind, "Al");
    EXPECT_EQ(r.resolved_assignments[0].assigned_counts[0].count, 4);
    // O has no recipe partner, so nothing is assigned to it.
    EXPECT_TRUE(r.resolved_assignments[1].assigned_counts.empty());

    // The calibrated energy is the unsubstituted crystal's: 32 ion pairs at
    // the Madelung energy with |z+ z-| = 4 and r0 = a/2.
    EXPECT_GE(r.rg_find_factor, 1);
    EXPECT_EQ(ready.rg_find_factor, r.rg_find_factor);
    // 4 formula units per cell times 8 cells gives 32 pairs; r0 is half the edge, 2.106.
    const double expected = -32.0 * kMadelungRockSalt * kCoulomb * 4.0 / (4.212 / 2.0);
    EXPECT_NEAR(chosen_total(r.messages) / expected, 1.0, 1e-6);
    // to_string gives the chosen factor in decimal; the colon keeps factor 1 from matching a line
    // for 10.
    const std::string chosen_line = "RGFindFactor= " + std::to_string(r.rg_find_factor) + ":";
    bool found = false;
    for (const std::string& line : r.messages) found = found || line.rfind(chosen_line, 0) == 0;
    EXPECT_TRUE(found);

    // Supercell lines, the allocation's log, the energy lines, the closing line.
    const Lines head{"SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8",
                     "SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 16",
                     "SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 32",
                     "SupercellExpansion = [2,2,2]: ExpandedNAtomConfig= 64 *",
                     "SupercellExpansion = [3,2,2]: ExpandedNAtomConfig= 96",
                     "ExpandedNAtomConfig ~ NTargetSites: SupercellExpansion = [2,2,2]",
                     "For n(Mg)= 30: Needs -2 (currently, 32)",
                     "... n(Al)= 4",
                     "For n(O)= 32: Needs 0 (currently, 32)"};
    // The head lists the expansions tried while growing one axis at a time, with the match marked
    // " *" and one more tried past it, then the allocation. Mg's target of 30 (26 Mg + 4 Al)
    // against 32 current sites gives Needs -2. At least one energy line must follow, before the
    // closing line.
    ASSERT_GT(r.messages.size(), head.size() + 1);
    EXPECT_EQ(Lines(r.messages.begin(), r.messages.begin() + head.size()), head);
    // Every line between the head and the closing line must be an energy line.
    for (std::size_t i = head.size(); i + 1 < r.messages.size(); ++i) {
        EXPECT_EQ(r.messages[i].rfind("RGFindFactor= ", 0), 0u) << r.messages[i];
    }
    EXPECT_EQ(r.messages.back(), kGuideDone);
}

// Hand-worked variations on small inputs; the energy stage is skipped where
// it adds nothing.
struct PipelineCase {
    const char* name;
    tav::GuideInput input;
    Lines species;  // kind:count of the species counts
    Lines recipes;  // from:pickup:to=count,... of the ready recipes
    // Expected prefix of the messages; later lines are not compared.
    std::vector<std::string> first_messages;
};

// Skipping the Ewald stage leaves no energy lines; the closing line is still expected.
tav::GuideInput write_only(tav::GuideInput input) {
    input.options.skip_ewald_evaluation = true;
    return input;
}

// Renders "kind:count" in model order so whole vectors compare in one assertion.
Lines species_of(const tav::ReadyModel& ready) {
    Lines out;
    for (const auto& e : ready.poscar_species_counts) out.push_back(e.kind + ":" + std::to_string(e.count));
    return out;
}

// Each modification ends with a comma, so a recipe without modifications renders as
// "from:pickup:".
Lines recipes_of(const tav::ReadyModel& ready) {
    Lines out;
    for (const auto& r : ready.recipes) {
        std::string text = r.from_kind + ":" + std::to_string(r.random_pickup) + ":";
        for (const auto& m : r.modifications) text += m.to + "=" + std::to_string(m.count) + ",";
        out.push_back(text);
    }
    return out;
}

PipelineCase short_of_sites_without_operations() {
    tav::GuideInput in;
    in.structure = magnesia(4.2);
    // Mg must hold 4 Mg + 2 Li = 6 but has only 4 sites; 8 sites already meet the target of 8, so
    // the expansion stays [1,1,1].
    in.composition.entries = {{"Mg", 4}, {"O", 4}, {"Li", 2}};
    in.composition.n_target_sites = 8;
    in.charges = kCharges;
    in.recipes = {{"Mg", {"Mg", "Li"}}};
    // Mg needs 6 but has 4: the ready recipe keeps the shortage as -2 vacancies.
    return {"short_without_operations",
            write_only(in),
            {"Mg:4", "O:4", "Li:0"},
            {"Mg:4:Li=2,vac=-2,", "O:4:"},
            {kNoOperationsLine, "SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 8 *"}};
}

PipelineCase separated_runs_of_one_kind() {
    tav::GuideInput in;
    in.structure.title = "split";
    in.structure.lattice = cubic(5.0);
    // Six sites times [2,1,1] gives the 12 target sites.
    in.structure.sites = {{"O", 0, 0, 0, 0},     {"O", 0.5, 0, 0, 0},     {"Mg", 0.5, 0.5, 0, 0},
                          {"O", 0, 0.5, 0.5, 0}, {"O", 0.5, 0.5, 0.5, 0}, {"O", 0, 0, 0.5, 0}};
    in.composition.entries = {{"O", 12}, {"Mg", 2}};
    in.composition.n_target_sites = 12;
    in.has_supercell_expansion = true;
    in.supercell_expansion = {2, 1, 1};
    in.charges = kCharges;
    in.recipes = {{"O", {"O"}}};
    // Runs O(2), Mg(1), O(3); both O recipes pick 2 x 2 sites (the first
    // run's), and each counts the full O target: vac = current - 12.
    return {"separated_runs",
            write_only(in),
            {"O:2", "Mg:1", "O:3"},
            {"O:4:vac=-8,", "Mg:2:", "O:4:vac=-6,"},
            {kNoOperationsLine, "Explicit SupercellExpansion = [2,1,1]: ExpandedNAtomConfig= 12"}};
}

PipelineCase explicit_expansion_of_ten_sites() {
    tav::GuideInput in;
    in.structure.title = "ten";
    in.structure.lattice = cubic(6.0);
    // Ten Li sites times [2,2,1] gives exactly the 40 target sites, so nothing is short.
    for (int i = 0; i < 10; ++i) in.structure.sites.push_back({"Li", 0.1 * i, 0.05 * i, 0, 0});
    in.composition.entries = {{"Li", 40}};
    in.composition.n_target_sites = 40;
    in.has_supercell_expansion = true;
    in.supercell_expansion = {2, 2, 1};
    in.charges = kCharges;
    return {"explicit_2_2_1",
            write_only(in),
            {"Li:10"},
            {"Li:40:"},
            {"Explicit SupercellExpansion = [2,2,1]: ExpandedNAtomConfig= 40",
             "For n(Li)= 40: Needs 0 (currently, 40)"}};
}

// The parameter is a builder function, so each case is built fresh inside its own test.
class GuideCases : public ::testing::TestWithParam<PipelineCase (*)()> {};

TEST_P(GuideCases, ReadyModelAndLeadingMessages) {
    const PipelineCase c = GetParam()();
    const tav::GuideResult r = tav::guide(c.input);
    EXPECT_EQ(species_of(r.ready), c.species);
    EXPECT_EQ(recipes_of(r.ready), c.recipes);
    // Guards the prefix slice below against running past the end.
    ASSERT_GE(r.messages.size(), c.first_messages.size());
    EXPECT_EQ(Lines(r.messages.begin(), r.messages.begin() + c.first_messages.size()), c.first_messages);
    EXPECT_EQ(r.messages.back(), kGuideDone);
    // Atoms follow the cellions, so their count is the sum of the species counts.
    std::size_t atoms = 0;
    // Summed over all species entries, zero-count substitutes included.
    for (const auto& e : r.ready.poscar_species_counts) atoms += e.count;
    EXPECT_EQ(r.ready.atoms.size(), atoms);
}

INSTANTIATE_TEST_SUITE_P(HandWorked, GuideCases,
                         ::testing::Values(short_of_sites_without_operations, separated_runs_of_one_kind,
                                           explicit_expansion_of_ten_sites),
                         [](const auto& info) { return std::string(info.param().name); });

TEST(GuidePipeline, ExplicitExpansionMismatchAndOverflowFail) {
    tav::GuideInput in = explicit_expansion_of_ten_sites().input;
    // 41 differs from 10 * 2 * 2 * 1 = 40, so the expansion is rejected.
    in.composition.n_target_sites = 41;
    EXPECT_EQ(runtime_error_text([&] { tav::guide(in); }),
              "explicit supercell expansion does not match n_target_sites");
    // (-2) x (-2) x 1 x 10 is 40 too, but no supercell has negative factors.
    in.composition.n_target_sites = 40;
    in.supercell_expansion = {-2, -2, 1};
    EXPECT_EQ(runtime_error_text([&] { tav::guide(in); }),
              "guide: explicit supercell expansion values must be at least 1");
    // 2^30 x 2^30 x 2^30 x 10 leaves 64 bits; it must not wrap into a match.
    in.supercell_expansion = {1 << 30, 1 << 30, 1 << 30};
    EXPECT_EQ(runtime_error_text([&] { tav::guide(in); }),
              "explicit supercell expansion does not match n_target_sites");
    // With no sites every expansion matches a target of 0; the cell count
    // itself must still fit.
    in.structure.sites.clear();
    // With no sites the target of 0 is matched, so only the cell-count limit can fail; 2^16 * 2^16
    // = 2^32 already exceeds it.
    in.composition.n_target_sites = 0;
    for (const std::array<std::int32_t, 3>& factors :
         {std::array<std::int32_t, 3>{1 << 16, 1 << 16, 1},
          std::array<std::int32_t, 3>{1 << 30, 1 << 30, 1 << 30}}) {
        in.supercell_expansion = factors;
        EXPECT_EQ(runtime_error_text([&] { tav::guide(in); }),
                  "guide: the explicit supercell expansion holds more primitive cells than a "
                  "32-bit count");
    }
}

TEST(GuidePipeline, StrictAllocationErrorsPassThrough) {
    tav::GuideInput in = short_of_sites_without_operations().input;
    // Li needs 2 sites and the strict option forbids adding any, so allocation fails and guide
    // passes that text through unchanged.
    in.options.strict_no_added_sites = true;
    EXPECT_EQ(runtime_error_text([&] { tav::guide(in); }),
              "StrictNoAddedSites could not satisfy the target count for Li. Remaining=2.");
}

TEST(GuidePipeline, EmptyInputGivesEmptyModelUnlessTheExpansionMustGrow) {
    tav::GuideInput in;
    in.structure.lattice = cubic(3.0);
    in.has_supercell_expansion = true;
    // With an explicit expansion and no sites, guide completes and yields an empty model.
    const tav::GuideResult r = tav::guide(in);
    EXPECT_TRUE(r.ready.atoms.empty());
    EXPECT_TRUE(r.ready.recipes.empty());
    EXPECT_EQ(r.messages.back(), kGuideDone);
    // Without sites a computed expansion never reaches the target.
    in.has_supercell_expansion = false;
    EXPECT_NE(runtime_error_text([&] { tav::guide(in); }).find("requires NAtomConfig of at least 1"),
              std::string::npos);
}

// ---------------------------------------------------------------------------
// Added sites

tav::WycOperation translation(double tx, double ty, double tz) {
    // Starts from a default operation, which the tests use as the identity, and sets only the
    // translation column.
    tav::WycOperation op;
    op.matrix[0][3] = tx;
    op.matrix[1][3] = ty;
    op.matrix[2][3] = tz;
    return op;
}

// O short by `delta` sites in a supercell of `cells` primitive cells.
tav::GuideInput short_oxygen(std::int32_t delta, std::int32_t cells) {
    tav::GuideInput in;
    in.structure.title = "short";
    in.structure.lattice = cubic(6.0);
    in.structure.sites = {{"Mg", 0, 0, 0, 0}, {"O", 0.5, 0.5, 0.5, 0}};
    // One Mg and one O per cell; O's target exceeds its cells sites by delta, while the total
    // target stays two sites per cell.
    in.composition.entries = {{"Mg", cells}, {"O", cells + delta}};
    in.composition.n_target_sites = 2 * cells;
    in.has_supercell_expansion = true;
    in.supercell_expansion = {cells, 1, 1};
    in.charges = kCharges;
    in.recipes = {{"O", {"O"}}};
    in.symmetry.wyc_operations = {tav::WycOperation{}};
    in.options.n_random_seeds = 20;
    in.options.skip_ewald_evaluation = true;
    return in;
}

TEST(GuideAddedSites, ShortSpeciesGrowsByTheSitesAddIonsPlaces) {
    const tav::GuideInput in = short_oxygen(2, 1);
    const tav::GuideResult r = tav::guide(in);
    // O is cellion 1, so add ions runs with random seed 1.
    tav::AddIonsOptions options;
    options.n_random_seeds = 20;
    options.random_seed = 1;
    // Repeats the placement directly, with the same lattice, existing positions, operations, count
    // 2 and seed 1, so guide's added sites can be compared bit for bit.
    const tav::AddIonsResult direct = tav::compute_add_ions(
        in.structure.lattice, {{0, 0, 0}, {0.5, 0.5, 0.5}}, in.symmetry.wyc_operations, 2, options);
    ASSERT_EQ(direct.added_sites.size(), 2u);
    // Two original atoms plus two added O, which follow the original O.
    ASSERT_EQ(r.ready.atoms.size(), 4u);
    for (std::size_t k = 0; k < 2; ++k) {
        const tav::ReadyAtom& atom = r.ready.atoms[2 + k];
        EXPECT_EQ(atom.kind, "O");
        EXPECT_EQ(atom.oxidation, -2.0);
        EXPECT_EQ(atom.x, direct.added_sites[k].fractional.x);
        EXPECT_EQ(atom.y, direct.added_sites[k].fractional.y);
        EXPECT_EQ(atom.z, direct.added_sites[k].fractional.z);
    }
    EXPECT_EQ(species_of(r.ready), (Lines{"Mg:1", "O:3"}));
    // The shortage is filled, so no vacancy entry remains.
    EXPECT_EQ(recipes_of(r.ready), (Lines{"Mg:1:", "O:3:"}));
    // n_atom_config includes the added sites: 2 original + 2 added.
    EXPECT_EQ(r.n_atom_config, 4);

    // Each trial that improved logs a line, then one line per chosen seed;
    // with the identity alone each seed is the site it placed.
    std::size_t at = 0;
    // Guide prefixes each placement log line with the species tag.
    for (const std::string& line : direct.log) EXPECT_EQ(r.messages.at(at++), "[ADD_IONS O] " + line);
    for (std::size_t k = 0; k < 2; ++k) {
        const tav::Vec3& f = direct.added_sites[k].fractional;
        // Seeds are printed with six decimals, as format_fixed gives them.
        EXPECT_EQ(r.messages.at(at++), "[ADD_IONS O] seed=(" + tav::format_fixed(f.x, 6) + "," +
                                           tav::format_fixed(f.y, 6) + "," + tav::format_fixed(f.z, 6) + ")");
    }
    // The expansion line comes after the placement lines and reports the original two primitive
    // atoms.
    EXPECT_EQ(r.messages.at(at), "Explicit SupercellExpansion = [1,1,1]: ExpandedNAtomConfig= 2");
}

// A million placement trials: the guide's check reaches inside them and
// ends the guide with its own text.
TEST(GuideAddedSites, CancelCheckReachesInsideThePlacement) {
    tav::GuideInput in = short_oxygen(2, 1);
    in.options.n_random_seeds = 1000000;
    int asked = 0;
    // Returns true on the second call; the count of exactly 2 shows guide stops at the first true,
    // well before a million trials.
    in.options.cancel_check = [&] { return ++asked == 2; };
    EXPECT_EQ(tav_test::runtime_error_text([&] { tav::guide(in); }), "guide cancelled");
    EXPECT_EQ(asked, 2);
}

TEST(GuideAddedSites, SupercellShortageIsRoundedUpToWholeCells) {
    // Three supercell sites short over two cells: two sites per cell, one
    // supercell site left over as a vacancy.
    tav::GuideInput in = short_oxygen(3, 2);
    // The half translation gives each placed site a second image, so placement can fill two per
    // cell.
    in.symmetry.wyc_operations = {tav::WycOperation{}, translation(0.5, 0.0, 0.0)};
    const tav::GuideResult r = tav::guide(in);
    EXPECT_EQ(species_of(r.ready), (Lines{"Mg:1", "O:3"}));
    // primitive_sites_to_add(3, 2) = 2, so O grows to 3 per cell and 6 in the supercell; the
    // target is 2 + 3 = 5, leaving 1 vacancy.
    EXPECT_EQ(recipes_of(r.ready), (Lines{"Mg:2:", "O:6:vac=1,"}));
    EXPECT_EQ(r.n_atom_config, 4);
}

TEST(GuideAddedSites, SitesToAddPerPrimitiveCell) {
    struct Case {
        std::int32_t delta, cells, expected;
    };
    // Results are ceil(delta / cells): 3 over 2 gives 2, 1 over 8 gives 1, and zero or negative
    // shortages give 0. INT32_MAX over 2 gives 1073741824, which computing ceil as (delta + cells
    // - 1) / cells in int32 would overflow.
    for (const Case& c : {Case{2, 1, 2}, Case{3, 2, 2}, Case{4, 2, 2}, Case{1, 8, 1}, Case{0, 4, 0},
                          Case{-3, 1, 0}, Case{2147483647, 2, 1073741824}}) {
        EXPECT_EQ(tav::primitive_sites_to_add(c.delta, c.cells), c.expected)
            << c.delta << " over " << c.cells;
    }
}

// ---------------------------------------------------------------------------
// Cartesian coordinates

TEST(GuideCoordinates, CartesianStructureGivesTheDirectModel) {
    tav::GuideInput direct = alumina_doped_magnesia();
    // A skewed lattice, so Cartesian and fractional values differ and a wrong conversion would
    // show.
    direct.structure.lattice = {{4.1, 0.2, 0.0}, {0.3, 4.3, 0.1}, {-0.2, 0.4, 4.0}};
    tav::GuideInput cartesian = direct;
    cartesian.structure.fractional_coordinates = false;
    for (tav::Site& site : cartesian.structure.sites) {
        // Converts with the same lattice, so guide must invert it to recover the fractional model.
        const tav::Vec3 r = tav::cartesian_position(direct.structure.lattice, {site.x, site.y, site.z});
        site.x = r.x;
        site.y = r.y;
        site.z = r.z;
    }
    const tav::GuideResult a = tav::guide(direct);
    const tav::GuideResult b = tav::guide(cartesian);
    ASSERT_EQ(a.ready.atoms.size(), b.ready.atoms.size());
    for (std::size_t i = 0; i < a.ready.atoms.size(); ++i) {
        // The round trip through the inverse lattice leaves only rounding error.
        EXPECT_NEAR(a.ready.atoms[i].x, b.ready.atoms[i].x, 1e-12);
        EXPECT_NEAR(a.ready.atoms[i].y, b.ready.atoms[i].y, 1e-12);
        EXPECT_NEAR(a.ready.atoms[i].z, b.ready.atoms[i].z, 1e-12);
    }
    EXPECT_EQ(a.rg_find_factor, b.rg_find_factor);
    EXPECT_NEAR(chosen_total(a.messages), chosen_total(b.messages), 1e-8);
}

TEST(GuideCoordinates, CartesianOnSingularLatticeFails) {
    tav::GuideInput in = alumina_doped_magnesia();
    in.structure.fractional_coordinates = false;
    for (const tav::Lattice& lattice :
         {tav::Lattice{{4, 0, 0}, {0, 4, 0}, {0, 0, 0}}, tav::Lattice{{4, 0, 0}, {0, 4, 0}, {4, 4, 0}},
          tav::Lattice{{4, 0, 0}, {0, 4, 0}, {0, 0, std::nan("")}}}) {
        in.structure.lattice = lattice;
        EXPECT_NE(runtime_error_text([&] { tav::guide(in); }).find("lattice is singular"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Species runs and groups

TEST(GuideSpecies, RunsMergeOnlyAdjacentSitesAndGroupsDealInOrder) {
    // The oxidation field of 9 lets the test tell copied sites from charge-table values.
    const std::vector<tav::Site> sites{{"O", 0, 0, 0, 9},
                                       {"O", 0.1, 0, 0, 9},
                                       {"Mg", 0.2, 0, 0, 9},
                                       {"O", 0.3, 0, 0, 9},
                                       {"Zn", 0.4, 0, 0, 9}};
    // Only adjacent sites of the same kind merge, so the two O runs stay apart; oxidation comes
    // from the charge table, not from the site.
    const auto runs = tav::build_species_runs(sites, kCharges);
    ASSERT_EQ(runs.size(), 4u);
    const Lines kinds{runs[0].kind, runs[1].kind, runs[2].kind, runs[3].kind};
    EXPECT_EQ(kinds, (Lines{"O", "Mg", "O", "Zn"}));
    EXPECT_EQ(runs[0].n, 2);
    EXPECT_EQ(runs[0].oxidation, -2.0);
    EXPECT_EQ(runs[3].oxidation, 0.0);  // no charge for Zn

    // Groups take sites in order: 2 for the first, none for the second, and the remaining 3 for
    // the third, even though it asks for 5.
    std::vector<tav::Cellion> cellions(3);
    cellions[0].n_primitive = 2;
    cellions[1].n_primitive = 0;
    cellions[2].n_primitive = 5;  // more than are left
    const auto groups = tav::split_sites_by_kind(cellions, sites);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].size(), 2u);
    EXPECT_TRUE(groups[1].empty());
    ASSERT_EQ(groups[2].size(), 3u);
    // x = 0.2 marks the third input site, the first one not taken by group 0.
    EXPECT_EQ(groups[2][0].x, 0.2);
    EXPECT_EQ(groups[2][2].oxidation, 9.0);  // copied whole
}

}  // namespace
