// Candidates of a recipe: their labels, how many there are, and how a
// candidate number (lexicographic rank, counted from 1) turns back into its
// sequence of label indices without enumerating the ones before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records.h"

namespace tav {

// Thrown for a recipe whose random_pickup is negative, wherever a list of
// that many positions would be made.
inline constexpr const char* kVectorTooLong = "vector too long";

// A count formed modulo 2^64, with whether its true value exceeds 2^63 - 1
// (the wrapped value alone cannot tell: it may wrap to a positive number).
struct CheckedCount {
    std::uint64_t wrapped = 0;
    bool exceeds_int64 = false;
    bool exceeds_uint64 = false;  // the wrapped value is not the count at all
};

// The decoding state shared by every candidate of an index window.
struct DecodePrefix {
    bool valid = false;
    std::vector<std::int32_t> prefix;
    std::vector<std::int64_t> used_counts;
    std::int64_t ways = 0;
    std::int64_t remaining = 0;
    std::int64_t offset = 0;
};

// A modification that takes part in the search: a positive count and not a
// vacancy target (the sites of a vacancy target keep the source kind).
bool is_effective_modification(const RecipeModification& modification);

// The sites that the effective modifications assign, summed in 64 bits.
std::int64_t assigned_pickup_count(const ReadyRecipe& recipe);

// random_pickup minus the assigned sites; may be zero or negative (clamped
// to the 32-bit range).
std::int32_t unchanged_pickup_count(const ReadyRecipe& recipe);

// Label 0 is the source kind (whatever its count), then one label per
// modification with a positive count that is not a vacancy target.
std::vector<KindCount> build_decode_labels(const ReadyRecipe& recipe);

// C(n, k); beyond 63 bits it is the true value modulo 2^64 read as signed.
std::int64_t exact_binomial(std::int32_t n, std::int32_t k);
CheckedCount checked_binomial(std::int32_t n, std::int32_t k);

// Product of C(r, c) over the positive counts in list order, r starting at n
// and dropping by c after each factor; wraps modulo 2^64.
std::int64_t multinomial_count(std::int32_t n, const std::vector<std::int32_t>& counts);
CheckedCount checked_multinomial_count(std::int32_t n, const std::vector<std::int32_t>& counts);
double multinomial_count_ld(std::int32_t n, const std::vector<std::int32_t>& counts);

// The counts of a recipe's label list, in label order.
std::vector<std::int32_t> decode_label_counts(const ReadyRecipe& recipe);

// The counting state of one recipe, built once for many decodes.
struct RecipeDecoding {
    explicit RecipeDecoding(const ReadyRecipe& recipe);
    std::int32_t random_pickup = 0;
    std::vector<std::int32_t> label_counts;
    CheckedCount count;
    double count_ld = 0.0;          // set only when the exact count exceeds 63 bits
    long double count_long = 0.0L;  // set only when the exact count exceeds 64 bits
};

// The walk behind every integer decode; `used` is the caller's scratch list
// of per-label counts. A null prefix decodes from the first position.
void unrank_candidate(const RecipeDecoding& decoding, std::int64_t index, const DecodePrefix* prefix,
                      std::vector<std::int32_t>& out, std::vector<std::int64_t>& used);

// Decodes candidate `index` into `out` (resized to random_pickup, existing
// entries overwritten position by position). The prefix is used only when it
// is valid and fits the recipe.
void unrank_candidate(const ReadyRecipe& recipe, std::int64_t index, std::vector<std::int32_t>& out);
void unrank_candidate(const ReadyRecipe& recipe, std::int64_t index, const DecodePrefix& prefix,
                      std::vector<std::int32_t>& out);

// A walk over a count past 64 bits cannot number its candidates in 64 bits:
// its `positions` positions stand for evenly spaced ranks, and position p
// (from 0) decodes the candidate of rank 1 + floor(p * count / positions).
void decode_proportional_position(const RecipeDecoding& decoding, std::uint64_t position,
                                  std::uint64_t positions, std::vector<std::int32_t>& out);

std::vector<std::int32_t> decode_candidate_assignment(const ReadyRecipe& recipe, std::uint64_t index);
std::vector<std::int32_t> decode_candidate_assignment_ld(const ReadyRecipe& recipe, double index);

std::vector<std::string> candidate_labels_from_indices(const ReadyRecipe& recipe,
                                                       const std::vector<std::int32_t>& indices);
// The same look-up against a label list built once by the caller.
std::vector<std::string> candidate_labels_from_indices(const std::vector<KindCount>& labels,
                                                       const std::vector<std::int32_t>& indices);
std::vector<std::string> decode_candidate_labels(const ReadyRecipe& recipe, std::uint64_t index);
std::vector<std::string> decode_first_candidate_labels(const ReadyRecipe& recipe);

DecodePrefix compute_decode_prefix(const ReadyRecipe& recipe, std::uint64_t first, std::uint64_t last);

}  // namespace tav
