/*
 * Measures each recipe's candidate space as a multinomial count, held three ways: exactly modulo
 * 2^64 with overflow flags, as a floating estimate, and as a base-10 logarithm. The recipe with
 * the largest logarithm becomes the primary one, and its walk positions are split evenly over the
 * ranks. analyze_search_space must run first, because compute_work_slice reads its entries.
 * decode_first_enumeration and decode_primary_slice both read the work_slice that the caller
 * stores back into the SearchSpace. Windows of candidates alternate between two caller-owned
 * scratch lists by parity, and they return the offset and parity that the next window resumes
 * from.
 */
#include "search_space.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "candidates.h"

namespace tav {

namespace {

// The count is random_pickup! divided by the product of c! over the effective modification counts
// and the unchanged remainder. For example, a pickup of 4 split 2 and 2 gives 4!/(2!·2!) = 6, with
// a log10 of about 0.778.
RecipeSearchSpace analyze_recipe(const ReadyRecipe& recipe) {
    RecipeSearchSpace entry;
    entry.from_kind = recipe.from_kind;
    entry.random_pickup = recipe.random_pickup;
    entry.random_pickup_trial = recipe.random_pickup_trial;
    entry.first_candidate_indices = decode_candidate_assignment(recipe, 1);
    entry.first_candidate_labels = decode_first_candidate_labels(recipe);

    // Modifications first, remainder last: the label list has the remainder
    // first, but the product of binomials does not depend on the order.
    std::vector<std::int32_t> counts;
    for (const RecipeModification& m : recipe.modifications) {
        if (!is_effective_modification(m)) continue;
        counts.push_back(m.count);
        entry.assigned_counts.push_back(KindCount{m.to, m.count});
    }
    entry.unchanged_count = unchanged_pickup_count(recipe);
    if (entry.unchanged_count > 0) {
        counts.push_back(entry.unchanged_count);
        entry.assigned_counts.push_back(KindCount{recipe.from_kind, entry.unchanged_count});
    }
    // A recipe with nothing to place keeps its defaults: a log10 of 0, a jobsize_u64 of 0 and no
    // overflow flags.
    if (counts.empty()) return entry;

    // lgamma(c + 1) is ln(c!), so the logarithm is built from sums without ever forming a
    // factorial.
    double log_factorials = 0.0;
    for (const std::int32_t c : counts) log_factorials += std::lgamma(static_cast<double>(c) + 1.0);
    entry.candidate_count_log10 =
        (std::lgamma(static_cast<double>(recipe.random_pickup) + 1.0) - log_factorials) / std::log(10.0);
    const CheckedCount count = checked_multinomial_count(recipe.random_pickup, counts);
    entry.jobsize_u64 = count.wrapped;
    entry.jobsize_ld = multinomial_count_ld(recipe.random_pickup, counts);
    // Flagged from the exact count: a wrapped value may well look positive.
    entry.jobsize_saturated = count.exceeds_int64;
    entry.jobsize_beyond_u64 = count.exceeds_uint64;
    return entry;
}

}  // namespace

std::uint64_t walk_position_count(const RecipeSearchSpace& entry) {
    return entry.jobsize_beyond_u64 ? std::numeric_limits<std::uint64_t>::max() : entry.jobsize_u64;
}

SearchSpace analyze_search_space(const ReadyModel& ready) {
    SearchSpace search_space;
    search_space.entries.reserve(ready.recipes.size());
    // Starts below any count's logarithm, so the first recipe is picked even at a log10 of 0; the
    // strict comparison keeps the earlier recipe on ties.
    double largest = -1.0;
    for (std::size_t r = 0; r < ready.recipes.size(); ++r) {
        RecipeSearchSpace entry = analyze_recipe(ready.recipes[r]);
        search_space.total_candidate_count_log10 += entry.candidate_count_log10;
        if (entry.candidate_count_log10 > largest) {
            largest = entry.candidate_count_log10;
            search_space.primary_recipe_index = static_cast<std::int32_t>(r);
        }
        search_space.entries.push_back(std::move(entry));
    }
    return search_space;
}

WorkSlice compute_work_slice(const SearchSpace& search_space, const RuntimeConfig& runtime) {
    WorkSlice slice;
    slice.primary_recipe_index = search_space.primary_recipe_index;
    // A world size below 2 (zero or negative included) counts as one rank, and the rank is clamped
    // into range, so the division and remainder below never see a zero divisor.
    slice.world_size = runtime.world_size >= 2 ? runtime.world_size : 1;
    slice.rank = std::clamp(runtime.rank, 0, slice.world_size - 1);

    std::uint64_t total = 0;
    for (const RecipeSearchSpace& entry : search_space.entries) {
        // The total is the largest walk count over all recipes, and a count past 64 bits reads as
        // the maximum here.
        total = std::max(total, walk_position_count(entry));
        slice.has_saturated_jobsize = slice.has_saturated_jobsize || entry.jobsize_saturated;
    }

    const std::uint64_t ranks = static_cast<std::uint64_t>(slice.world_size);
    const std::uint64_t rank = static_cast<std::uint64_t>(slice.rank);
    // Even split, with the remainder spread one each over the lowest ranks. For example, a total
    // of 10 over 4 ranks gives share 2 and extra 2, so ranks 0 to 3 get the 0-based ranges 0–2,
    // 3–5, 6–7 and 8–9.
    const std::uint64_t share = total / ranks;
    const std::uint64_t extra = total % ranks;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // The share is zero only when total < ranks and rank >= total. For example, a total of 2 over
    // 4 ranks leaves ranks 2 and 3 on position 1, the same as rank 1.
    if (share + (rank < extra ? 1 : 0) > 0) {
        start = rank * share + std::min(rank, extra);
        end = start + share + (rank < extra ? 1 : 0) - 1;
    } else {
        // Ranks without a share repeat the last candidate of the last rank
        // that has one, so every rank holds one candidate (index 1 of an
        // empty space when there is none).
        start = end = extra > 0 ? extra - 1 : 0;
    }

    slice.recipe_ranges.reserve(search_space.entries.size());
    for (std::size_t j = 0; j < search_space.entries.size(); ++j) {
        RecipeRange range;
        range.recipe_index = static_cast<std::int32_t>(j);
        // Only the primary recipe is split. Every other recipe keeps 0 to jobsize_u64 - 1 on every
        // rank, and a zero count gives the range 0:0.
        if (range.recipe_index == slice.primary_recipe_index) {
            range.start = start;
            range.end = end;
        } else {
            const std::uint64_t jobsize = search_space.entries[j].jobsize_u64;
            range.end = jobsize > 0 ? jobsize - 1 : 0;
        }
        slice.recipe_ranges.push_back(range);
    }
    return slice;
}

namespace {

// True when the index names both a recipe and a range, which both decoders below require. A
// negative index, meaning no primary recipe, returns false.
bool names_primary(std::int32_t index, const ReadyModel& ready, const WorkSlice& slice) {
    return index >= 0 && static_cast<std::size_t>(index) < ready.recipes.size() &&
           static_cast<std::size_t>(index) < slice.recipe_ranges.size();
}

// The primary candidate at walk index `index` (from 1): the candidate of that
// number, or for a count past 64 bits the one at the position's proportional
// rank.
void decode_walk_index(const RecipeDecoding& decoding, bool proportional, std::uint64_t index,
                       const DecodePrefix* prefix, std::vector<std::int32_t>& out,
                       std::vector<std::int64_t>& used) {
    if (proportional) {
        // Proportional positions count from 0 out of the whole unsigned 64-bit range, hence index
        // - 1; exact candidates are unranked by their 1-based number.
        decode_proportional_position(decoding, index - 1, std::numeric_limits<std::uint64_t>::max(), out);
    } else {
        unrank_candidate(decoding, static_cast<std::int64_t>(index), prefix, out, used);
    }
}

bool proportional_walk(const SearchSpace& search_space, std::size_t r) {
    return r < search_space.entries.size() && search_space.entries[r].jobsize_beyond_u64;
}

}  // namespace

FirstEnumeration decode_first_enumeration(const ReadyModel& ready, const SearchSpace& search_space) {
    FirstEnumeration first;
    const WorkSlice& slice = search_space.work_slice;
    first.recipe_index = slice.primary_recipe_index;
    if (!names_primary(first.recipe_index, ready, slice)) return first;
    const auto r = static_cast<std::size_t>(first.recipe_index);
    const ReadyRecipe& recipe = ready.recipes[r];
    // Range bounds are 0-based and candidate numbers 1-based, hence the + 1.
    first.candidate_index = slice.recipe_ranges[r].start + 1;
    if (proportional_walk(search_space, r)) {
        std::vector<std::int64_t> used;
        decode_walk_index(RecipeDecoding(recipe), true, first.candidate_index, nullptr,
                          first.candidate_indices, used);
    } else {
        first.candidate_indices = decode_candidate_assignment(recipe, first.candidate_index);
    }
    first.candidate_labels = candidate_labels_from_indices(recipe, first.candidate_indices);
    return first;
}

PrimarySliceWindow decode_primary_slice(const ReadyModel& ready, const SearchSpace& search_space,
                                        std::uint64_t offset, std::int32_t count, std::uint64_t stride,
                                        bool parity, std::vector<std::int32_t>* scratch_a,
                                        std::vector<std::int32_t>* scratch_b, const DecodePoll& poll) {
    PrimarySliceWindow window;
    const WorkSlice& slice = search_space.work_slice;
    window.recipe_index = slice.primary_recipe_index;
    if (!names_primary(window.recipe_index, ready, slice)) return window;
    const auto r = static_cast<std::size_t>(window.recipe_index);
    const ReadyRecipe& recipe = ready.recipes[r];
    const RecipeRange& range = slice.recipe_ranges[r];

    const std::uint64_t first = range.start + 1;
    window.end_index = range.end + 1;
    // An end below the start counts as an empty range.
    window.available_count = range.end < range.start ? 0 : range.end - range.start + 1;
    // The offset is clamped to the range size, so an offset past the end yields an empty window
    // with has_more false rather than an index past end_index.
    std::uint64_t g = std::min(offset, window.available_count);
    window.requested_offset = g;
    window.start_index = first + g;
    // A zero stride would never advance and is read as 1; a negative count is read as 0
    // candidates.
    if (stride == 0) stride = 1;
    const std::int32_t limit = std::max(count, 0);

    std::vector<std::int32_t> local_a;
    std::vector<std::int32_t> local_b;
    std::vector<std::int32_t>& list_a = scratch_a != nullptr ? *scratch_a : local_a;
    std::vector<std::int32_t>& list_b = scratch_b != nullptr ? *scratch_b : local_b;
    const auto positions = static_cast<std::size_t>(std::max(recipe.random_pickup, 0));
    // A scratch list of the wrong length, on first use or for another recipe, is reset to
    // candidate 1, and the second list is seeded from the first.
    if (list_a.size() != positions) list_a = decode_candidate_assignment(recipe, 1);
    if (list_b.size() != positions) list_b = list_a;

    const DecodePrefix prefix = compute_decode_prefix(recipe, first, range.end + 1);
    const RecipeDecoding decoding(recipe);
    const bool proportional = proportional_walk(search_space, r);
    const std::vector<KindCount> labels = build_decode_labels(recipe);
    std::vector<std::int64_t> used;

    window.parity = parity;
    const std::uint64_t span = window.available_count - g;
    // The ceiling of span / stride, which is how many offsets the stride can still hit. For
    // example, a span of 10 at stride 3 reaches offsets 0, 3, 6 and 9, so 4; the reservation also
    // never exceeds the count asked for.
    const std::uint64_t reachable = span / stride + (span % stride != 0 ? 1 : 0);
    window.candidates.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), reachable)));
    for (std::int32_t n = 0; n < limit && g < window.available_count; ++n) {
        if (poll) poll();
        const std::uint64_t index = first + g;
        if (index < first) break;  // past the unsigned 64-bit range
        // The two lists decode alike; only the first one skips the prefix
        // positions shared by the whole range.
        std::vector<std::int32_t>& target = window.parity ? list_a : list_b;
        decode_walk_index(decoding, proportional, index, window.parity && prefix.valid ? &prefix : nullptr,
                          target, used);
        CandidateWindowEntry entry;
        entry.candidate_index = index;
        entry.candidate_indices = target;
        entry.candidate_labels = candidate_labels_from_indices(labels, target);
        window.candidates.push_back(std::move(entry));
        // Steps by the stride but stops exactly at available_count, so g cannot wrap. For example,
        // available 10, g 9 and stride 3 give g 10, which ends the window.
        g = stride < window.available_count - g ? g + stride : window.available_count;
        window.parity = !window.parity;
    }
    window.decoded_count = window.candidates.size();
    // next_offset is the first offset not decoded; a caller resuming there with the returned
    // parity continues the same walk.
    window.next_offset = g;
    window.has_more = g < window.available_count;
    return window;
}

}  // namespace tav
