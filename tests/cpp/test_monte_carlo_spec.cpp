/*
 * Tests parse_add_sites_monte_carlo_spec, which reads the add-sites Monte Carlo spec from a text
 * file. Lines before the NAddKind count line are ignored, and so is a file without one, which
 * comes back with present false. After the count line the four scalar keys are read, and a later
 * repeat of a key replaces the earlier value. Added-kind lines are only taken once every scalar
 * has been seen, until NAddKind of them are read. Malformed input throws either a runtime_error
 * that ends with the file path or the stoi and stold conversion exceptions.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "monte_carlo_spec.h"
#include "reader_errors.h"
#include "temp_text_file.h"

namespace {

using tav_test::ErrorKind;
using tav_test::TempTextFile;

// All four scalar keys. AddMeshes ignores the word after its three values. Tests that use this
// block without overriding NMonteCarlo check only the other fields.
const std::string kScalars =
    "AddMeshes 0.25 0.5 1.0 extra\n"
    "MinDistanceBetweenAddedSites 1.5\n"
    "NMonteCarlo 3.5\n"
    "MonteCarloMonitorIndex -2\n";

// The temporary file lives until the parse returns, and it is removed when the function leaves.
tav::AddSitesMonteCarloSpecFile parse_text(const std::string& content) {
    TempTextFile file(content);
    return tav::parse_add_sites_monte_carlo_spec(file.path());
}

// CRLF and LF endings are mixed on purpose. The first AddMeshes and the first Li line fall before
// the count line and the last scalar, so their values never appear. A Li payload of 8 tokens gives
// two neighbour groups of kind, doxidation, dist_min and dist_max. Na with no payload is valid.
// The NMonteCarlo line after the Li line still counts, and the text after the second kind is never
// read.
TEST(MonteCarloSpec, ReadsScalarsAndAddedKinds) {
    const auto spec = parse_text(
        "# comment\r\n"
        "AddMeshes 0.1 0.1 0.1\r\n"  // before the count line: ignored
        "NAddKind = 2\r\n"
        "\r\n"
        "Li 9 9 O 0 0 0\r\n"  // before the last scalar: ignored
        + kScalars +
        "   # indented comment\n"
        "Li 2 1.0 O -0.5 1.5 2.5 Mn 0.25 0 20000\n"
        "\n"
        "NMonteCarlo -7\n"
        "Na 0 +1e0\n"
        "this line is not read at all\n");
    EXPECT_TRUE(spec.present);
    EXPECT_EQ(spec.n_add_kind, 2);
    EXPECT_EQ(spec.add_meshes.x, 0.25);
    EXPECT_EQ(spec.add_meshes.y, 0.5);
    EXPECT_EQ(spec.add_meshes.z, 1.0);
    EXPECT_EQ(spec.min_distance_between_added_sites, 1.5);
    EXPECT_EQ(spec.n_monte_carlo, -7) << "a repeated key replaces the earlier value";
    EXPECT_EQ(spec.monte_carlo_monitor_index, -2);
    ASSERT_EQ(spec.added_kinds.size(), 2u);
    const tav::AddedKind& li = spec.added_kinds[0];
    EXPECT_EQ(li.kind, "Li");
    EXPECT_EQ(li.n_added, 2);
    EXPECT_EQ(li.oxidation, 1.0);
    ASSERT_EQ(li.neighbor_kinds.size(), 2u);
    EXPECT_EQ(li.neighbor_kinds[0].kind, "O");
    EXPECT_EQ(li.neighbor_kinds[0].doxidation, -0.5);
    EXPECT_EQ(li.neighbor_kinds[0].dist_min, 1.5);
    EXPECT_EQ(li.neighbor_kinds[0].dist_max, 2.5);
    EXPECT_EQ(li.neighbor_kinds[1].kind, "Mn");
    EXPECT_EQ(li.neighbor_kinds[1].dist_max, 20000.0);
    EXPECT_EQ(spec.added_kinds[1].kind, "Na");
    EXPECT_EQ(spec.added_kinds[1].n_added, 0);
    EXPECT_TRUE(spec.added_kinds[1].neighbor_kinds.empty());
}

// Only a count line starting with NAddKind sets present: a commented one or none leaves it false.
// A count of zero or below needs no scalar or kind lines and raises no error.
TEST(MonteCarloSpec, CountLineVariants) {
    struct Case {
        std::string text;
        bool present;
        std::int32_t n_add_kind;
    };
    // In these rows the count equals the line's last token, so "NAddKind: 1 2 0" yields 0 and
    // "NAddKind = 2" (above) yields 2.
    const Case cases[] = {
        {"AddMeshes 1 1 1\nLi 1 1\n", false, 0},
        {"", false, 0},
        {"NAddKind 0\n", true, 0},
        {"NAddKinds -3\nanything at all\n", true, -3},
        {"NAddKind: 1 2 0\n", true, 0},
        {"# NAddKind 5\nNAddKind 0\n", true, 0},
    };
    for (const Case& c : cases) {
        const auto spec = parse_text(c.text);
        EXPECT_EQ(spec.present, c.present) << c.text;
        EXPECT_EQ(spec.n_add_kind, c.n_add_kind) << c.text;
        EXPECT_TRUE(spec.added_kinds.empty());
        EXPECT_EQ(spec.add_meshes.x, 0.0);
        EXPECT_EQ(spec.n_monte_carlo, 0);
    }
}

// For runtime errors the message is only the prefix, and the test appends the file path.
// Conversion errors carry the standard library text alone.
struct FailureCase {
    const char* name;
    std::string content;
    ErrorKind kind;
    std::string message;  // the path follows runtime messages
};

class MonteCarloSpecFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MonteCarloSpecFailures, ThrowTheExactMessage) {
    const auto& c = GetParam();
    TempTextFile file(c.content);
    // Appends the path only for kRuntime, matching how the parser words its own errors but not the
    // stoi and stold ones.
    tav_test::expect_reader_error([&] { tav::parse_add_sites_monte_carlo_spec(file.path()); }, c.kind,
                                  c.kind == ErrorKind::kRuntime ? c.message + file.path() : c.message);
}

const std::string kMissing = "Missing add-sites Monte Carlo scalar fields in ";

// Worked failures: "NAddKind 4294967296" overflows stoi. Scalars written before the count line are
// ignored, so they still count as missing. TooFewAddedKinds finds 2 kind lines against 3. "Li 1 1
// O -0.5" leaves a payload of 2 tokens, not a group of four. In "Li x 1 O" the n_added conversion
// throws before the payload length is checked.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonteCarloSpecFailures,
    ::testing::Values(
        FailureCase{"CountWithoutValue", "NAddKind\n", ErrorKind::kRuntime, "Malformed NAddKind line in "},
        FailureCase{"CountNotANumber", "NAddKind two\n", ErrorKind::kInvalidArgument,
                    "invalid stoi argument"},
        FailureCase{"CountOutOfRange", "NAddKind 4294967296\n", ErrorKind::kOutOfRange,
                    "stoi argument out of range"},
        FailureCase{"CountLineIsLastLine", "NAddKind 1", ErrorKind::kRuntime, kMissing},
        FailureCase{"CountLineIsLastLineCrlf", "NAddKind 1\r\n", ErrorKind::kRuntime, kMissing},
        FailureCase{"OnlyCommentsAfterCount", "NAddKind 1\n# x\n\n", ErrorKind::kRuntime, kMissing},
        FailureCase{"ScalarsOnlyBeforeCount", kScalars + "NAddKind 1\nLi 1 1\n", ErrorKind::kRuntime,
                    kMissing},
        FailureCase{"OneScalarMissing",
                    "NAddKind 1\nAddMeshes 1 1 1\nNMonteCarlo 1\nMonteCarloMonitorIndex 1\nLi 1 1\n",
                    ErrorKind::kRuntime, kMissing},
        FailureCase{"AddedKindBeforeLastScalar",
                    "NAddKind 1\nAddMeshes 1 1 1\nLi 1 1\nMinDistanceBetweenAddedSites 1\n"
                    "NMonteCarlo 1\nMonteCarloMonitorIndex 1\n",
                    ErrorKind::kRuntime, "ADDEDKIND count does not match NAddKind in "},
        FailureCase{"TooFewAddedKinds", "NAddKind 3\n" + kScalars + "Li 1 1\nNa 1 1\n", ErrorKind::kRuntime,
                    "ADDEDKIND count does not match NAddKind in "},
        FailureCase{"MeshesTwoValues", "NAddKind 1\nAddMeshes 0.5 0.5\n", ErrorKind::kRuntime,
                    "Malformed AddMeshes line in "},
        FailureCase{"MeshValueWord", "NAddKind 1\nAddMeshes 0.5 x 1\n", ErrorKind::kInvalidArgument,
                    "invalid stold argument"},
        FailureCase{"MinDistanceAlone", "NAddKind 1\nMinDistanceBetweenAddedSites\n", ErrorKind::kRuntime,
                    "Malformed MinDistanceBetweenAddedSites line in "},
        FailureCase{"TrialsAlone", "NAddKind 1\nNMonteCarlo \t\n", ErrorKind::kRuntime,
                    "Malformed NMonteCarlo line in "},
        FailureCase{"MonitorAlone", "NAddKind 1\nMonteCarloMonitorIndex\r\n", ErrorKind::kRuntime,
                    "Malformed MonteCarloMonitorIndex line in "},
        FailureCase{"AddedKindTwoTokens", "NAddKind 1\n" + kScalars + "Li 1\n", ErrorKind::kRuntime,
                    "Malformed ADDEDKIND line in "},
        FailureCase{"AddedKindFiveTokens", "NAddKind 1\n" + kScalars + "Li 1 1 O -0.5\n", ErrorKind::kRuntime,
                    "Malformed NEIGHBORKIND payload in "},
        FailureCase{"CountWordBeforePayloadCheck", "NAddKind 1\n" + kScalars + "Li x 1 O\n",
                    ErrorKind::kInvalidArgument, "invalid stoi argument"},
        FailureCase{"NeighborDistanceHuge", "NAddKind 1\n" + kScalars + "Li 1 1 O 0 0 1e999\n",
                    ErrorKind::kOutOfRange, "stold argument out of range"}),
    [](const auto& info) { return info.param.name; });

// Opening fails before any parsing, and that message names the file as a solver text file.
TEST(MonteCarloSpecOpen, MissingFileNamesThePath) {
    const std::string path = ::testing::TempDir() + "missing_spec.txt";
    try {
        tav::parse_add_sites_monte_carlo_spec(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open solver text file: " + path);
    }
}

// A count of 2147483647 with one kind line must run to the end of the file and throw a
// runtime_error; only the exception type is checked.
TEST(MonteCarloSpec, HugeDeclaredCountReadsToTheEnd) {
    TempTextFile file("NAddKind 2147483647\n" + kScalars + "Li 1 1\n");
    EXPECT_THROW(tav::parse_add_sites_monte_carlo_spec(file.path()), std::runtime_error);
}

}  // namespace
