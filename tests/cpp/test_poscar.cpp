/*
 * Tests the POSCAR writer (write_poscar_text, format_lattice_row) and the reader
 * (read_poscar_file) on temporary files. The writer emits the title as given, a scale of 1.0,
 * lattice rows and Direct coordinates at ten decimals, and species and counts from
 * poscar_species_counts. The reader trims the title and skips a leading byte order mark. It reads
 * the scale line as one factor, a negative cell volume or three per-axis factors, and applies it
 * to the lattice and to Cartesian positions but not to Direct ones. It expands species by their
 * counts and ignores selective-dynamics flags and trailing blocks. Failures are compared by exact
 * message, with the file path substituted in.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "poscar.h"
#include "reader_errors.h"
#include "temp_text_file.h"

namespace {

using tav_test::ErrorKind;
using tav_test::TempTextFile;

tav::Structure read_text(const std::string& content) {
    TempTextFile file(content);
    return tav::read_poscar_file(file.path());
}

// Worked layout: the title keeps its spaces and the 1e-11 row prints as zeros at ten decimals.
// 3.6373066958946424 rounds to 3.6373066959, and the -2 count is written as given. Each atom line
// holds x, y and z only, the supercell is not applied, and the last line has no newline.
TEST(PoscarWriter, ExactLayout) {
    tav::ReadyModel model;
    model.output_prefix = "  LiCoO2 run ";
    model.lattice = {{4.2, 0, 0}, {-2.1, 3.6373066958946424, 0}, {0, 0, 1e-11}};
    model.poscar_species_counts = {{"Li", 1}, {"O", -2}};
    model.atoms = {{"Li", 1.0, 0.0, 0.5, 0.125}, {"O", -2.0, 1.0 / 3.0, 2.0 / 3.0, -0.25}};
    model.supercell_expansion = {2, 2, 2};  // not applied
    EXPECT_EQ(tav::write_poscar_text(model),
              "  LiCoO2 run \n"
              "1.0\n"
              " 4.2000000000 0.0000000000 0.0000000000\n"
              " -2.1000000000 3.6373066959 0.0000000000\n"
              " 0.0000000000 0.0000000000 0.0000000000\n"
              " Li O\n"
              " 1 -2\n"
              "Direct\n"
              " 0.0000000000 0.5000000000 0.1250000000\n"
              " 0.3333333333 0.6666666667 -0.2500000000");
}

// With no atoms the text ends at "Direct\n". The species and count lines are a lone space, because
// each name and count is written after a leading space.
TEST(PoscarWriter, EmptyModel) {
    const tav::ReadyModel model;
    EXPECT_EQ(tav::write_poscar_text(model),
              "\n1.0\n 0.0000000000 0.0000000000 0.0000000000\n"
              " 0.0000000000 0.0000000000 0.0000000000\n"
              " 0.0000000000 0.0000000000 0.0000000000\n \n \nDirect\n");
    // Each component is preceded by one space, which gives the row its leading space.
    EXPECT_EQ(tav::format_lattice_row({4.2, 0, 0}), " 4.2000000000 0.0000000000 0.0000000000");
}

// Ten decimals round each coordinate to within 5e-11, so NEAR uses that bound. 8.1 and -0.02 print
// exactly enough to parse back to the same double. Reading trims the title, gives Li's zero count
// no site and sets every oxidation to 0.
TEST(PoscarRoundTrip, WrittenTextReadsBack) {
    tav::ReadyModel model;
    model.output_prefix = " spinel ";
    model.lattice = {{8.1, 0.01, -0.02}, {0.0, 8.2, 0.0}, {0.125, 0.0, 8.3}};
    model.poscar_species_counts = {{"Mn", 2}, {"Li", 0}, {"O", 1}};
    model.atoms = {{"Mn", 3.0, 0.0, 0.0, 0.0},
                   {"Mn", 4.0, 0.5, 0.25, 0.75},
                   {"O", -2.0, 0.123456789012, 0.987654321098, 0.5}};
    const TempTextFile file(tav::write_poscar_text(model));
    const tav::Structure s = tav::read_poscar_file(file.path());
    EXPECT_EQ(s.title, "spinel");
    EXPECT_TRUE(s.fractional_coordinates);
    EXPECT_EQ(s.lattice.a.x, 8.1);
    EXPECT_EQ(s.lattice.a.z, -0.02);
    EXPECT_EQ(s.lattice.c.x, 0.125);
    ASSERT_EQ(s.sites.size(), 3u);
    const char* kinds[] = {"Mn", "Mn", "O"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.sites[i].kind, kinds[i]);
        EXPECT_NEAR(s.sites[i].x, model.atoms[i].x, 5e-11);
        EXPECT_NEAR(s.sites[i].y, model.atoms[i].y, 5e-11);
        EXPECT_NEAR(s.sites[i].z, model.atoms[i].z, 5e-11);
        EXPECT_EQ(s.sites[i].oxidation, 0.0);
    }
}

// The Cartesian file's rows times 2 equal the Direct file's rows. Its site (0.75, 1.5, 2) times 2
// gives (1.5, 3, 4), which is 0.25*(4,0,0) + 0.5*(0,6,0) + 0.5*(1,0,8).
TEST(PoscarReader, ScaleMultipliesLatticeAndCartesianPositions) {
    // The same crystal written in Cartesian with scale 2 and in Direct with
    // the scale folded into the lattice: both must describe the same sites.
    const tav::Structure cartesian =
        read_text("cart\n 2.0 words\n2 0 0\n0 3 0\n0.5 0 4\nNa Cl\n1 1\nCartesian\n0 0 0\n0.75 1.5 2\n");
    const tav::Structure direct =
        read_text("direct\n1\n4 0 0\n0 6 0\n1 0 8\nNa Cl\n1 1\nDirect\n0 0 0\n0.25 0.5 0.5\n");
    EXPECT_FALSE(cartesian.fractional_coordinates);
    EXPECT_TRUE(direct.fractional_coordinates);
    EXPECT_EQ(cartesian.lattice.a.x, direct.lattice.a.x);
    EXPECT_EQ(cartesian.lattice.b.y, direct.lattice.b.y);
    EXPECT_EQ(cartesian.lattice.c.x, direct.lattice.c.x);
    EXPECT_EQ(cartesian.lattice.c.z, direct.lattice.c.z);
    // Cartesian of the Direct site: 0.25*a + 0.5*b + 0.5*c (exact in binary).
    const tav::Site& d = direct.sites[1];
    const tav::Lattice& l = direct.lattice;
    // Converts the Direct site by hand so the Cartesian reader's scaling can be compared with
    // exact equality.
    const double x = d.x * l.a.x + d.y * l.b.x + d.z * l.c.x;
    const double y = d.x * l.a.y + d.y * l.b.y + d.z * l.c.y;
    const double z = d.x * l.a.z + d.y * l.b.z + d.z * l.c.z;
    EXPECT_EQ(cartesian.sites[1].x, x);
    EXPECT_EQ(cartesian.sites[1].y, y);
    EXPECT_EQ(cartesian.sites[1].z, z);
    EXPECT_EQ(direct.sites[1].x, 0.25) << "Direct coordinates are stored as written";
}

// How the scale line reads: one positive number multiplies, one negative
// number is the cell volume, three positive numbers scale x, y and z apart.
// Each file has one Cartesian site at (1, 2, 3), scaled like the lattice.
struct ScaleCase {
    const char* name;
    std::string scale_line;
    std::string rows;
    // The expected scaled lattice; site is the expected scaled position of the Cartesian site
    // written as 1 2 3.
    tav::Lattice lattice;
    tav::Vec3 site;
};

class PoscarScaleLine : public ::testing::TestWithParam<ScaleCase> {};

// Scalar triple product a·(b×c): its size is the cell volume, and its sign tells a right-handed
// cell from a left-handed one.
double signed_volume(const tav::Lattice& l) {
    return l.a.x * (l.b.y * l.c.z - l.b.z * l.c.y) - l.a.y * (l.b.x * l.c.z - l.b.z * l.c.x) +
           l.a.z * (l.b.x * l.c.y - l.b.y * l.c.x);
}

// Exact equality is used because every case's factors and rows are exact in binary.
void expect_same_vector(const tav::Vec3& got, const tav::Vec3& want, const char* what) {
    EXPECT_EQ(got.x, want.x) << what;
    EXPECT_EQ(got.y, want.y) << what;
    EXPECT_EQ(got.z, want.z) << what;
}

// Each file has one species A with count 1. The Direct copy checks that the scale leaves
// fractional coordinates untouched.
TEST_P(PoscarScaleLine, ScalesLatticeAndCartesianSites) {
    const auto& c = GetParam();
    const tav::Structure s = read_text("t\n" + c.scale_line + "\n" + c.rows + "A\n1\nCartesian\n1 2 3\n");
    expect_same_vector(s.lattice.a, c.lattice.a, "a");
    expect_same_vector(s.lattice.b, c.lattice.b, "b");
    expect_same_vector(s.lattice.c, c.lattice.c, "c");
    ASSERT_EQ(s.sites.size(), 1u);
    expect_same_vector({s.sites[0].x, s.sites[0].y, s.sites[0].z}, c.site, "site");
    // The same file in Direct mode keeps its coordinates as written.
    const tav::Structure direct = read_text("t\n" + c.scale_line + "\n" + c.rows + "A\n1\nDirect\n1 2 3\n");
    expect_same_vector({direct.sites[0].x, direct.sites[0].y, direct.sites[0].z}, {1, 2, 3}, "direct site");
}

const std::string kCube4 = "4 0 0\n0 4 0\n0 0 4\n";
const tav::Lattice kCube4Lattice{{4, 0, 0}, {0, 4, 0}, {0, 0, 4}};
const tav::Lattice kCube8Lattice{{8, 0, 0}, {0, 8, 0}, {0, 0, 8}};

// Worked cases: kCube4 has volume 64, so "-512" asks for 8 times the volume, a factor of 2 per
// axis, giving an 8 cube and site (2, 4, 6). The 2×3×4 cell has volume 24, and 192 / 24 = 8 again
// gives 2. "2 3 0.5" scales each row's x, y and z apart, so (-1, 0, 2) becomes (-2, 0, 1). An
// extra fourth token on a lattice row is ignored. "2 3" has no third number, so only 2 is used.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoscarScaleLine,
    ::testing::Values(
        ScaleCase{"VolumeOfTheCellItself", "-64", kCube4, kCube4Lattice, {1, 2, 3}},
        ScaleCase{"VolumeEightTimesTheCell", "-512", kCube4, kCube8Lattice, {2, 4, 6}},
        ScaleCase{"VolumeThenComment", "-8.0 cell volume", "1 0 0\n0 1 0\n0 0 1\n",
                  {{2, 0, 0}, {0, 2, 0}, {0, 0, 2}}, {2, 4, 6}},
        ScaleCase{"VolumeOfAnOrthorhombicCell", "-192", "2 0 0\n0 3 0\n0 0 4\n",
                  {{4, 0, 0}, {0, 6, 0}, {0, 0, 8}}, {2, 4, 6}},
        ScaleCase{"VolumeKeepsALeftHandedCell", "-512", "4 0 0\n0 0 4\n0 4 0\n",
                  {{8, 0, 0}, {0, 0, 8}, {0, 8, 0}}, {2, 4, 6}},
        ScaleCase{"ThreeScalesDoubleC", "1.0 1.0 2.0", kCube4, {{4, 0, 0}, {0, 4, 0}, {0, 0, 8}}, {1, 2, 6}},
        ScaleCase{"ThreeScalesThenComment", "1 1 2 c doubled", kCube4, {{4, 0, 0}, {0, 4, 0}, {0, 0, 8}},
                  {1, 2, 6}},
        ScaleCase{"ThreeScalesPerComponent", "2 3 0.5", "1 1 1\n0 2 4\n-1 0 2\n",
                  {{2, 3, 0.5}, {0, 6, 2}, {-2, 0, 1}}, {2, 6, 1.5}},
        ScaleCase{"OneScale", "1.5", "1 2 3 9\n4 5 6\n7 8 9\n",
                  {{1.5, 3, 4.5}, {6, 7.5, 9}, {10.5, 12, 13.5}}, {1.5, 3, 4.5}},
        ScaleCase{"OneScaleThenWords", "2.0 comment text", kCube4, kCube8Lattice, {2, 4, 6}},
        // Only whole numbers count as further scales: two numbers, or a word
        // that merely begins like a number, leave one scale and a comment.
        ScaleCase{"TwoNumbersThenWord", "2.0 3.0 word", kCube4, kCube8Lattice, {2, 4, 6}},
        ScaleCase{"TwoNumbers", "2 3", kCube4, kCube8Lattice, {2, 4, 6}},
        ScaleCase{"WordsThatBeginLikeNumbers", "2 nano infinite", kCube4, kCube8Lattice, {2, 4, 6}}),
    [](const auto& info) { return info.param.name; });

// Swapping rows b and c makes the cell left-handed (volume -64), and -512 then gives -512, so the
// factor scales by magnitude and keeps the sign. The last cell has volume 1·2·3 = 6, so the factor
// is the cube root of 100/6, not exact, hence NEAR.
TEST(PoscarReader, NegativeScaleKeepsTheHandedness) {
    EXPECT_EQ(signed_volume(read_text("t\n-512\n" + kCube4 + "A\n0\nD\n").lattice), 512.0);
    EXPECT_EQ(signed_volume(read_text("t\n-512\n4 0 0\n0 0 4\n0 4 0\nA\n0\nD\n").lattice), -512.0);
    // A cell volume that is no cube of a whole factor still comes out right.
    const tav::Structure s = read_text("t\n-100\n1 0 0\n0.5 2 0\n0.25 0.5 3\nA\n0\nD\n");
    EXPECT_NEAR(signed_volume(s.lattice), 100.0, 1e-12);
}

// CRLF endings, "cart" as Cartesian and the T/F flags after each coordinate are all accepted. The
// zero count for O makes Co follow the two Li sites. The blank line and the velocity block after
// the last site are not read.
TEST(PoscarReader, SelectiveDynamicsAndSpeciesOrder) {
    const tav::Structure s = read_text(
        "  sd title \r\n1\r\n1 0 0\r\n0 1 0\r\n0 0 1\r\nLi O Co\r\n2 0 1\r\n"
        "Selective dynamics\r\ncart\r\n0.1 0.2 0.3 T T F\r\n0.4 0.5 0.6 F F F\r\n"
        "0.7 0.8 0.9\r\n\r\n0 0 0 velocities\r\n");
    EXPECT_EQ(s.title, "sd title");
    EXPECT_FALSE(s.fractional_coordinates);
    ASSERT_EQ(s.sites.size(), 3u);
    EXPECT_EQ(s.sites[0].kind, "Li");
    EXPECT_EQ(s.sites[0].x, 0.1);
    EXPECT_EQ(s.sites[1].kind, "Li");
    EXPECT_EQ(s.sites[1].z, 0.6);
    EXPECT_EQ(s.sites[2].kind, "Co");
    EXPECT_EQ(s.sites[2].y, 0.8);
}

struct FailureCase {
    const char* name;
    std::string content;
    std::string message;  // "{path}" is replaced by the file's path
    // Defaults to kRuntime, so only conversion failures need to give a kind.
    ErrorKind kind = ErrorKind::kRuntime;
};

class PoscarFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(PoscarFailures, ThrowTheExactMessage) {
    const auto& c = GetParam();
    TempTextFile file(c.content);
    std::string expected = c.message;
    // Only the first "{path}" is replaced; messages without it, such as the lattice-row ones, are
    // compared as written.
    const auto at = expected.find("{path}");
    if (at != std::string::npos) expected.replace(at, 6, file.path());
    tav_test::expect_reader_error([&] { tav::read_poscar_file(file.path()); }, c.kind, expected);
}

// Title, scale 1 and a unit cube: five lines, so cases append species, counts, mode and
// coordinates.
const std::string kHead = "t\n1\n1 0 0\n0 1 0\n0 0 1\n";

// Worked failures: kHead plus species and counts is only seven lines, which is too short. "1 nan
// 1" and "1 1 -inf" fail the positive test, while "1 inf 1" passes it and fails the finite one.
// Each message echoes the tokens as written. A single "-inf" is read as a volume against the unit
// cell's volume of 1. A coplanar lattice has volume 0, so no factor exists. Counts summing past
// the coordinate lines report too few lines. 2147483648 overflows stoi.
INSTANTIATE_TEST_SUITE_P(
    Cases, PoscarFailures,
    ::testing::Values(FailureCase{"SevenLines", kHead + "A\n0\n", "POSCAR is too short: {path}"},
                      FailureCase{"Empty", "", "POSCAR is too short: {path}"},
                      FailureCase{"EmptyScaleLine", "t\n \t\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale line is empty: {path}"},
                      FailureCase{"ScaleWord", "t\nx\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "invalid stold argument", ErrorKind::kInvalidArgument},
                      FailureCase{"ZeroScale", "t\n0\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale is zero: {path}"},
                      FailureCase{"NegativeZeroScaleThenWord", "t\n-0.0 zero\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale is zero: {path}"},
                      FailureCase{"ThreeScalesWithZero", "t\n1 0 2\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors 1 0 2 are not all positive: {path}"},
                      FailureCase{"ThreeScalesWithNegative",
                                  "t\n 1.0\t-1 1 c\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors 1.0 -1 1 are not all positive: {path}"},
                      FailureCase{"ThreeScalesNegativeFirst", "t\n-64 1 1\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors -64 1 1 are not all positive: {path}"},
                      FailureCase{"ThreeScalesNotANumber", "t\n1 nan 1\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors 1 nan 1 are not all positive: {path}"},
                      FailureCase{"ThreeScalesInfinite", "t\n1 inf 1\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors 1 inf 1 are not all finite: {path}"},
                      FailureCase{"ThreeScalesInfiniteFirst",
                                  "t\nInfinity 2 2 c\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors Infinity 2 2 are not all finite: {path}"},
                      FailureCase{"ThreeScalesNegativeInfinite",
                                  "t\n1 1 -inf\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factors 1 1 -inf are not all positive: {path}"},
                      FailureCase{"ScaleInfinite", "t\ninf\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factor inf is not finite: {path}"},
                      FailureCase{"ScalePlusInfinite", "t\n+inf\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factor +inf is not finite: {path}"},
                      FailureCase{"ScaleInfinityThenWord",
                                  "t\ninfinity scale\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factor infinity is not finite: {path}"},
                      FailureCase{"ScaleNotANumber", "t\nnan\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factor nan is not finite: {path}"},
                      FailureCase{"ScaleNegativeNotANumber", "t\n-NaN\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR scale factor -NaN is not finite: {path}"},
                      FailureCase{"ScaleHuge", "t\n1e999\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "stold argument out of range", ErrorKind::kOutOfRange},
                      FailureCase{"ThreeScalesHuge", "t\n1 1 1e999\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "stold argument out of range", ErrorKind::kOutOfRange},
                      FailureCase{"VolumeOfAFlatLattice", "t\n-64\n1 2 3\n4 5 6\n7 8 9\nA\n0\nD\n",
                                  "POSCAR negative scale -64 cannot scale a lattice of volume 0: {path}"},
                      FailureCase{"VolumeOfAZeroRow", "t\n-64\n1 0 0\n0 1 0\n0 0 0\nA\n0\nD\n",
                                  "POSCAR negative scale -64 cannot scale a lattice of volume 0: {path}"},
                      FailureCase{"InfiniteVolume", "t\n-inf\n1 0 0\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "POSCAR negative scale -inf cannot scale a lattice of volume 1: {path}"},
                      FailureCase{"ShortLatticeRowB", "t\n1\n1 0 0\n0 1\n0 0 1\nA\n0\nD\n",
                                  "POSCAR vec_b must have at least 3 numeric values"},
                      FailureCase{"ShortLatticeRowC", "t\n1\n1 0 0\n0 1 0\n\nA\n0\nD\n",
                                  "POSCAR vec_c must have at least 3 numeric values"},
                      FailureCase{"LatticeHuge", "t\n1\n1 0 1e999\n0 1 0\n0 0 1\nA\n0\nD\n",
                                  "stold argument out of range", ErrorKind::kOutOfRange},
                      FailureCase{"SpeciesCountMismatch", kHead + "Li O Co\n1 1\nD\n0 0 0\n0 0 0\n",
                                  "Species/count mismatch in POSCAR: {path}"},
                      FailureCase{"CountWord", kHead + "Li\nx\nD\n", "invalid stoi argument",
                                  ErrorKind::kInvalidArgument},
                      FailureCase{"CountOutOfRange", kHead + "Li\n2147483648\nD\n",
                                  "stoi argument out of range", ErrorKind::kOutOfRange},
                      FailureCase{"SelectiveDynamicsLast", kHead + "Li\n0\nSelective\n",
                                  "POSCAR ended after Selective dynamics line: {path}"},
                      FailureCase{"UnknownMode", kHead + "Li\n0\n  Kartesian \n",
                                  "Unknown coordinate mode in POSCAR: Kartesian"},
                      FailureCase{"EmptyMode", kHead + "Li\n0\n\n", "Unknown coordinate mode in POSCAR: "},
                      FailureCase{"UnknownModeAfterSelective", kHead + "Li\n0\nS\nxyz\n",
                                  "Unknown coordinate mode in POSCAR: xyz"},
                      FailureCase{"TooFewCoordinateLines", kHead + "Li O\n1 2\nD\n0 0 0\n0 0 0\n",
                                  "POSCAR has fewer coordinate lines than expected: {path}"},
                      FailureCase{"HugeDeclaredCounts", kHead + "Li O\n2147483647 2147483647\nD\n0 0 0\n",
                                  "POSCAR has fewer coordinate lines than expected: {path}"},
                      FailureCase{"ShortCoordinateLine", kHead + "Li\n2\nD\n0 0 0\n0.5 0.5\n",
                                  "Malformed coordinate line in POSCAR: {path}"},
                      FailureCase{"CoordinateWord", kHead + "Li\n1\nD\n0 zero 0\n", "invalid stold argument",
                                  ErrorKind::kInvalidArgument}),
    [](const auto& info) { return info.param.name; });

// The failed open reports its own message, naming the POSCAR file and its path.
TEST(PoscarOpen, MissingFileNamesThePath) {
    const std::string path = ::testing::TempDir() + "missing_POSCAR";
    try {
        tav::read_poscar_file(path);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Could not open POSCAR file: " + path);
    }
}

// The marked copy must match the plain one field for field, so the byte order mark is dropped
// before the title is trimmed.
TEST(PoscarReader, ByteOrderMarkIsNoPartOfTheTitle) {
    const std::string text =
        "  MgO cell\r\n2.0 scale\r\n1 0 0\r\n0 1 0\r\n0 0 1\r\nMg O\r\n1 1\r\nCartesian\r\n"
        "0 0 0\r\n0.5 0.5 0.5\r\n";
    const tav::Structure plain = read_text(text);
    const tav::Structure marked = read_text("\xEF\xBB\xBF" + text);
    EXPECT_EQ(plain.title, "MgO cell");
    EXPECT_EQ(marked.title, plain.title);
    EXPECT_EQ(marked.lattice.a.x, plain.lattice.a.x);
    EXPECT_EQ(marked.lattice.c.z, plain.lattice.c.z);
    EXPECT_EQ(marked.fractional_coordinates, plain.fractional_coordinates);
    ASSERT_EQ(marked.sites.size(), 2u);
    EXPECT_EQ(marked.sites[1].kind, "O");
    EXPECT_EQ(marked.sites[1].z, plain.sites[1].z);
}

// The counts 2, 0 and -4 give two Li sites and nothing for O or Na, so a negative count reads no
// lines. All-zero counts followed by the mode line end the file without error, unlike a file that
// ends after Selective dynamics.
TEST(PoscarReader, ZeroAndNegativeCountsTakeNoLine) {
    const tav::Structure s = read_text(kHead + "Li O Na\n2 0 -4\nDirect\n0 0 0\n0.5 0.5 0.5\n");
    ASSERT_EQ(s.sites.size(), 2u);
    EXPECT_EQ(s.sites[1].kind, "Li");
    const tav::Structure empty = read_text(kHead + "A B\n0 0\nDirect\n");
    EXPECT_TRUE(empty.sites.empty());
}

}  // namespace
