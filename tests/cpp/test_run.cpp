/*
 * Checks the whole pipeline on a doped rock-salt input. run() must give the same guide messages,
 * and the same solve results, as calling guide() and then solve() on the guide's ready model; the
 * only difference is one closing line added to the solve messages. A brute-force scoring of all 28
 * arrangements cross-checks the energy range the run reports. Further tests show that a guide
 * error ends the run before the solve's cancel check is ever called. They also show that a guider
 * file parsed into a run input carries default solve hooks and a single rank without MPI.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "guide.h"
#include "guider_input.h"
#include "run.h"
#include "runtime_error_text.h"
#include "solve.h"
#include "solve_fixtures.h"
#include "temp_text_file.h"

namespace {

using tav_test::runtime_error_text;

// Expected last line of the solve messages from run(). A direct solve() call does not add it, so
// the run's list is exactly one line longer.
constexpr const char* kRunDone = "run() core stub reached";
// Expected last line of the guide messages, both from guide() alone and from the guide part of
// run().
constexpr const char* kGuideDone = "guide() core stub reached";

// Two Al3+ and one vacancy for three Mg2+ in a 2x1x1 MgO supercell: 8 Mg
// sites, of which 5 stay Mg, 2 become Al and 1 is the vacancy.
tav::RunInput doped_magnesia_run() {
    tav::RunInput input;
    tav::GuideInput& guide = input.guide;
    guide.structure.title = "MgO_Al2_VMg";
    // A cubic cell with a = 4.212. The four Mg sit on fcc positions and the four O on the same
    // positions moved by half a cell along x, giving the two rock-salt sublattices.
    guide.structure.lattice = {{4.212, 0, 0}, {0, 4.212, 0}, {0, 0, 4.212}};
    const double fcc[4][3] = {{0, 0, 0}, {0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}};
    for (const auto& p : fcc) guide.structure.sites.push_back({"Mg", p[0], p[1], p[2], 0.0});
    for (const auto& p : fcc) {
        // fmod keeps the coordinate inside [0, 1): for example, 0.5 + 0.5 wraps to 0.
        guide.structure.sites.push_back({"O", std::fmod(p[0] + 0.5, 1.0), p[1], p[2], 0.0});
    }
    guide.composition.entries = {{"Mg", 5}, {"Al", 2}, {"O", 8}};
    // Sixteen target sites against the eight given sites make the guide double the cell. The
    // listed counts add up to 15, and the one site left over is the vacancy.
    guide.composition.n_target_sites = 16;
    guide.charges = {{"Mg", 2.0}, {"Al", 3.0}, {"O", -2.0}};
    // Only Mg sites are modified, and each may stay Mg or become Al.
    guide.recipes = {{"Mg", {"Mg", "Al"}}};
    // Asks the solve to exhaust every candidate; the test below expects all 28 to be processed.
    input.solve.enumeration_exhaust_all = true;
    return input;
}

TEST(RunPipeline, SolvesTheGuidesReadyModelLikeADirectSolve) {
    const tav::RunInput input = doped_magnesia_run();
    const tav::RunResult run = tav::run(input);

    // Runs guide alone on the same input to give the reference ready model and messages.
    const tav::GuideResult guide = tav::guide(input.guide);
    EXPECT_EQ(run.guide.messages, guide.messages);
    EXPECT_EQ(run.guide.messages.back(), kGuideDone);
    ASSERT_EQ(run.guide.ready.recipes.size(), 2u);
    // The first recipe picks all 8 Mg sites of the doubled cell.
    EXPECT_EQ(run.guide.ready.recipes[0].random_pickup, 8);

    tav::SolveInput direct;
    direct.ready = guide.ready;
    direct.options = input.solve;
    const tav::SolveResult solved = tav::solve(direct);

    // run() appends exactly one line; the lines before it must equal the direct solve's messages
    // in order.
    ASSERT_EQ(run.solve.messages.size(), solved.messages.size() + 1);
    EXPECT_EQ(run.solve.messages.back(), kRunDone);
    EXPECT_TRUE(std::equal(solved.messages.begin(), solved.messages.end(), run.solve.messages.begin()));
    EXPECT_EQ(run.solve.summary.global_e_min, solved.summary.global_e_min);
    EXPECT_EQ(run.solve.summary.global_e_max, solved.summary.global_e_max);
    EXPECT_EQ(run.solve.summary.global_count_total, solved.summary.global_count_total);
    EXPECT_EQ(run.solve.best.energy, solved.best.energy);
    EXPECT_TRUE(solve_fixtures::same_structure(run.solve.best.structure, solved.best.structure));
    EXPECT_TRUE(solve_fixtures::same_structure(run.solve.worst.structure, solved.worst.structure));
    EXPECT_EQ(run.solve.energy_table.count, solved.energy_table.count);
    EXPECT_EQ(run.solve.energy_table.sum_e, solved.energy_table.sum_e);

    // Independent of the search: every arrangement of 6 Mg-labelled and
    // 2 Al sites over the 8 picked sites, scored by the full sum with the
    // calibrated factor and the guide's chop level.
    tav::ReadyModel scored = guide.ready;
    // The chop level used for the brute-force scoring is the one the guide put into the ready
    // model.
    EXPECT_EQ(scored.chop_level, 100.0);
    const std::vector<double> energies = solve_fixtures::brute_force_energies(scored);
    // C(8, 2) = 28 ways to place the two Al among the eight picked sites.
    ASSERT_EQ(energies.size(), 28u);
    EXPECT_EQ(run.solve.local_enumeration_loop.processed_candidates, 28u);
    const auto [lowest, highest] = std::minmax_element(energies.begin(), energies.end());
    EXPECT_NEAR(run.solve.energy_table.min_e, *lowest, 1e-8 * std::fabs(*lowest));
    EXPECT_NEAR(run.solve.energy_table.max_e, *highest, 1e-8 * std::fabs(*highest));
    // The solve's reference energy line carries the calibrated factor.
    const std::string factor_line = "RGFindFactor= " + std::to_string(guide.rg_find_factor) + ":";
    // std::to_string prints six decimals, so the line matches only if the solve formats the factor
    // the same way; rfind at position 0 is a prefix test.
    EXPECT_TRUE(std::any_of(run.solve.messages.begin(), run.solve.messages.end(),
                            [&](const std::string& m) { return m.rfind(factor_line, 0) == 0; }));
}

TEST(RunPipeline, GuideErrorEndsTheRunBeforeAnyHookIsCalled) {
    tav::RunInput input = doped_magnesia_run();
    int checks = 0;
    // A cancel check that counts its calls and never asks to stop.
    input.solve.cancel_check = [&checks] {
        ++checks;
        return false;
    };
    input.guide.has_supercell_expansion = true;
    // Expanding the 8 given sites 3x1x1 gives 24 sites, not the 16 target sites, so the guide
    // throws.
    input.guide.supercell_expansion = {3, 1, 1};
    EXPECT_EQ(runtime_error_text([&] { tav::run(input); }),
              "explicit supercell expansion does not match n_target_sites");
    // A count of zero shows the solve stage was never entered.
    EXPECT_EQ(checks, 0);

    // The same input with a fitting expansion reaches the solve stage, where
    // a cancel check that asks to stop ends it.
    input.guide.supercell_expansion = {2, 1, 1};
    // With a 2x1x1 expansion (16 sites) the guide passes, and this check asks to stop at its first
    // call.
    input.solve.cancel_check = [&checks] {
        ++checks;
        return true;
    };
    EXPECT_EQ(runtime_error_text([&] { tav::run(input); }), "solve cancelled");
    EXPECT_GT(checks, 0);
}

TEST(GuiderToRunInput, DefaultSolveOptionsAndASingleRank) {
    tav_test::TempTextFile poscar(
        "t\n1.0\n4.212 0 0\n0 4.212 0\n0 0 4.212\nMg O\n1 1\nDirect\n0 0 0\n0.5 0.5 0.5\n");
    // The guider list names the structure file by its base name, the part after the last '/'.
    const std::string name = poscar.path().substr(poscar.path().find_last_of('/') + 1);
    tav_test::TempTextFile guider(
        "Target Mg 0.5 O 0.5\nNTargetSites 2\n====IonList====\nMg 2\nO -2\nSTOP\n"
        "====InputFilename_Prefix_SapceGroup_Recipe_List====\n" +
        name + " rs 221 (Mg -> Mg)\nSTOP\n");
    const tav::RunInput input = tav::parse_guider_text_to_run_input(guider.path(), "");
    // The title comes from the prefix column "rs", not from the structure file's own title line
    // "t".
    EXPECT_EQ(input.guide.structure.title, "rs");
    EXPECT_EQ(input.guide.symmetry.space_group, 221);
    ASSERT_EQ(input.guide.composition.entries.size(), 2u);
    // Target fraction 0.5 of 2 target sites gives 1 Mg.
    EXPECT_EQ(input.guide.composition.entries[0].count, 1);

    const tav::SolveOptions defaults;
    EXPECT_EQ(input.solve.local_enumeration_limit, defaults.local_enumeration_limit);
    EXPECT_EQ(input.solve.local_enumeration_max_chunks, 1);
    EXPECT_EQ(input.solve.running_index_delta, 10000);
    EXPECT_TRUE(input.solve.swap);
    EXPECT_EQ(input.solve.max_swap, 2);
    EXPECT_FALSE(input.solve.enumeration_exhaust_all);
    // Every hook is left unset by the parse.
    EXPECT_FALSE(input.solve.cancel_check);
    EXPECT_FALSE(input.solve.broadcast_hook);
    EXPECT_FALSE(input.solve.dynamic_chunk_hook);
    EXPECT_FALSE(input.solve.progress_callback);
    // The parsed input describes one rank without MPI.
    EXPECT_FALSE(input.runtime.use_mpi);
    EXPECT_EQ(input.runtime.world_size, 1);
    EXPECT_EQ(input.runtime.rank, 0);

    // The run of that input ends both message lists with their closing lines.
    const tav::RunResult result = tav::run(input);
    EXPECT_EQ(result.guide.messages.back(), kGuideDone);
    EXPECT_EQ(result.solve.messages.back(), kRunDone);
}

}  // namespace
