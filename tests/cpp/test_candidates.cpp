/*
 * Tests the counting and decoding of candidate label arrangements for a recipe. Binomial and
 * multinomial counts come back as a value wrapped modulo 2^64 together with exact overflow flags,
 * and these are checked against a 128-bit Pascal oracle. A recipe turns into a label list with the
 * source kind first. A 1-based index decodes to the arrangement at that rank in lexicographic
 * order, checked against std::next_permutation. Prefix decoding skips the labels shared across a
 * window of indices and must give the same results as plain decoding. Counts past int64 fall back
 * to a floating walk in double or long double, and bad input produces specific errors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "candidates.h"

namespace {

// __int128 is a GCC/Clang extension, and __extension__ keeps pedantic builds from warning about
// it; it holds every Pascal entry used here without wrapping.
__extension__ typedef unsigned __int128 uint128;

// The int64 limit is held unsigned so it compares directly with uint128 oracle values when the
// exceeds_int64 flags are checked.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Pascal's triangle in 128 bits: an oracle independent of the gcd and
// modular arithmetic behind the counts (exact up to n = 127).
const std::vector<std::vector<uint128>>& pascal() {
    // The static local table is built once, on first call, and shared by all tests.
    static const std::vector<std::vector<uint128>> rows = [] {
        std::vector<std::vector<uint128>> t(128);
        for (std::size_t n = 0; n < t.size(); ++n) {
            t[n].assign(n + 1, 1);
            // Each row is first filled with 1, so only the interior entries need Pascal's rule;
            // both ends stay 1.
            for (std::size_t k = 1; k < n; ++k) t[n][k] = t[n - 1][k - 1] + t[n - 1][k];
        }
        return t;
    }();
    return rows;
}

// Multiplies C(r, c) over the counts while r shrinks by each count placed. For n = 4 and {2, 1, 1}
// this gives 6 * 2 * 1 = 12. Counts of zero or below are skipped, and any count larger than the
// positions left makes the whole product 0.
uint128 oracle_multinomial(std::int32_t n, const std::vector<std::int32_t>& counts) {
    uint128 total = 1;
    std::int32_t r = n;
    for (std::int32_t c : counts) {
        if (c <= 0) continue;
        if (r < c) return 0;
        total *= pascal()[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
        r -= c;
    }
    return total;
}

// Source kind "X" fills random_pickup positions; each modification is {kind, value, count}, and
// the tests build their label lists from these.
tav::ReadyRecipe recipe_of(std::int32_t pickup, std::vector<tav::RecipeModification> modifications) {
    tav::ReadyRecipe recipe;
    recipe.from_kind = "X";
    recipe.oxidation = -2.0;
    recipe.random_pickup = pickup;
    recipe.modifications = std::move(modifications);
    return recipe;
}

// random_pickup 4 from X: A (1), B (1).
tav::ReadyRecipe four_site_recipe() { return recipe_of(4, {{"A", 1.0, 1}, {"B", 2.0, 1}}); }

using Labels = std::vector<std::int32_t>;

// Every C(n, k) with n < 128 is checked: the wrapped low 64 bits, both overflow flags, and
// exact_binomial as those same bits read as int64.
TEST(CandidateCounting, BinomialMatchesPascalModulo64BitsWithExactOverflowFlag) {
    for (std::int32_t n = 0; n < 128; ++n) {
        for (std::int32_t k = 0; k <= n; ++k) {
            const uint128 exact = pascal()[static_cast<std::size_t>(n)][static_cast<std::size_t>(k)];
            const tav::CheckedCount c = tav::checked_binomial(n, k);
            ASSERT_EQ(c.wrapped, static_cast<std::uint64_t>(exact)) << n << " " << k;
            ASSERT_EQ(c.exceeds_int64, exact > kInt64Max) << n << " " << k;
            ASSERT_EQ(c.exceeds_uint64, exact > std::numeric_limits<std::uint64_t>::max()) << n << " " << k;
            ASSERT_EQ(tav::exact_binomial(n, k),
                      static_cast<std::int64_t>(static_cast<std::uint64_t>(exact)));
        }
    }
}

// Row 400 far exceeds 128 bits, but wrapping addition commutes with reduction mod 2^64, so this
// row is an exact reference for the wrapped field.
TEST(CandidateCounting, BinomialBeyond128BitsStaysExactModulo64Bits) {
    // Pascal's rule in wrapping 64-bit arithmetic gives every C(n, k) mod 2^64.
    std::vector<std::uint64_t> row{1};
    for (std::int32_t n = 1; n <= 400; ++n) {
        std::vector<std::uint64_t> next(static_cast<std::size_t>(n) + 1, 1);
        for (std::int32_t k = 1; k < n; ++k) next[k] = row[k - 1] + row[k];
        row.swap(next);
    }
    for (std::int32_t k : {1, 2, 37, 64, 128, 199, 200, 201, 333, 399, 400}) {
        EXPECT_EQ(tav::checked_binomial(400, k).wrapped, row[static_cast<std::size_t>(k)]) << k;
    }
}

struct BinomialCase {
    std::int32_t n;
    std::int32_t k;
    std::int64_t expected;
};

// Out-of-range k and negative n or k give 0. C(2e9, 2) = 2e9 * (2e9 - 1) / 2 still fits in int64.
// C(2147483647, 2147483646) equals n, so a huge k near n must be handled without an n-step loop.
TEST(CandidateCounting, BinomialHandWorkedCases) {
    const BinomialCase cases[] = {
        {10, 3, 120},
        {62, 31, 465428353255261088},
        {66, 33, 7219428434016265740},
        {5, 7, 0},
        {5, -1, 0},
        {-3, -5, 0},
        {7, 0, 1},
        {7, 7, 1},
        {2000000000, 2, 1999999999000000000},
        {2147483647, 2147483646, 2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(tav::exact_binomial(c.n, c.k), c.expected) << c.n << " " << c.k;
    // Just past 63 bits: C(67, 33) read as signed.
    EXPECT_EQ(tav::exact_binomial(67, 33), -4220223336089263246);
    EXPECT_TRUE(tav::checked_binomial(67, 33).exceeds_int64);
}

struct MultinomialCase {
    std::int32_t n;
    std::vector<std::int32_t> counts;
};

class MultinomialTable : public ::testing::TestWithParam<MultinomialCase> {};

TEST_P(MultinomialTable, MatchesClosedFormWrappedAndFlagged) {
    const auto& c = GetParam();
    const uint128 exact = oracle_multinomial(c.n, c.counts);
    const tav::CheckedCount checked = tav::checked_multinomial_count(c.n, c.counts);
    EXPECT_EQ(checked.wrapped, static_cast<std::uint64_t>(exact));
    EXPECT_EQ(checked.exceeds_int64, exact > kInt64Max);
    EXPECT_EQ(checked.exceeds_uint64, exact > std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(tav::multinomial_count(c.n, c.counts),
              static_cast<std::int64_t>(static_cast<std::uint64_t>(exact)));
    // The floating count only has to match to a relative 1e-13, which allows for double rounding
    // over the product.
    const double approx = static_cast<double>(exact);
    EXPECT_NEAR(tav::multinomial_count_ld(c.n, c.counts), approx, approx * 1e-13);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, MultinomialTable,
    ::testing::Values(MultinomialCase{4, {2, 1, 1}}, MultinomialCase{10, {3, 3, 4}},
                      MultinomialCase{4, {1, 1}},             // counts short of n
                      MultinomialCase{3, {5}},                // one count beyond n
                      MultinomialCase{3, {0, -1, 3}},         // inert counts skipped
                      MultinomialCase{5, {}},                 // empty product
                      MultinomialCase{30, {10, 10, 10}},      // exact, 13 digits
                      MultinomialCase{62, {31, 31}},          // just below 2^63
                      MultinomialCase{66, {33, 33}},          // largest central binomial below 2^63
                      MultinomialCase{67, {33, 34}},          // overflows into the sign
                      MultinomialCase{68, {34, 34}},          // wraps past 2^64
                      MultinomialCase{40, {10, 10, 10, 10}},  // every factor fits, the product does not
                      MultinomialCase{100, {50, 50}},         // wraps to a positive value
                      MultinomialCase{100, {50, 50, 1}},      // a zero factor after an overflow
                      MultinomialCase{120, {1, 1, 1, 117}}));

// C(100, 50), about 1.009e29, wraps to a value below the int64 limit, so only the flag, not the
// sign, shows the overflow.
TEST(CandidateCounting, CentralBinomialOfHundredWrapsPositiveButIsFlagged) {
    const tav::CheckedCount c = tav::checked_multinomial_count(100, {50, 50});
    EXPECT_EQ(c.wrapped, 1184508333840160104u);
    EXPECT_LT(c.wrapped, kInt64Max);
    EXPECT_TRUE(c.exceeds_int64);
    EXPECT_NEAR(tav::multinomial_count_ld(100, {50, 50}), 1.00891344545564193e29, 1e29 * 1e-13);
}

// C(3000, 1500) is far past the double range, so the result is infinity. In the second call the
// counts sum to 3001, so the last count cannot be placed, and the result is 0 even though the
// running product is already infinite.
TEST(CandidateCounting, FloatingCountOverflowsToInfinityUnlessACountCannotBePlaced) {
    EXPECT_EQ(tav::multinomial_count_ld(3000, {1500, 1500}), std::numeric_limits<double>::infinity());
    EXPECT_EQ(tav::multinomial_count_ld(3000, {1500, 1499, 2}), 0.0);
}

// The expected labels show that vac, the zero-count Z and the negative-count B are dropped, and
// the two A entries stay separate labels. The source keeps 6 - (2 + 1 + 1) = 2, so the vac count
// is not subtracted.
TEST(CandidateLabels, SourceFirstThenEffectiveModificationsInOrder) {
    const auto recipe = recipe_of(
        6, {{"A", 1.0, 2}, {"vac", 0.0, 1}, {"Z", 0.0, 0}, {"A", 3.0, 1}, {"B", 2.0, -4}, {"C", 2.0, 1}});
    const auto labels = tav::build_decode_labels(recipe);
    const std::vector<std::pair<std::string, std::int32_t>> expected = {
        {"X", 2}, {"A", 2}, {"A", 1}, {"C", 1}};
    ASSERT_EQ(labels.size(), expected.size());
    for (std::size_t i = 0; i < labels.size(); ++i) {
        EXPECT_EQ(labels[i].kind, expected[i].first);
        EXPECT_EQ(labels[i].count, expected[i].second);
    }
    // Counts beyond the pickup leave the source label negative.
    EXPECT_EQ(tav::build_decode_labels(recipe_of(1, {{"A", 1.0, 3}}))[0].count, -2);
}

// With X = 0, A = 1, B = 2, the ranks run 1: 0012, 2: 0021, 3: 0102, ..., 7: 1002, ..., 12: 2100.
// Index 0 and anything past 12, up to the full 64-bit range, decode to all zeros. The appended vac
// entry changes neither the count nor any decode.
TEST(CandidateDecoding, FourSiteRecipeHandWorked) {
    const std::vector<std::pair<std::uint64_t, Labels>> cases = {{1, {0, 0, 1, 2}},
                                                                 {2, {0, 0, 2, 1}},
                                                                 {3, {0, 1, 0, 2}},
                                                                 {7, {1, 0, 0, 2}},
                                                                 {12, {2, 1, 0, 0}},
                                                                 {0, {0, 0, 0, 0}},
                                                                 {13, {0, 0, 0, 0}},
                                                                 {std::uint64_t{1} << 63, {0, 0, 0, 0}},
                                                                 {~std::uint64_t{0}, {0, 0, 0, 0}}};
    const auto plain = four_site_recipe();
    auto with_vacancy = plain;
    with_vacancy.modifications.push_back({"vac", 0.0, 1});
    for (const auto& recipe : {plain, with_vacancy}) {
        EXPECT_EQ(tav::multinomial_count(4, tav::decode_label_counts(recipe)), 12);
        for (const auto& [index, expected] : cases) {
            EXPECT_EQ(tav::decode_candidate_assignment(recipe, index), expected) << index;
        }
    }
    // Rank 7 is 1002, which reads as A X X B, and the first candidate is rank 1, 0012.
    EXPECT_EQ(tav::decode_candidate_labels(plain, 7), (std::vector<std::string>{"A", "X", "X", "B"}));
    EXPECT_EQ(tav::decode_first_candidate_labels(plain), (std::vector<std::string>{"X", "X", "A", "B"}));
}

// Independent enumeration: every arrangement of the label multiset, in
// lexicographic order, by std::next_permutation.
std::vector<Labels> enumerate_lexicographic(const std::vector<std::int32_t>& label_counts) {
    Labels sequence;
    for (std::size_t j = 0; j < label_counts.size(); ++j) {
        for (std::int32_t i = 0; i < label_counts[j]; ++i) sequence.push_back(static_cast<std::int32_t>(j));
    }
    std::vector<Labels> all;
    do {
        all.push_back(sequence);
    } while (std::next_permutation(sequence.begin(), sequence.end()));
    return all;
}

class SmallRecipes : public ::testing::TestWithParam<tav::ReadyRecipe> {};

TEST_P(SmallRecipes, DecodingOneToCountIsLexicographicEnumeration) {
    const auto& recipe = GetParam();
    const auto expected = enumerate_lexicographic(tav::decode_label_counts(recipe));
    const auto count = static_cast<std::uint64_t>(
        tav::multinomial_count(recipe.random_pickup, tav::decode_label_counts(recipe)));
    ASSERT_EQ(count, expected.size());
    // Pre-filling with 5, a label none of these recipes have, makes any position the decoder
    // leaves unwritten show up as a mismatch.
    Labels reused(static_cast<std::size_t>(recipe.random_pickup), 5);
    for (std::uint64_t i = 1; i <= count; ++i) {
        ASSERT_EQ(tav::decode_candidate_assignment(recipe, i), expected[i - 1]) << i;
        ASSERT_EQ(tav::decode_candidate_assignment_ld(recipe, static_cast<double>(i)), expected[i - 1]) << i;
        // A list reused from an earlier decode is overwritten at every position.
        tav::unrank_candidate(recipe, static_cast<std::int64_t>(i), reused);
        ASSERT_EQ(reused, expected[i - 1]) << i;
    }
    // Both the integer and the floating entry points map index 0 and count + 1 to an all-zero
    // list.
    const Labels zeros(static_cast<std::size_t>(recipe.random_pickup), 0);
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, 0), zeros);
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, count + 1), zeros);
    EXPECT_EQ(tav::decode_candidate_assignment_ld(recipe, 0.0), zeros);
    EXPECT_EQ(tav::decode_candidate_assignment_ld(recipe, static_cast<double>(count + 1)), zeros);
}

TEST_P(SmallRecipes, PrefixDecodingEqualsPlainDecodingOverWindows) {
    const auto& recipe = GetParam();
    const auto expected = enumerate_lexicographic(tav::decode_label_counts(recipe));
    const std::uint64_t count = expected.size();
    std::size_t valid_windows = 0;
    // For each start, every window of up to 25 indices is tried, plus the one reaching the last
    // candidate, so both short windows and windows that cross label boundaries are covered.
    for (std::uint64_t first = 1; first <= count; ++first) {
        // Every short window from each start, and the one reaching the end.
        std::vector<std::uint64_t> lasts;
        for (std::uint64_t last = first; last <= std::min(count, first + 24); ++last) lasts.push_back(last);
        if (count > first + 24) lasts.push_back(count);
        for (const std::uint64_t last : lasts) {
            const tav::DecodePrefix prefix = tav::compute_decode_prefix(recipe, first, last);
            const Labels& a = expected[first - 1];
            const Labels& b = expected[last - 1];
            // Valid exactly when the window's ends share a leading label.
            ASSERT_EQ(prefix.valid, !a.empty() && a[0] == b[0]) << first << " " << last;
            if (!prefix.valid) continue;
            ++valid_windows;
            // shared is the length of the common leading run of the window's ends; in
            // lexicographic order every candidate between them begins with it too.
            const auto shared = std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin();
            EXPECT_EQ(prefix.prefix, Labels(a.begin(), a.begin() + shared));
            EXPECT_EQ(prefix.remaining, recipe.random_pickup - static_cast<std::int64_t>(shared));
            // The candidates that begin with the prefix are offset + 1 .. offset + ways.
            for (std::uint64_t i = 1; i <= count; ++i) {
                const bool begins =
                    std::equal(prefix.prefix.begin(), prefix.prefix.end(), expected[i - 1].begin());
                const bool inside = static_cast<std::int64_t>(i) > prefix.offset &&
                                    static_cast<std::int64_t>(i) <= prefix.offset + prefix.ways;
                ASSERT_EQ(begins, inside) << first << " " << last << " " << i;
            }
            // The out buffer starts filled with 9, so decoding through the prefix must write every
            // position itself.
            for (std::uint64_t i = first; i <= last; ++i) {
                Labels out(static_cast<std::size_t>(recipe.random_pickup), 9);
                tav::unrank_candidate(recipe, static_cast<std::int64_t>(i), prefix, out);
                ASSERT_EQ(out, expected[i - 1]) << first << " " << last << " " << i;
            }
        }
    }
    // Guards against a recipe for which no window was valid, which would leave the prefix checks
    // untested.
    EXPECT_GT(valid_windows, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, SmallRecipes,
    ::testing::Values(four_site_recipe(), recipe_of(5, {{"A", 1.0, 2}}),            // X3 A2
                      recipe_of(4, {{"A", 1.0, 2}, {"B", 1.0, 2}}),                 // no source label left
                      recipe_of(5, {{"A", 1.0, 1}, {"A", 1.0, 1}, {"B", 1.0, 1}}),  // the same kind twice
                      recipe_of(6, {{"vac", 0.0, 2}, {"A", 1.0, 2}, {"Z", 0.0, 0}, {"B", 1.0, 1}}),
                      recipe_of(3, {}),  // one candidate
                      recipe_of(7, {{"A", 1.0, 3}, {"B", 1.0, 2}, {"C", 1.0, 1}})));

// Ranks 4..6 are 0120, 0201 and 0210, which share only the leading X. used_counts counts the
// prefix's labels, the remaining {X, A, B} arrange in 3! = 6 ways, and these are ranks 1..6, so
// the offset is 0.
TEST(CandidateDecoding, PrefixOfFourSiteWindows) {
    const auto recipe = four_site_recipe();
    const tav::DecodePrefix prefix = tav::compute_decode_prefix(recipe, 4, 6);
    EXPECT_TRUE(prefix.valid);
    EXPECT_EQ(prefix.prefix, Labels{0});
    EXPECT_EQ(prefix.used_counts, (std::vector<std::int64_t>{1, 0, 0}));
    EXPECT_EQ(prefix.ways, 6);
    EXPECT_EQ(prefix.remaining, 3);
    EXPECT_EQ(prefix.offset, 0);
    // Rank 7 begins with A, so 4..7 shares no leading label. Start 0 lies outside the ranks, and
    // start 5 after end 4 is a reversed window.
    EXPECT_FALSE(tav::compute_decode_prefix(recipe, 4, 7).valid);
    EXPECT_FALSE(tav::compute_decode_prefix(recipe, 0, 3).valid);
    EXPECT_FALSE(tav::compute_decode_prefix(recipe, 5, 4).valid);
    // A window past the last candidate has nothing in common to skip.
    EXPECT_FALSE(tav::compute_decode_prefix(recipe, 11, 13).valid);
    // A one-candidate window shares every position.
    const tav::DecodePrefix single = tav::compute_decode_prefix(recipe, 8, 8);
    // Rank 8 is 1020; a single-candidate window keeps all four labels, with one way and offset 7.
    EXPECT_EQ(single.prefix, (Labels{1, 0, 2, 0}));
    EXPECT_EQ(single.ways, 1);
    EXPECT_EQ(single.offset, 7);
}

TEST(CandidateDecoding, ForeignOrInvalidPrefixIsIgnored) {
    const auto recipe = four_site_recipe();
    tav::DecodePrefix prefix = tav::compute_decode_prefix(recipe, 4, 6);
    prefix.valid = false;
    Labels out(4, 0);
    // Rank 9 is 1200, which does not begin with the cleared prefix {0}; the correct result shows
    // the prefix was not used.
    tav::unrank_candidate(recipe, 9, prefix, out);
    EXPECT_EQ(out, (Labels{1, 2, 0, 0}));
    // A prefix of another recipe (other label count) is not applied.
    const tav::DecodePrefix foreign = tav::compute_decode_prefix(recipe_of(5, {{"A", 1.0, 2}}), 1, 3);
    ASSERT_TRUE(foreign.valid);
    tav::unrank_candidate(recipe, 9, foreign, out);
    EXPECT_EQ(out, (Labels{1, 2, 0, 0}));
}

// C(66, 33) is exactly twice C(65, 32): half the candidates begin with X, so first_block is the
// last of those and first_block + 1 is the first beginning with A.
TEST(CandidateDecoding, ExactWhereTheWalkProductsPass64Bits) {
    // 66 positions, 33 of each label: 7219428434016265740 candidates, and
    // avail * ways passes 2^64 at the first positions.
    const auto recipe = recipe_of(66, {{"A", 1.0, 33}});
    const std::uint64_t first_block = 3609714217008132870u;  // C(65, 32): candidates starting with X
    auto run = [](std::int32_t label, std::int32_t n) { return Labels(static_cast<std::size_t>(n), label); };
    auto join = [](std::initializer_list<Labels> parts) {
        Labels out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, 1), join({run(0, 33), run(1, 33)}));
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, first_block),
              join({run(0, 1), run(1, 33), run(0, 32)}));
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, first_block + 1),
              join({run(1, 1), run(0, 33), run(1, 32)}));
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, 7219428434016265740u), join({run(1, 33), run(0, 33)}));
    // One past the count decodes to all zeros, just as it does for small recipes.
    EXPECT_EQ(tav::decode_candidate_assignment(recipe, 7219428434016265741u), run(0, 66));

    const auto prefix = tav::compute_decode_prefix(recipe, first_block + 1, first_block + 1000);
    ASSERT_TRUE(prefix.valid);
    EXPECT_EQ(prefix.prefix.front(), 1);
    // The prefix covers the whole window, and the sampled indices, stepping by 37, must match
    // plain decoding.
    EXPECT_LE(prefix.offset, static_cast<std::int64_t>(first_block));
    EXPECT_GE(prefix.offset + prefix.ways, static_cast<std::int64_t>(first_block + 1000));
    for (std::uint64_t i = first_block + 1; i <= first_block + 1000; i += 37) {
        Labels out;
        tav::unrank_candidate(recipe, static_cast<std::int64_t>(i), prefix, out);
        EXPECT_EQ(out, tav::decode_candidate_assignment(recipe, i)) << i;
    }
}

// Checks that each label j occurs exactly counts[j] times, with negative counts expected to occur
// zero times.
bool keeps_label_counts(const Labels& labels, const std::vector<std::int32_t>& counts) {
    for (std::size_t j = 0; j < counts.size(); ++j) {
        if (std::count(labels.begin(), labels.end(), static_cast<std::int32_t>(j)) !=
            std::max(counts[j], 0)) {
            return false;
        }
    }
    return true;
}

class SaturatedRecipes : public ::testing::TestWithParam<tav::ReadyRecipe> {};

// These recipes have counts past int64, so the integer entry point cannot rank exactly. The test
// only requires valid sequences that keep lexicographic order as the index grows.
TEST_P(SaturatedRecipes, DecodeThroughTheFloatingWalkIntoOrderedValidSequences) {
    const auto& recipe = GetParam();
    const auto counts = tav::decode_label_counts(recipe);
    ASSERT_TRUE(tav::checked_multinomial_count(recipe.random_pickup, counts).exceeds_int64);
    const auto one = tav::decode_candidate_assignment(recipe, 1);
    Labels sorted;
    for (std::size_t j = 0; j < counts.size(); ++j)
        sorted.insert(sorted.end(), counts[j], static_cast<std::int32_t>(j));
    EXPECT_EQ(one, sorted);

    // Increasing indices decode to non-decreasing sequences, every one valid,
    // and the integer entry point agrees with the floating one.
    Labels previous = one;
    // Indices 1, 4, 13, 40, ... triple up to about 6.1e18, so i * 3 + 1 never wraps, giving about
    // 40 samples spread over 64 bits. ASSERT_LE compares vectors lexicographically.
    for (std::uint64_t i = 1; i < ~std::uint64_t{0} / 3; i = i * 3 + 1) {
        const auto labels = tav::decode_candidate_assignment(recipe, i);
        ASSERT_TRUE(keeps_label_counts(labels, counts)) << i;
        ASSERT_LE(previous, labels) << i;
        ASSERT_EQ(labels, tav::decode_candidate_assignment_ld(recipe, static_cast<double>(i))) << i;
        previous = labels;
    }
    // Whatever prefix is passed, the floating walk decides.
    const tav::DecodePrefix borrowed = tav::compute_decode_prefix(four_site_recipe(), 4, 6);
    Labels out;
    // A prefix borrowed from four_site_recipe must not change the result, so the floating walk
    // alone decides the decode here.
    tav::unrank_candidate(recipe, std::int64_t{1} << 62, borrowed, out);
    EXPECT_EQ(out, tav::decode_candidate_assignment(recipe, std::uint64_t{1} << 62));
    EXPECT_FALSE(tav::compute_decode_prefix(recipe, 5, 9).valid);
    // Indices of 2^63 and above are ordinary candidates here.
    const auto high = tav::decode_candidate_assignment(recipe, (std::uint64_t{1} << 63) + 12345);
    EXPECT_TRUE(keeps_label_counts(high, counts));
    EXPECT_LE(previous, high);
}

// The third case leaves X with 10, so the count is 40! / (10!)^4, about 4.7e21.
INSTANTIATE_TEST_SUITE_P(Counts, SaturatedRecipes,
                         ::testing::Values(recipe_of(100, {{"A", 1.0, 50}}),  // wraps to a positive value
                                           recipe_of(67, {{"A", 1.0, 33}}),   // sign bit set
                                           recipe_of(40, {{"A", 1.0, 10}, {"B", 1.0, 10}, {"C", 1.0, 10}})));

TEST(CandidateDecoding, SaturatedIndicesBeyondTheCountChooseNothing) {
    // Near 1e29 a double resolves only blocks of about 1e13 candidates, so
    // the top index decodes to some candidate of the last block.
    const auto recipe = recipe_of(100, {{"A", 1.0, 50}});
    const auto last = tav::decode_candidate_assignment_ld(recipe, 1.00891344545564193e29);
    EXPECT_TRUE(keeps_label_counts(last, tav::decode_label_counts(recipe)));
    // The upper half of C(100, 50) begins with A, so the top index decodes to a candidate led by
    // label 1. 2e29 lies past the count and decodes to zeros, as do negative and NaN indices.
    EXPECT_EQ(last.front(), 1);
    EXPECT_EQ(tav::decode_candidate_assignment_ld(recipe, 2e29), Labels(100, 0));
    EXPECT_EQ(tav::decode_candidate_assignment_ld(recipe, -1.0), Labels(100, 0));
    EXPECT_EQ(tav::decode_candidate_assignment_ld(recipe, std::numeric_limits<double>::quiet_NaN()),
              Labels(100, 0));
}

// C(1100, 550), about 1e329, is past the double range: the walk runs in long
// double. Its candidates of rank up to C(1099, 549), exactly half, begin with
// the source label, so the first label of a decoded index shows where it lies.
TEST(CandidateDecoding, CountPastTheDoubleRangeDecodesInLongDouble) {
    const auto recipe = recipe_of(1100, {{"A", 1.0, 550}});
    ASSERT_EQ(tav::multinomial_count_ld(1100, {550, 550}), std::numeric_limits<double>::infinity());
    // RecipeDecoding carries the checked count and the label counts used by the proportional
    // decoder.
    const tav::RecipeDecoding decoding(recipe);
    ASSERT_TRUE(decoding.count.exceeds_uint64);
    const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [fraction, first] :
         {std::pair{0.25L, 0}, std::pair{0.49L, 0}, std::pair{0.51L, 1}, std::pair{0.9L, 1}}) {
        Labels out;
        // Each position is fraction * 2^64-1 out of 2^64-1. Since exactly half the candidates
        // begin with X, 0.25 and 0.49 land on X and 0.51 and 0.9 on A.
        tav::decode_proportional_position(decoding, static_cast<std::uint64_t>(fraction * all), all, out);
        EXPECT_TRUE(keeps_label_counts(out, decoding.label_counts)) << static_cast<double>(fraction);
        EXPECT_EQ(out.front(), first) << static_cast<double>(fraction);
    }
    // Small indices keep their exact numbering: candidate 2 swaps the last two.
    Labels second(1100, 0);
    for (std::size_t p = 550; p < 1100; ++p) second[p] = 1;
    std::swap(second[549], second[550]);
    EXPECT_EQ(tav::decode_candidate_assignment_ld(recipe, 2.0), second);
}

TEST(CandidateDecoding, CountPastTheLongDoubleRangeIsRefusedWithItsSize) {
    // C(20000, 10000), about 10^6018.4, is out of long double range too, and the error must state
    // that size in this exact wording.
    const auto recipe = recipe_of(20000, {{"A", 1.0, 10000}});
    try {
        tav::decode_candidate_assignment_ld(recipe, 5.0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "candidate count of about 10^6018.4 is past the range of the floating decoder");
    }
}

TEST(CandidateDecoding, NegativePickupIsALengthError) {
    // A negative random_pickup makes every entry point shown throw std::length_error with the same
    // message.
    const auto recipe = recipe_of(-1, {{"A", 1.0, 1}});
    auto expect_length_error = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "vector too long");
        }
    };
    expect_length_error([&] { tav::decode_candidate_assignment(recipe, 1); });
    expect_length_error([&] { tav::decode_candidate_assignment_ld(recipe, 1.0); });
    expect_length_error([&] { tav::decode_candidate_labels(recipe, 0); });
    expect_length_error([&] { tav::compute_decode_prefix(recipe, 1, 2); });
    expect_length_error([&] {
        Labels out;
        tav::unrank_candidate(recipe, 1, out);
    });
}

TEST(CandidateLabels, IndexOutsideTheLabelListIsRefused) {
    // four_site_recipe has three labels, 0..2, so index 3 and index -1 both fall outside the list
    // and are refused with runtime_error.
    EXPECT_THROW(tav::candidate_labels_from_indices(four_site_recipe(), {0, 3}), std::runtime_error);
    EXPECT_THROW(tav::candidate_labels_from_indices(four_site_recipe(), {-1}), std::runtime_error);
}

}  // namespace
