/*
 * Tests the step that turns a parsed guider file into a GuideInput, together with the helpers it
 * relies on. Site counts are checked for rounding and range, directories and POSCAR paths for
 * separator handling, and whole jobs are built in throwaway directories. The whole-job tests also
 * check that only the first recipe line's POSCAR file is read, that a given base directory takes
 * priority, and that guider errors are reported before any POSCAR file is opened.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "guider_input.h"
#include "runtime_error_text.h"

namespace {

using tav_test::runtime_error_text;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Counts from fractions

struct CountCase {
    // Guider-level total; negative values are included to check that the sign carries through.
    std::int32_t n_target_sites;
    double fraction;
    // Expected count after rounding the product n_target_sites times fraction.
    std::int32_t count;
};

class TargetSiteCount : public ::testing::TestWithParam<CountCase> {};

// The kind name "X" only appears in error text, so any name works for in-range products.
TEST_P(TargetSiteCount, RoundsHalvesAwayFromZero) {
    const CountCase& c = GetParam();
    EXPECT_EQ(tav::target_site_count(c.n_target_sites, c.fraction, "X"), c.count)
        << c.n_target_sites << " x " << c.fraction;
}

// Each commented product lands exactly on a half, or shows truncation toward zero for 0.4. For
// example, 1 x 2.5 gives 3 rather than the even 2, and -2.5 gives -3. Also, 64 x 0.453125 is
// exactly 29, and INT32_MAX x 1.0 stays representable.
INSTANTIATE_TEST_SUITE_P(HandWorked, TargetSiteCount,
                         ::testing::Values(CountCase{64, 0.5, 32}, CountCase{64, 0.25, 16},
                                           CountCase{20, 0.125, 3},    // 2.5
                                           CountCase{20, -0.125, -3},  // -2.5
                                           CountCase{4, 0.1, 0},       // 0.4
                                           CountCase{1, 2.5, 3},       // not to even
                                           CountCase{1, 0.5, 1}, CountCase{1, -0.5, -1}, CountCase{3, 0.5, 2},
                                           CountCase{64, 0.453125, 29}, CountCase{-8, 0.25, -2},
                                           CountCase{2147483647, 1.0, 2147483647}));

// Infinity, NaN and plus or minus 64e10 all fall outside the int32 range. The refusal is a
// runtime_error whose text names the kind.
TEST(TargetSiteCountRange, NonFiniteOrHugeProductsAreRefused) {
    for (double fraction : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                            std::nan(""), 1e10, -1e10}) {
        EXPECT_EQ(runtime_error_text([&] { tav::target_site_count(64, fraction, "Li"); }),
                  "Target fraction of Li gives a site count that is not a 32-bit integer")
            << fraction;
    }
    // The edge of the range still converts.
    EXPECT_EQ(tav::target_site_count(-2147483647 - 1, 1.0, "Li"), -2147483647 - 1);
}

// ---------------------------------------------------------------------------
// Paths

struct PathCase {
    const char* input;
    const char* expected;
};

class GuiderDirectory : public ::testing::TestWithParam<PathCase> {};

// Runs of separators just before the last component are dropped too. The root keeps its single
// separator, so "/guider.txt" yields "/".
TEST_P(GuiderDirectory, DropsTheLastComponentAndItsSeparators) {
    EXPECT_EQ(tav::guider_directory(GetParam().input), GetParam().expected);
}

// Backslash is treated as a separator alongside slash, even when the two are mixed. A bare name
// and the empty string both give an empty directory.
INSTANTIATE_TEST_SUITE_P(Paths, GuiderDirectory,
                         ::testing::Values(PathCase{"jobs/run1/guider.txt", "jobs/run1"},
                                           PathCase{"guider.txt", ""}, PathCase{"/guider.txt", "/"},
                                           PathCase{"\\guider.txt", "\\"},
                                           PathCase{"jobs\\run1\\guider.txt", "jobs\\run1"},
                                           PathCase{"jobs//run1///guider.txt", "jobs//run1"},
                                           PathCase{"a/b\\guider.txt", "a/b"},
                                           PathCase{"/abs/guider.txt", "/abs"}, PathCase{"", ""}));

struct JoinCase {
    const char* base;
    const char* name;
    const char* expected;
};

class JoinPoscarPath : public ::testing::TestWithParam<JoinCase> {};

// A separator is added only when the base is non-empty and does not already end in one. A name
// starting with "/" replaces the base entirely.
TEST_P(JoinPoscarPath, PutsOneSeparatorBetween) {
    const JoinCase& c = GetParam();
    EXPECT_EQ(tav::join_poscar_path(c.base, c.name), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Paths, JoinPoscarPath,
                         ::testing::Values(JoinCase{"jobs/run1", "POSCAR_1", "jobs/run1/POSCAR_1"},
                                           JoinCase{"", "POSCAR_1", "POSCAR_1"},
                                           JoinCase{"jobs/", "POSCAR_1", "jobs/POSCAR_1"},
                                           JoinCase{"jobs\\", "POSCAR_1", "jobs\\POSCAR_1"},
                                           JoinCase{"/", "POSCAR_1", "/POSCAR_1"},
                                           JoinCase{"jobs", "sub/POSCAR_1", "jobs/sub/POSCAR_1"},
                                           JoinCase{"jobs", "/data/POSCAR_1", "/data/POSCAR_1"},
                                           JoinCase{"", "/data/POSCAR_1", "/data/POSCAR_1"}));

// ---------------------------------------------------------------------------
// Whole files

// A fresh directory in the test's temporary folder, removed afterwards.
class JobDirectory {
public:
    // The process id plus a per-process counter keep directories distinct across test processes
    // and within one run. Each directory gets a run1 subdirectory so the guider file can sit one
    // level down.
    JobDirectory() {
        static int counter = 0;
        root_ = fs::path(::testing::TempDir()) /
                ("tav_job_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
        fs::create_directories(root_ / "run1");
    }
    ~JobDirectory() {
        // The error_code overload keeps remove_all from throwing inside a destructor.
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    // Copying is disabled because each copy's destructor would remove the same tree.
    JobDirectory(const JobDirectory&) = delete;
    JobDirectory& operator=(const JobDirectory&) = delete;

    std::string write(const std::string& relative, const std::string& text) const {
        const fs::path path = root_ / relative;
        // Binary mode writes the text byte for byte, with no newline translation. The temporary
        // stream is flushed and closed before the path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Returns a path without creating anything. An empty relative path gives the root itself.
    std::string path(const std::string& relative) const { return (root_ / relative).string(); }

private:
    fs::path root_;
};

// A minimal two-site cubic cell in direct coordinates. The title line is expected to be replaced
// by the recipe line's output prefix.
constexpr const char* kPoscar =
    "title in the file\n1.0\n4.0 0 0\n0 4.0 0\n0 0 4.0\nLi O\n1 1\nDirect\n"
    "0 0 0\n0.5 0.5 0.5\n";

// The recipe lines are inserted between the recipe header and its STOP. Everything else stays
// fixed: Li/Co/O fractions over 20 sites, fixed at Li, with three ions.
std::string guider_text(const std::string& recipe_lines) {
    return "Target Li 0.125 Co 0.375 O 0.5\nNumberFixedAt Li\nNTargetSites 20\n"
           "ShellWidth 1.5\nSkipRGOptimization True\n"
           "====IonList====\nLi 1\nCo 3\nO -2\nSTOP\n"
           "====InputFilename_Prefix_SapceGroup_Recipe_List====\n" +
           recipe_lines + "STOP\n";
}

TEST(GuiderToGuideInput, FillsEveryFieldFromTheFirstRecipeLine) {
    JobDirectory job;
    job.write("run1/POSCAR_1", kPoscar);
    // The second line's POSCAR file does not exist and is never opened.
    const std::string guider =
        job.write("run1/guider.txt", guider_text("POSCAR_1 run_one 166 NRecipe=1 (Li -> Li Co)\n"
                                                 "POSCAR_2 run_two 12 NRecipe=1 (O -> O)\n"));
    // An empty base directory means the POSCAR file is looked up beside the guider file, in run1.
    const tav::GuideInput in = tav::parse_guider_text_to_guide_input(guider, "");

    EXPECT_EQ(in.structure.title, "run_one");
    ASSERT_EQ(in.structure.sites.size(), 2u);
    EXPECT_EQ(in.structure.sites[1].kind, "O");
    EXPECT_EQ(in.structure.sites[1].x, 0.5);
    EXPECT_EQ(in.structure.lattice.b.y, 4.0);
    EXPECT_TRUE(in.structure.fractional_coordinates);
    ASSERT_EQ(in.composition.entries.size(), 3u);
    EXPECT_EQ(in.composition.entries[0].kind, "Li");
    // Half-way products round up, so 2.5 becomes 3 and 7.5 becomes 8. The counts therefore sum to
    // 21, not 20.
    EXPECT_EQ(in.composition.entries[0].count, 3);  // 20 x 0.125 = 2.5
    EXPECT_EQ(in.composition.entries[1].count, 8);  // 7.5
    EXPECT_EQ(in.composition.entries[2].count, 10);
    EXPECT_EQ(in.composition.n_target_sites, 20);
    EXPECT_EQ(in.composition.number_fixed_at, "Li");
    ASSERT_EQ(in.charges.size(), 3u);
    EXPECT_EQ(in.charges[1].kind, "Co");
    EXPECT_EQ(in.charges[1].oxidation, 3.0);
    ASSERT_EQ(in.recipes.size(), 1u);
    EXPECT_EQ(in.recipes[0].from_kind, "Li");
    EXPECT_EQ(in.recipes[0].to, (std::vector<std::string>{"Li", "Co"}));
    // The expectations below are the defaults that this path does not fill from the guider file:
    // no supercell expansion, no Wyckoff operations, not from spglib, chop level 100 and find
    // factor -1.
    EXPECT_FALSE(in.has_supercell_expansion);
    EXPECT_EQ(in.supercell_expansion, (std::array<std::int32_t, 3>{1, 1, 1}));
    EXPECT_EQ(in.symmetry.space_group, 166);
    EXPECT_TRUE(in.symmetry.wyc_operations.empty());
    EXPECT_FALSE(in.symmetry.from_spglib);
    EXPECT_EQ(in.options.shell_width, 1.5);
    EXPECT_TRUE(in.options.skip_rg_optimization);
    EXPECT_EQ(in.options.chop_level, 100.0);
    EXPECT_EQ(in.options.fixed_rg_find_factor, -1);
}

TEST(GuiderToGuideInput, GivenBaseDirectoryWinsOverTheGuiderDirectory) {
    JobDirectory job;
    job.write("POSCAR_1", kPoscar);  // beside run1/, not in it
    // The recipe line lacks NRecipe=, which is acceptable here.
    const std::string guider = job.write("run1/guider.txt", guider_text("POSCAR_1 p 1 (Li -> Co)\n"));
    // The job root exists, so the lookup is redirected there and away from run1.
    const std::string base = job.path("");
    EXPECT_EQ(tav::parse_guider_text_to_guide_input(guider, base).structure.sites.size(), 2u);
    // Without it the POSCAR file is looked for next to the guider file.
    EXPECT_EQ(runtime_error_text([&] { tav::parse_guider_text_to_guide_input(guider, ""); }),
              "Could not open POSCAR file: " + job.path("run1") + "/POSCAR_1");
}

TEST(GuiderToGuideInput, AbsolutePoscarNameIsUsedAsItIs) {
    JobDirectory job;
    const std::string poscar = job.write("POSCAR_abs", kPoscar);
    // The POSCAR name is an absolute path, so the base directory is ignored even though it does
    // not exist.
    const std::string guider = job.write("run1/guider.txt", guider_text(poscar + " p 1 (Li -> Co)\n"));
    // The title comes from the output prefix "p" and not from the POSCAR title line.
    EXPECT_EQ(tav::parse_guider_text_to_guide_input(guider, "/no/such/base").structure.title, "p");
}

TEST(GuiderToGuideInput, GuiderErrorsComeBeforeThePoscarFileIsOpened) {
    JobDirectory job;
    const std::string guider =
        job.write("run1/guider.txt",
                  "NTargetSites 20\n====InputFilename_Prefix_SapceGroup_Recipe_List====\n"
                  "MISSING p 1 (Li -> Co)\nSTOP\n");
    // The guider file has no Target line, so parsing fails before the POSCAR file named MISSING
    // would be looked up.
    EXPECT_EQ(runtime_error_text([&] { tav::parse_guider_text_to_guide_input(guider, ""); }),
              "Missing Target block in guider text file: " + guider);
    EXPECT_EQ(
        runtime_error_text([&] { tav::parse_guider_text_to_guide_input(job.path("run1/none.txt"), ""); }),
        "Could not open guider text file: " + job.path("run1/none.txt"));
}

TEST(GuiderToGuideInput, RecordWithoutRecipeLinesIsRefused) {
    // Built by hand so that the check inside normalize_guider_text is reached, which the file
    // parser's own checks would otherwise pre-empt.
    tav::GuiderTextFile file;
    file.target_fractions = {{"Li", 1.0}};
    file.n_target_sites = 4;
    EXPECT_EQ(runtime_error_text([&] { tav::normalize_guider_text(file, ""); }),
              "normalize_guider_text requires at least one recipe line");
}

}  // namespace
