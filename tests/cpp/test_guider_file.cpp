// GCC 12 reports a false maybe-uninitialized inside the standard regex
// automaton (used here only as a test oracle) when building with sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "guider_file.h"
#include "reader_errors.h"
#include "temp_text_file.h"

namespace {

using tav_test::ErrorKind;
using tav_test::TempTextFile;

// Recipe section header, spelled exactly as the parser expects it.
const char* const kRecipeHeader = "====InputFilename_Prefix_SapceGroup_Recipe_List====";

// The smallest file that passes the three final checks, with `extra` in front.
std::string minimal_guider(const std::string& extra = "") {
    // One Target pair sum, a nonzero site count and one recipe line with one substitution. STOP is
    // added so later text would not join the section.
    return extra + "Target Li 0.5 Co 0.5\nNTargetSites 8\n" + kRecipeHeader +
           "\nPOSCAR_1 run1 225 NRecipe=1 (Li -> Li Co)\nSTOP\n";
}

// The temporary file lives only for the duration of the parse; the returned record keeps no
// reference to it.
tav::GuiderTextFile parse_text(const std::string& content) {
    TempTextFile file(content);
    return tav::parse_guider_text_file(file.path());
}

TEST(GuiderFile, ReadsEveryKindOfLine) {
    const std::string content =
        "  Target Li 0.25 Co 0.75  \r\n"
        "NumberFixedAt O Li\r\n"
        "NTargetSites +064\r\n"
        "TargetCPUTimeInSec 1200 seconds\r\n"
        "ABCWeights 1 2 3\r\n"
        "StrictNoAddedSites yes\r\n"
        "SkipRGOptimization True\r\n"
        "SkipEwaldEvaluation 1.0\r\n"
        "VASPGGA\r\n"
        "Target\r\n"
        "STOP\r\n"
        "mystery words here\r\n"
        "====IonList====\r\n"
        "Li +1\r\n"
        "lonely\r\n"
        "\r\n"
        "O -2 extra\r\n"
        "STOP\r\n"
        "=====SH_Header_forVASP=====\r\n"
        "#!/bin/sh\r\n"
        "  indented  \r\n"
        "STOP\r\n" +
        std::string(kRecipeHeader) +
        "\r\n"
        "  POSCAR_1 run1 225 NRecipe=2 (Li->Co Ni) ( Mn ->  Mn Vac  )\r\n"
        "\r\n"
        "Target Li 0.5 Co 0.5\r\n"
        " STOP \r\n"
        "====IonList==== more\r\n"
        "X 3\r\n"
        "STOP\r\n";
    // Lines carry CRLF endings and surrounding blanks. The file mixes scalar keys, a bare keyword,
    // stray words, three sections and a second IonList header with trailing text.
    const tav::GuiderTextFile f = parse_text(content);

    ASSERT_EQ(f.target_fractions.size(), 2u);
    EXPECT_EQ(f.target_fractions[0].kind, "Li");
    EXPECT_EQ(f.target_fractions[0].fraction, 0.25);
    EXPECT_EQ(f.target_fractions[1].fraction, 0.75);
    // "NumberFixedAt O Li" yields the last word, "Li".
    EXPECT_EQ(f.number_fixed_at, "Li");
    // "+064" reads as 64 because the sign and leading zero are accepted by stoi.
    EXPECT_EQ(f.n_target_sites, 64);

    EXPECT_EQ(f.options.target_cpu_time_sec, 1200);
    EXPECT_EQ(f.options.abc_weights.x, 1.0);
    EXPECT_EQ(f.options.abc_weights.z, 3.0);
    // Only "1" or a capitalisation of "true" counts as true, so "yes" and "1.0" are false.
    EXPECT_FALSE(f.options.strict_no_added_sites);
    EXPECT_TRUE(f.options.skip_rg_optimization);
    EXPECT_FALSE(f.options.skip_ewald_evaluation);
    // NRandomSeeds and the find factor do not appear in the file, so these are their defaults.
    EXPECT_EQ(f.options.n_random_seeds, 2000);
    EXPECT_EQ(f.options.fixed_rg_find_factor, -1);

    // Blank and one-word lines are skipped. Extra words after the oxidation are ignored. The
    // "IonList==== more" header does not feed ion_list.
    ASSERT_EQ(f.ion_list.size(), 2u);
    EXPECT_EQ(f.ion_list[0].kind, "Li");
    EXPECT_EQ(f.ion_list[0].oxidation, 1.0);
    EXPECT_EQ(f.ion_list[1].oxidation, -2.0);

    // Inside the recipe section the blank line is skipped, and any line with enough words is
    // parsed as a recipe line, whatever its first word.
    ASSERT_EQ(f.recipe_lines.size(), 2u) << "a Target line inside a section is a recipe line";
    const tav::GuiderRecipeLine& r = f.recipe_lines[0];
    EXPECT_EQ(r.poscar_filename, "POSCAR_1");
    EXPECT_EQ(r.output_prefix, "run1");
    EXPECT_EQ(r.space_group, 225);
    EXPECT_EQ(r.declared_n_recipe, 2);
    // raw_line keeps inner spacing but loses the outer blanks and the CR.
    EXPECT_EQ(r.raw_line, "POSCAR_1 run1 225 NRecipe=2 (Li->Co Ni) ( Mn ->  Mn Vac  )");
    ASSERT_EQ(r.recipes.size(), 2u);
    EXPECT_EQ(r.recipes[0].from_kind, "Li");
    EXPECT_EQ(r.recipes[0].to, (std::vector<std::string>{"Co", "Ni"}));
    EXPECT_EQ(r.recipes[1].from_kind, "Mn");
    EXPECT_EQ(r.recipes[1].to, (std::vector<std::string>{"Mn", "Vac"}));
    EXPECT_EQ(f.recipe_lines[1].poscar_filename, "Target");
    EXPECT_EQ(f.recipe_lines[1].output_prefix, "Li");
    // stoi stops at the dot, so "0.5" gives 0. There is no NRecipe= on this line, so its declared
    // count is also 0.
    EXPECT_EQ(f.recipe_lines[1].space_group, 0) << "0.5 reads as 0";

    // Every header is recorded, including the recipe one and the unrecognised "more" variant. Each
    // section ends at the first STOP, after trimming.
    ASSERT_EQ(f.sections.size(), 4u);
    EXPECT_EQ(f.sections[0].header, "====IonList====");
    EXPECT_EQ(f.sections[0].lines, (std::vector<std::string>{"Li +1", "lonely", "", "O -2 extra"}));
    EXPECT_EQ(f.sections[3].header, "====IonList==== more");
    // Shell header lines keep their leading and trailing spaces; only the CR is removed.
    EXPECT_EQ(f.sh_header_for_vasp, (std::vector<std::string>{"#!/bin/sh", "  indented  "}));
    EXPECT_TRUE(f.sh_header_for_tav.empty());

    // Each recognised key line is recorded in file order. Target keeps its whole trimmed line as
    // the value, the others keep the text after the key, and a bare key gets an empty value.
    const std::vector<std::pair<std::string, std::string>> expected_fields = {
        {"Target", "Target Li 0.25 Co 0.75"},   {"NumberFixedAt", "Li"},        {"NTargetSites", "64"},
        {"TargetCPUTimeInSec", "1200 seconds"}, {"ABCWeights", "1 2 3"},        {"StrictNoAddedSites", "yes"},
        {"SkipRGOptimization", "True"},         {"SkipEwaldEvaluation", "1.0"}, {"VASPGGA", ""},
    };
    ASSERT_EQ(f.scalar_fields.size(), expected_fields.size());
    for (std::size_t i = 0; i < expected_fields.size(); ++i) {
        EXPECT_EQ(f.scalar_fields[i].key, expected_fields[i].first);
        EXPECT_EQ(f.scalar_fields[i].value, expected_fields[i].second);
    }
    // A bare "Target" and a "STOP" outside any section are not recognised, so they are collected
    // with the stray text.
    EXPECT_EQ(f.unknown_lines, (std::vector<std::string>{"Target", "STOP", "mystery words here"}));
}

TEST(GuiderFile, LaterLinesReplaceEarlierOnes) {
    const tav::GuiderTextFile f = parse_text(
        minimal_guider("Target Mn 1.0\nNTargetSites 3\nABCWeights 5 6 7\nABCWeights 1 2\nNumberFixedAt\n"
                       "NTargetSites -5\n====IonList====\nLi 1\nSTOP\n====IonList====\nSTOP\n"));
    ASSERT_EQ(f.target_fractions.size(), 2u);
    EXPECT_EQ(f.target_fractions[0].kind, "Li");
    EXPECT_EQ(f.n_target_sites, 8);
    // The two-value ABCWeights line is not applied, leaving 5 6 7 from the earlier line.
    EXPECT_EQ(f.options.abc_weights.x, 5.0) << "two weights leave the earlier three";
    // A bare NumberFixedAt is expected to yield the keyword itself, the last word on its line.
    EXPECT_EQ(f.number_fixed_at, "NumberFixedAt");
    // The second, empty IonList section clears the Li entry from the first one.
    EXPECT_TRUE(f.ion_list.empty()) << "an empty ion list replaces an earlier one";
    // scalar_fields keeps every occurrence, so the earlier Target line is still first even though
    // its fractions were replaced.
    EXPECT_EQ(f.scalar_fields[0].value, "Target Mn 1.0");
}

TEST(GuiderFile, NegativeTargetSitesPass) {
    const std::string content =
        std::string("Target Li 1\nNTargetSites -5\n") + kRecipeHeader + "\nP p 1 x (Li -> Co)\n";
    const tav::GuiderTextFile f = parse_text(content);
    // Only a zero count fails the final NTargetSites check; negative values pass.
    EXPECT_EQ(f.n_target_sites, -5);
    EXPECT_EQ(f.scalar_fields[1].value, "-5");
    ASSERT_EQ(f.recipe_lines.size(), 1u) << "a section without STOP takes the rest of the file";
    // The recipe line has no NRecipe= token, so the declared count defaults to 0.
    EXPECT_EQ(f.recipe_lines[0].declared_n_recipe, 0);
}

// Each case is one file body and the exception kind and exact message it must produce.
struct FailureCase {
    const char* name;
    std::string content;
    ErrorKind kind;
    std::string message;  // the path is appended when `with_path`
    bool with_path;
};

class GuiderFileFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(GuiderFileFailures, ThrowTheExactMessage) {
    const auto& c = GetParam();
    TempTextFile file(c.content);
    // The path is known only once the file exists, so it is appended here rather than stored in
    // the case.
    tav_test::expect_reader_error([&] { tav::parse_guider_text_file(file.path()); }, c.kind,
                                  c.with_path ? c.message + file.path() : c.message);
}

// The three final checks run in this order: Target, then NTargetSites, then at least one recipe
// line. A file missing several items reports the first of them.
const std::string kMissingTarget = "Missing Target block in guider text file: ";
const std::string kMissingSites = "Missing NTargetSites in guider text file: ";
const std::string kMissingRecipes = "Missing InputFilename/Recipe block in guider text file: ";

// Conversion failures surface the standard library's own stold and stoi exceptions and messages,
// without the path. For example, "8 sites" fails because the whole value is converted as one
// number.
INSTANTIATE_TEST_SUITE_P(
    Cases, GuiderFileFailures,
    ::testing::Values(
        FailureCase{"EmptyFile", "", ErrorKind::kRuntime, kMissingTarget, true},
        FailureCase{"BlankLines", "\n  \r\n\t\n", ErrorKind::kRuntime, kMissingTarget, true},
        FailureCase{"TargetAloneIsUnknown", "Target\nNTargetSites 4\n", ErrorKind::kRuntime, kMissingTarget,
                    true},
        FailureCase{"TargetSitesZero", "Target Li 1\nNTargetSites 0\n", ErrorKind::kRuntime, kMissingSites,
                    true},
        FailureCase{"NoRecipeLine", "Target Li 1\nNTargetSites 4\n", ErrorKind::kRuntime, kMissingRecipes,
                    true},
        FailureCase{"RecipeSectionOnlyBlank",
                    "Target Li 1\nNTargetSites 4\n" + std::string(kRecipeHeader) + "\n  \nSTOP\n",
                    ErrorKind::kRuntime, kMissingRecipes, true},
        FailureCase{"TargetFourTokens", "Target Li 0.5 Co\n", ErrorKind::kRuntime, "Malformed Target line",
                    false},
        FailureCase{"TargetTwoTokens", "Target Li\n", ErrorKind::kRuntime, "Malformed Target line", false},
        FailureCase{"TargetFractionWord", "Target Li half\n", ErrorKind::kInvalidArgument,
                    "invalid stold argument", false},
        FailureCase{"TargetFractionHuge", "Target Li 1e999\n", ErrorKind::kOutOfRange,
                    "stold argument out of range", false},
        FailureCase{"TargetSitesCommentWord", "NTargetSites 8 sites\n", ErrorKind::kInvalidArgument,
                    "invalid stoi argument", false},
        FailureCase{"TargetSitesHuge", "NTargetSites 3000000000\n", ErrorKind::kOutOfRange,
                    "stoi argument out of range", false},
        FailureCase{"IonListHashLine", "====IonList====\n# Li 1\nSTOP\n", ErrorKind::kInvalidArgument,
                    "invalid stold argument", false},
        FailureCase{"RecipeLineShort",
                    "Target Li 1\n" + std::string(kRecipeHeader) + "\nP p 1 (Li->Co)\nSTOP\n",
                    ErrorKind::kRuntime, "Malformed guider recipe line", false},
        FailureCase{"SpaceGroupWord", std::string(kRecipeHeader) + "\nP p Fm-3m NRecipe=1 (Li->Co)\nSTOP\n",
                    ErrorKind::kInvalidArgument, "invalid stoi argument", false},
        FailureCase{"DeclaredCountHuge",
                    std::string(kRecipeHeader) + "\nP p 1 NRecipe=99999999999 (Li->Co)\nSTOP\n",
                    ErrorKind::kOutOfRange, "stoi argument out of range", false},
        // Options are converted after the last line, before the three checks.
        FailureCase{"SeedsWithoutValue", "NRandomSeeds\n", ErrorKind::kInvalidArgument,
                    "invalid stoi argument", false},
        FailureCase{"ChopLevelHuge", "ChopLevel 1e400\n", ErrorKind::kOutOfRange,
                    "stold argument out of range", false},
        FailureCase{"LineErrorBeforeOptionError", "NRandomSeeds x\nTarget Li\n", ErrorKind::kRuntime,
                    "Malformed Target line", false}),
    [](const auto& info) { return info.param.name; });

// The file is never created, so opening it fails.
TEST(GuiderFileOpen, MissingFileNamesThePath) {
    const std::string path = ::testing::TempDir() + "missing_guider.txt";
    try {
        tav::parse_guider_text_file(path);
        // Reached only when no exception is thrown.
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open guider text file: " + path);
    }
}

TEST(GuiderOptions, BooleanWordsAndConversions) {
    // Only "1", "true", "TRUE" and "True" are true. Mixed case such as "tRUE", other affirmative
    // words and the empty string all read as false.
    const std::vector<std::pair<std::string, bool>> words = {
        {"1", true},  {"true", true}, {"TRUE", true}, {"True", true}, {"yes", false},
        {"0", false}, {"on", false},  {"1.0", false}, {"", false},    {"tRUE", false}};
    for (const auto& [word, value] : words) {
        const tav::GuideOptions o = tav::parse_guider_options({{"SkipEwaldEvaluation", word}});
        EXPECT_EQ(o.skip_ewald_evaluation, value) << word;
    }
    // "1.5 A" reads as 1.5 because the unit is ignored. The later NRandomSeeds wins. An
    // unconvertible VASPNPAR value is expected not to throw here.
    const tav::GuideOptions o = tav::parse_guider_options({{"ShellWidth", "1.5 A"},
                                                           {"WYCIdentityLength", "0.3"},
                                                           {"ChopLevel", "12"},
                                                           {"NRandomSeeds", "10"},
                                                           {"NRandomSeeds", "20"},
                                                           {"VASPNPAR", "notanumber"}});
    EXPECT_EQ(o.shell_width, 1.5);
    EXPECT_EQ(o.wyc_identity_length, 0.3);
    EXPECT_EQ(o.chop_level, 12.0);
    EXPECT_EQ(o.n_random_seeds, 20);
}

// The substitution groups are found by a direct scan; the standard regex
// engine with the same pattern is the oracle on lines short enough for it.
std::vector<tav::Recipe> recipes_by_regex(const std::string& line) {
    // Group 1 is one name of letters, digits and underscores. Group 2 is the shortest run of such
    // names and whitespace before optional blanks and ")". Names with other characters, such as
    // "Li-Co" or "Co+", make the group fail to match.
    static const std::regex pattern(R"(\(\s*([A-Za-z0-9_]+)\s*->\s*([A-Za-z0-9_\s]+?)\s*\))");
    std::vector<tav::Recipe> out;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pattern); it != std::sregex_iterator();
         ++it) {
        std::vector<std::string> to;
        // Splitting on whitespace turns a blank-only group 2 into an empty target list, as for
        // "(Li ->   )".
        std::istringstream words((*it)[2].str());
        for (std::string w; words >> w;) to.push_back(w);
        out.push_back(tav::Recipe{(*it)[1].str(), to});
    }
    return out;
}

std::string declared_count_by_regex(const std::string& line) {
    // Only the first NRecipe= is used. Blanks are allowed after the "=" but not before it, and
    // digits must follow.
    static const std::regex pattern(R"(NRecipe=\s*([0-9]+))");
    std::smatch m;
    // An empty string signals no match. The caller maps it to a declared count of 0.
    return std::regex_search(line, m, pattern) ? m[1].str() : "";
}

// The lines cover unbalanced or nested parentheses, missing names, vertical tab and form feed,
// non-ASCII bytes, and NRecipe forms with repeats, blanks, leading zeros or no digits.
TEST(RecipeSubstitutions, AgreeWithTheRegexOracle) {
    const std::vector<std::string> lines = {
        "(Li -> Li Co)",
        "(Li->Co Ni) ( Mn ->  Mn Vac  )",
        "(Li ->   )",
        "(Li ->\t)",
        "(Li ->)",
        "(Li-Co -> Ni) (Fe+ -> Co) (Fe -> Co+) (Fe -> Co)",
        "((Li -> Co)",
        "(Li (Na -> K)",
        "(Li -> Co",
        "(Li -> Co))(Na->K)",
        "( -> Co)",
        "(Li Na -> Co)",
        "(Li ->\vCo\f)",
        "text (A_1 -> B_2 c3) more (x->y)(p->q) end",
        "(\xc3\xa9 -> Co) (Li -> \xc3\xa9) (Li -> Co)",
        "NRecipe=12 NRecipe=3",
        "NRecipe= x NRecipe=\t 0042",
        "NRecipe=",
        "xNRecipe=7",
        "NRecipe =5",
    };
    for (const std::string& line : lines) {
        const auto expected = recipes_by_regex(line);
        const auto got = tav::parse_recipe_substitutions(line);
        ASSERT_EQ(got.size(), expected.size()) << line;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].from_kind, expected[i].from_kind) << line;
            EXPECT_EQ(got[i].to, expected[i].to) << line;
        }
        // Five leading words give parse_guider_recipe_line enough tokens, so the NRecipe scan is
        // what gets compared.
        const std::string padded = "P p 1 2 3 " + line;
        const std::string digits = declared_count_by_regex(padded);
        // For example, "NRecipe=\t 0042" matches "0042", which stoi turns into 42.
        const std::int32_t expected_count = digits.empty() ? 0 : std::stoi(digits);
        EXPECT_EQ(tav::parse_guider_recipe_line(padded).declared_n_recipe, expected_count) << line;
    }
}

// A target list with no names is allowed and is empty, not an error.
TEST(RecipeSubstitutions, WhiteSpaceOnlyTargetGivesEmptyList) {
    const auto recipes = tav::parse_recipe_substitutions("(Li ->   )");
    ASSERT_EQ(recipes.size(), 1u);
    EXPECT_EQ(recipes[0].from_kind, "Li");
    EXPECT_TRUE(recipes[0].to.empty());
}

TEST(RecipeSubstitutions, VeryLongLinesNeitherCrashNorSlowDown) {
    // A backtracking regex engine recurses per character and overflows the
    // stack on lines of this length.
    const std::string names(2'000'000, 'a');
    // A million-digit count and two-million-character names inside the two substitution groups.
    const std::string line =
        "P p 1 NRecipe=" + std::string(1'000'000, '1') + " (Li -> " + names + ") (" + names + " -> Co)";
    const auto recipes = tav::parse_recipe_substitutions(line);
    ASSERT_EQ(recipes.size(), 2u);
    EXPECT_EQ(recipes[0].to.front().size(), names.size());
    EXPECT_EQ(recipes[1].from_kind.size(), names.size());
    // The substitution scan succeeds, but the full recipe line throws because stoi cannot hold the
    // million-digit NRecipe value.
    EXPECT_THROW(tav::parse_guider_recipe_line(line), std::out_of_range);
}

}  // namespace
