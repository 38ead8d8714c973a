// The search space of a ready model: candidate counts per recipe, the share
// of the primary recipe that this rank walks, and its decoding in windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "records.h"
#include "search_records.h"

namespace tav {

struct RecipeSearchSpace {
    std::string from_kind;
    std::int32_t random_pickup = 0;
    std::int32_t random_pickup_trial = 0;
    std::int32_t unchanged_count = 0;
    std::vector<KindCount> assigned_counts;
    std::uint64_t jobsize_u64 = 0;  // the count modulo 2^64
    double jobsize_ld = 0.0;
    bool jobsize_saturated = false;  // the true count does not fit in 63 bits
    // The true count does not fit in 64 bits: the primary walk's positions
    // then stand for proportional ranks (see walk_position_count).
    bool jobsize_beyond_u64 = false;
    std::vector<std::int32_t> first_candidate_indices;
    std::vector<std::string> first_candidate_labels;
    double candidate_count_log10 = 0.0;
};

// Candidates counted from 0, `end` inclusive.
struct RecipeRange {
    std::int32_t recipe_index = -1;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

struct WorkSlice {
    bool integer_job = true;
    std::int32_t primary_recipe_index = -1;
    std::int32_t world_size = 1;
    std::int32_t rank = 0;
    bool has_saturated_jobsize = false;
    std::vector<RecipeRange> recipe_ranges;
};

struct FirstEnumeration {
    std::int32_t recipe_index = -1;
    std::uint64_t candidate_index = 0;
    std::vector<std::int32_t> candidate_indices;
    std::vector<std::string> candidate_labels;
};

struct CandidateWindowEntry {
    std::uint64_t candidate_index = 0;
    std::vector<std::int32_t> candidate_indices;
    std::vector<std::string> candidate_labels;
};

struct PrimarySliceWindow {
    std::int32_t recipe_index = -1;
    std::uint64_t start_index = 0;
    std::uint64_t end_index = 0;
    std::uint64_t available_count = 0;
    std::uint64_t decoded_count = 0;
    std::uint64_t requested_offset = 0;
    std::uint64_t next_offset = 0;
    bool has_more = false;
    bool parity = true;  // true: the next candidate goes to the first scratch list
    std::vector<CandidateWindowEntry> candidates;
};

struct SearchSpace {
    std::vector<RecipeSearchSpace> entries;
    std::int32_t primary_recipe_index = -1;
    double total_candidate_count_log10 = 0.0;
    WorkSlice work_slice;
    FirstEnumeration first_enumeration;
    PrimarySliceWindow primary_slice_window;
};

SearchSpace analyze_search_space(const ReadyModel& ready);

// The positions that a walk over the recipe's candidates numbers: its count,
// or for a count past 64 bits every unsigned 64-bit position, each decoded
// at its proportional rank in the whole space.
std::uint64_t walk_position_count(const RecipeSearchSpace& entry);

WorkSlice compute_work_slice(const SearchSpace& search_space, const RuntimeConfig& runtime);

FirstEnumeration decode_first_enumeration(const ReadyModel& ready, const SearchSpace& search_space);

// Called before each candidate that a window decodes: a window of millions
// of candidates takes minutes, and a caller stops it by throwing.
using DecodePoll = std::function<void()>;

// Decodes up to `count` candidates of this rank's primary range, `stride`
// apart, from `offset` into the range. The two scratch lists (either may be
// null) are kept by the caller across windows together with the returned
// parity.
PrimarySliceWindow decode_primary_slice(const ReadyModel& ready, const SearchSpace& search_space,
                                        std::uint64_t offset, std::int32_t count, std::uint64_t stride,
                                        bool parity, std::vector<std::int32_t>* scratch_a,
                                        std::vector<std::int32_t>* scratch_b, const DecodePoll& poll = {});

}  // namespace tav
