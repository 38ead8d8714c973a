// Multi-start local search over named groups of sites: each start randomises
// a copy of the charged canonical structure by valid swaps, then takes the
// best improving exchange of two sites' kinds until none improves.
//
// Every random choice is drawn from the raw 32-bit outputs of a standard
// MT19937 engine by uniform_index, so the same seed gives the same result on
// every platform.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "records.h"
#include "search_records.h"
#include "swap_cache.h"

namespace tav {

inline constexpr const char* kGeneralizedSwapNoGroupsMessage =
    "compute_generalized_swap_loop: site_groups must not be empty";
inline constexpr const char* kGeneralizedSwapCancelledMessage = "generalized swap loop cancelled";

struct SiteGroup {
    std::string name;                  // groups of one name share one allowed set
    std::string source_kind;           // the kind whose sites the group takes when it is its only group
    std::vector<std::string> allowed;  // empty strings ignored
    std::vector<std::uint64_t> site_indices;
};

// The charge of a kind when it sits on a site of one group.
struct SiteCharge {
    std::string kind;
    std::string site_group;
    double oxidation = 0.0;
};

struct GeneralizedSwapOptions {
    std::int32_t number_starts = 20;  // below 1 counts as 1
    std::int32_t start_index_offset = 0;
    std::int32_t start_index_stride = 1;
    std::int32_t max_steps_per_start = 100;
    std::int32_t random_shuffle_steps = 256;
    std::int32_t rg_find_factor = 1;
    double chop_level = 8.0;
    double improvement_tol = 1e-12;
    double time_budget_sec = 0.0;  // 0 or less: no budget
    std::uint32_t seed = 0;
    std::vector<SiteGroup> site_groups;
    std::vector<KindOxidation> element_charges;
    std::vector<SiteCharge> site_charges;  // take precedence over element_charges
    CancelCheck cancel_check;
};

struct GeneralizedSwapState {
    Structure structure;  // the canonical supercell; kinds and charges change as moves apply
    std::vector<std::string> group_by_site;  // empty: the site never moves
    std::map<std::string, std::set<std::string>> allowed_by_group;
    std::map<std::string, double> element_charge_by_kind;
    std::map<std::string, double> site_charge_by_key;  // keyed by make_site_charge_key
};

struct GeneralizedSwapStart {
    std::int32_t start_index = 0;
    double initial_energy = 0.0;  // the start's cache total after the shuffle
    double final_energy = 0.0;    // full Ewald total at the end of the start
    std::int32_t accepted_moves = 0;
};

struct AcceptedSwapMove {
    std::int32_t start_index = 0;
    std::int32_t step = 0;  // counted from 1 within the start
    std::uint64_t site_a = 0;
    std::uint64_t site_b = 0;  // site_a < site_b
    std::string group_a;
    std::string group_b;
    std::string kind_a_before;
    std::string kind_b_before;
    double denrg = 0.0;  // predicted by the cache
    double energy_after = 0.0;
};

struct GeneralizedSwapResult {
    Structure best_structure;  // the charged base state when no start finished
    double initial_energy = 0.0;
    double best_energy = 0.0;  // +infinity when no start finished
    std::int32_t starts_evaluated = 0;
    std::int32_t accepted_moves = 0;
    bool stopped_by_no_improvement = false;
    CacheStats cache_stats;  // summed over the starts
    std::vector<std::string> group_by_site;
    std::vector<GeneralizedSwapStart> starts;
    std::vector<AcceptedSwapMove> accepted;
    std::vector<std::string> log;
};

GeneralizedSwapResult compute_generalized_swap_loop(const ReadyModel& ready,
                                                    const GeneralizedSwapOptions& options);

// The group resolution; throws on a duplicated source kind without explicit
// indices, on no kept group, and on an explicit index out of range or in
// conflict, in that order.
GeneralizedSwapState prepare_generalized_swap_state(const ReadyModel& ready,
                                                    const GeneralizedSwapOptions& options);
void assign_site_charges(GeneralizedSwapState& state);
std::string make_site_charge_key(const std::string& kind, const std::string& group);
double charge_for_kind_in_group(const GeneralizedSwapState& state, const std::string& kind,
                                const std::string& group, double fallback);
bool kind_allowed_in_group(const GeneralizedSwapState& state, const std::string& kind,
                           const std::string& group);
bool is_swappable_pair(const GeneralizedSwapState& state, std::uint64_t a, std::uint64_t b);
double compute_state_energy(const GeneralizedSwapState& state, std::int32_t rg_find_factor,
                            double chop_level);
void shuffle_start_state(GeneralizedSwapState& state, std::int32_t steps, std::mt19937& engine);
// max(20 × steps, 4 × n_sites), formed in 64 bits.
std::uint64_t shuffle_attempt_limit(std::int32_t steps, std::uint64_t n_sites);

// Wrapping 32-bit mix of the seed and the start index.
std::uint32_t derive_start_seed(std::uint32_t seed, std::int32_t start_index);
// Uniform in [0, n) by the multiply-and-reject method on raw engine outputs;
// n must be at least 1.
std::uint64_t uniform_index(std::mt19937& engine, std::uint64_t n);

}  // namespace tav
