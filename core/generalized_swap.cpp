/*
 * Builds a swap state from the site-group options and runs a multi-start greedy search that
 * exchanges kinds between pairs of sites to lower the Ewald energy. prepare_generalized_swap_state
 * gives each site a group, each group its allowed kinds, and fills the charge tables.
 * compute_generalized_swap_loop then copies that base state for each start index and shuffles the
 * copy with a seed derived from the index; start 0 stays unshuffled. Each step scores every
 * swappable pair through SwapEnergyCache deltas and applies only the best improving one.
 * IndexedState mirrors the string-keyed state as integer tables and has to be exchanged in step
 * with the structure's kinds. Each start ends with a full Ewald sum, and the lowest final energy
 * wins.
 */
#include "generalized_swap.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "canonical_models.h"
#include "ewald.h"
#include "interrupt_throttle.h"
#include "model_checks.h"
#include "number_text.h"

namespace tav {

namespace {

// The call name that check_finite_energy puts into its error messages.
constexpr const char* kGeneralizedSwapCall = "compute_generalized_swap_loop";
constexpr const char* kDuplicateSource =
    "compute_generalized_swap_loop: duplicate source_kind `{}` requires explicit site_indices for all duplicated rules";
constexpr const char* kIndexOutOfRange =
    "compute_generalized_swap_loop: site_indices out of range for `{}`: {} (n_sites={})";
constexpr const char* kIndexConflict =
    "compute_generalized_swap_loop: conflicting site_indices assignment for site {}";
constexpr const char* kBudgetBeforeStartLine = "[GENERALIZED_SWAP] time budget exhausted before next start";
constexpr const char* kBudgetDuringSearchLine =
    "[GENERALIZED_SWAP] time budget exhausted during local search";

// 2^32 is the number of values one mt19937 draw can take. uniform_index uses it to choose its
// 32-bit path and to compute that path's rejection threshold.
constexpr std::uint64_t kTwoTo32 = std::uint64_t{1} << 32;

std::string duplicate_source_message(const std::string& source_kind) {
    return fill_template(kDuplicateSource, {source_kind});
}

std::string index_range_message(const std::string& group, std::uint64_t index, std::uint64_t n_sites) {
    return fill_template(kIndexOutOfRange, {group, std::to_string(index), std::to_string(n_sites)});
}

std::string index_conflict_message(std::uint64_t index) {
    return fill_template(kIndexConflict, {std::to_string(index)});
}

std::string best_start_line(std::int32_t start, double energy, std::int32_t moves) {
    return "[GENERALIZED_SWAP] best start=" + std::to_string(start) + " energy=" + format_general(energy) +
           " accepted_moves=" + std::to_string(moves);
}

// High and low halves of the 128-bit product of two 64-bit values.
void multiply_wide(std::uint64_t x, std::uint64_t y, std::uint64_t& high, std::uint64_t& low) {
    const std::uint64_t x_lo = x & 0xFFFFFFFFu;
    const std::uint64_t x_hi = x >> 32;
    const std::uint64_t y_lo = y & 0xFFFFFFFFu;
    const std::uint64_t y_hi = y >> 32;
    const std::uint64_t lo_lo = x_lo * y_lo;
    const std::uint64_t hi_lo = x_hi * y_lo;
    const std::uint64_t lo_hi = x_lo * y_hi;
    const std::uint64_t hi_hi = x_hi * y_hi;
    const std::uint64_t middle = (lo_lo >> 32) + (hi_lo & 0xFFFFFFFFu) + lo_hi;
    high = hi_hi + (hi_lo >> 32) + (middle >> 32);
    low = (middle << 32) | (lo_lo & 0xFFFFFFFFu);
}

// Widened to 64 bits so that a product with any n up to 2^32 fits without wrapping.
std::uint64_t draw32(std::mt19937& engine) { return static_cast<std::uint64_t>(engine()); }

// The state's kinds, groups, allowed sets and charge tables as small
// integers, so that the pair scans compare integers and read tables. Kinds
// only move between sites, so the kinds of the structure are all there is.
class IndexedState {
public:
    // Kind ids are numbered in order of first appearance among the sites, so every site's kind is
    // found by the at() call further down. Precondition: group_by_site has one entry per site.
    explicit IndexedState(const GeneralizedSwapState& state) {
        std::unordered_map<std::string, std::int32_t> kind_ids;
        for (const Site& site : state.structure.sites) {
            if (kind_ids.emplace(site.kind, static_cast<std::int32_t>(kinds_.size())).second) {
                kinds_.push_back(site.kind);
            }
        }
        std::unordered_map<std::string, std::int32_t> group_ids;
        // An empty group name means the site has no group, and it gets no id.
        for (const std::string& group : state.group_by_site) {
            if (!group.empty() &&
                group_ids.emplace(group, static_cast<std::int32_t>(groups_.size())).second) {
                groups_.push_back(group);
            }
        }
        const std::size_t n_kinds = kinds_.size();
        allowed_.assign(groups_.size() * n_kinds, 0);
        has_charge_.assign(groups_.size() * n_kinds, 0);
        charge_.assign(groups_.size() * n_kinds, 0.0);
        // Charge priority matches charge_for_kind_in_group: a kind@group site charge first, then
        // the element charge. has_charge_ stays 0 when neither exists.
        for (std::size_t g = 0; g < groups_.size(); ++g) {
            for (std::size_t k = 0; k < n_kinds; ++k) {
                const std::size_t cell = g * n_kinds + k;
                allowed_[cell] = kind_allowed_in_group(state, kinds_[k], groups_[g]) ? 1 : 0;
                const auto site_entry =
                    state.site_charge_by_key.find(make_site_charge_key(kinds_[k], groups_[g]));
                const auto element_entry = state.element_charge_by_kind.find(kinds_[k]);
                if (site_entry != state.site_charge_by_key.end()) {
                    has_charge_[cell] = 1;
                    charge_[cell] = site_entry->second;
                } else if (element_entry != state.element_charge_by_kind.end()) {
                    has_charge_[cell] = 1;
                    charge_[cell] = element_entry->second;
                }
            }
        }
        const std::size_t n = state.structure.sites.size();
        site_kind_.resize(n);
        site_group_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            site_kind_[i] = kind_ids.at(state.structure.sites[i].kind);
            const std::string& group = state.group_by_site[i];
            site_group_[i] = group.empty() ? -1 : group_ids.at(group);
        }
    }

    std::uint64_t n_sites() const { return site_kind_.size(); }
    std::int32_t kind(std::uint64_t site) const { return site_kind_[site]; }
    const std::string& kind_name(std::int32_t kind) const { return kinds_[kind]; }

    // Integer form of is_swappable_pair. A pair is rejected if it is one site, is out of range,
    // has an ungrouped site, or has the same kind on both sites. Otherwise each kind must be
    // allowed in the other site's group.
    bool swappable(std::uint64_t a, std::uint64_t b) const {
        const std::uint64_t n = site_kind_.size();
        if (a == b || a >= n || b >= n) return false;
        const std::int32_t ga = site_group_[a];
        const std::int32_t gb = site_group_[b];
        if (ga < 0 || gb < 0) return false;
        const std::int32_t ka = site_kind_[a];
        const std::int32_t kb = site_kind_[b];
        return ka != kb && allowed_[cell(ga, kb)] != 0 && allowed_[cell(gb, ka)] != 0;
    }

    // The charge that `kind` takes on `site`, or the fallback.
    double charge_on(std::int32_t kind, std::uint64_t site, double fallback) const {
        const std::int32_t group = site_group_[site];
        if (group < 0) return fallback;
        const std::size_t c = cell(group, kind);
        return has_charge_[c] != 0 ? charge_[c] : fallback;
    }

    // Only the kind ids move: groups stay with their sites, and the charge tables are unchanged.
    // Callers must swap the structure's kinds in the same step.
    void exchange_kinds(std::uint64_t a, std::uint64_t b) { std::swap(site_kind_[a], site_kind_[b]); }

private:
    std::size_t cell(std::int32_t group, std::int32_t kind) const {
        return static_cast<std::size_t>(group) * kinds_.size() + static_cast<std::size_t>(kind);
    }

    std::vector<std::string> kinds_;
    std::vector<std::string> groups_;
    std::vector<char> allowed_;     // group-major, one entry per kind
    std::vector<char> has_charge_;  // a site or element charge exists
    std::vector<double> charge_;
    std::vector<std::int32_t> site_kind_;
    std::vector<std::int32_t> site_group_;  // -1: no group
};

// c and d are drawn independently, so c == d can occur; swappable rejects it. The loop stops after
// `steps` successful swaps or `limit` draws, whichever comes first, so a state with no swappable
// pair still ends.
void shuffle_indexed(GeneralizedSwapState& state, IndexedState& indexed, std::int32_t steps,
                     std::mt19937& engine) {
    const std::uint64_t n = indexed.n_sites();
    if (n < 2 || steps <= 0) return;
    const std::uint64_t limit = shuffle_attempt_limit(steps, n);
    std::int64_t successes = 0;
    std::uint64_t attempts = 0;
    while (successes < steps) {
        const std::uint64_t c = uniform_index(engine, n);
        const std::uint64_t d = uniform_index(engine, n);
        if (indexed.swappable(c, d)) {
            Site& site_c = state.structure.sites[c];
            Site& site_d = state.structure.sites[d];
            std::swap(site_c.kind, site_d.kind);
            indexed.exchange_kinds(c, d);
            // Charges are looked up after the exchange, so each site takes the charge of its new
            // kind in its own group.
            site_c.oxidation = indexed.charge_on(indexed.kind(c), c, site_c.oxidation);
            site_d.oxidation = indexed.charge_on(indexed.kind(d), d, site_d.oxidation);
            ++successes;
        }
        if (++attempts >= limit) break;
    }
}

class Clock {
public:
    explicit Clock(double budget_sec) : start_(std::chrono::steady_clock::now()), budget_sec_(budget_sec) {}

    bool exhausted() const {
        // A budget of zero, a negative budget or NaN never runs out, because the negated
        // comparison is also true for NaN.
        if (!(budget_sec_ > 0.0)) return false;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
        return static_cast<double>(elapsed.count()) / 1e9 >= budget_sec_;
    }

private:
    std::chrono::steady_clock::time_point start_;
    double budget_sec_;
};

// Calls the caller's check directly each time, unlike the throttled poll used inside the sums and
// pair scans.
void check_cancelled(const CancelCheck& cancel_check) {
    if (cancel_check && cancel_check()) throw std::runtime_error(kGeneralizedSwapCancelledMessage);
}

void add_stats(CacheStats& total, const CacheStats& s) {
    total.full_evaluations += s.full_evaluations;
    total.diff_evaluations += s.diff_evaluations;
    total.real_cache_evaluations += s.real_cache_evaluations;
    total.real_incremental_updates += s.real_incremental_updates;
    total.point_cache_evaluations += s.point_cache_evaluations;
    total.point_incremental_updates += s.point_incremental_updates;
    total.recip_cache_evaluations += s.recip_cache_evaluations;
    total.recip_state_rebuilds += s.recip_state_rebuilds;
    total.recip_incremental_updates += s.recip_incremental_updates;
    total.recip_fallback_evaluations += s.recip_fallback_evaluations;
    // Counters are summed over starts. The enabled flag is ORed, so the total reports enabled if
    // any start's cache had it.
    total.diff_cache_enabled = total.diff_cache_enabled || s.diff_cache_enabled;
    total.real_pair_terms += s.real_pair_terms;
    total.recip_kpoint_terms += s.recip_kpoint_terms;
}

struct BestPair {
    bool found = false;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    // The energy change the swap would cause; only pairs whose change is below −improvement_tol
    // are kept.
    double d = 0.0;
    // The charge site a takes when it receives b's kind.
    double charge_a = 0.0;  // the charge a receives
    double charge_b = 0.0;
};

}  // namespace

// Mixes the run seed with the start index. Because each start builds its own engine from this
// value, a start's shuffle depends only on the seed and its index, not on which other starts run.
std::uint32_t derive_start_seed(std::uint32_t seed, std::int32_t start_index) {
    const std::uint32_t s = static_cast<std::uint32_t>(start_index);
    std::uint32_t x = (s + (seed << 6) + (seed >> 2) + 0x9E3779B9u) ^ (seed + 0x85EBCA6Bu);
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// Multiply-shift mapping of a uniform draw onto [0, n): the high part of draw·n is the result, and
// draws whose low part falls below 2^w mod n are rejected to remove bias. That threshold is below
// n, so the division runs only when the low part is below n. Example: n = 3 gives t = 2^32 mod 3 =
// 1, so only a low part of 0 is drawn again. When n = 2^32, t = 0 and the draw itself is returned.
std::uint64_t uniform_index(std::mt19937& engine, std::uint64_t n) {
    if (n == 0) throw std::runtime_error("uniform_index: the range must not be empty");
    if (n <= kTwoTo32) {
        std::uint64_t m = draw32(engine) * n;
        if ((m & 0xFFFFFFFFu) < n) {
            const std::uint64_t t = (kTwoTo32 - n) % n;
            while ((m & 0xFFFFFFFFu) < t) m = draw32(engine) * n;
        }
        return m >> 32;
    }
    // Ranges above 2^32 need a 64-bit draw built from two draws, high half first, and a 128-bit
    // product.
    const auto draw64 = [&engine] {
        const std::uint64_t high = draw32(engine);
        return (high << 32) | draw32(engine);
    };
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    multiply_wide(draw64(), n, high, low);
    if (low < n) {
        // Unsigned 0 − n is 2^64 − n, which is congruent to 2^64 modulo n.
        const std::uint64_t t = (0 - n) % n;  // 2^64 mod n
        while (low < t) multiply_wide(draw64(), n, high, low);
    }
    return high;
}

std::string make_site_charge_key(const std::string& kind, const std::string& group) {
    return kind + "@" + group;
}

// Lookup order: the kind@group site charge, then the kind's element charge, then the fallback
// unchanged.
double charge_for_kind_in_group(const GeneralizedSwapState& state, const std::string& kind,
                                const std::string& group, double fallback) {
    const auto site_entry = state.site_charge_by_key.find(make_site_charge_key(kind, group));
    if (site_entry != state.site_charge_by_key.end()) return site_entry->second;
    const auto element_entry = state.element_charge_by_kind.find(kind);
    if (element_entry != state.element_charge_by_kind.end()) return element_entry->second;
    return fallback;
}

bool kind_allowed_in_group(const GeneralizedSwapState& state, const std::string& kind,
                           const std::string& group) {
    // A group with no entry permits every kind.
    const auto entry = state.allowed_by_group.find(group);
    if (entry == state.allowed_by_group.end()) return true;
    return entry->second.count(kind) != 0;
}

bool is_swappable_pair(const GeneralizedSwapState& state, std::uint64_t a, std::uint64_t b) {
    const std::uint64_t n = state.structure.sites.size();
    if (a == b || a >= n || b >= n) return false;
    const std::string& group_a = state.group_by_site[a];
    const std::string& group_b = state.group_by_site[b];
    if (group_a.empty() || group_b.empty()) return false;
    const std::string& kind_a = state.structure.sites[a].kind;
    const std::string& kind_b = state.structure.sites[b].kind;
    return kind_a != kind_b && kind_allowed_in_group(state, kind_b, group_a) &&
           kind_allowed_in_group(state, kind_a, group_b);
}

// Ungrouped sites are looked up too, with an empty group name, so an element charge still applies
// to them.
void assign_site_charges(GeneralizedSwapState& state) {
    for (std::size_t i = 0; i < state.structure.sites.size(); ++i) {
        Site& site = state.structure.sites[i];
        site.oxidation = charge_for_kind_in_group(state, site.kind, state.group_by_site[i], site.oxidation);
    }
}

// A full, uncached Ewald sum of the structure's current kinds and charges. The poll can stop it by
// throwing.
double compute_state_energy(const GeneralizedSwapState& state, std::int32_t rg_find_factor, double chop_level,
                            const EwaldPoll& poll) {
    return compute_ewald_energy(ready_model_from_structure(state.structure, rg_find_factor), rg_find_factor,
                                chop_level, poll)
        .total;
}

// 20 × steps outgrows 32 bits for large step counts.
std::uint64_t shuffle_attempt_limit(std::int32_t steps, std::uint64_t n_sites) {
    // Examples: steps = 10 with n = 100 gives max(200, 400) = 400 attempts. steps ≤ 0 gives 4n.
    const std::uint64_t by_steps = steps > 0 ? 20 * static_cast<std::uint64_t>(steps) : 0;
    return std::max(by_steps, 4 * n_sites);
}

void shuffle_start_state(GeneralizedSwapState& state, std::int32_t steps, std::mt19937& engine) {
    // Builds fresh integer tables from the state on each call.
    IndexedState indexed(state);
    shuffle_indexed(state, indexed, steps, engine);
}

GeneralizedSwapState prepare_generalized_swap_state(const ReadyModel& ready,
                                                    const GeneralizedSwapOptions& options) {
    CanonicalExpansion expansion = build_canonical_expansion(ready);
    GeneralizedSwapState state;
    state.structure = std::move(expansion.structure);
    const std::uint64_t n = state.structure.sites.size();
    state.group_by_site.assign(n, std::string());

    struct SourceCount {
        std::string source_kind;
        std::int64_t groups = 0;
        std::int64_t explicit_groups = 0;
        const SiteGroup* single = nullptr;  // the first group of the kind
    };
    std::vector<const SiteGroup*> kept;
    std::vector<SourceCount> sources;  // in order of first appearance
    for (const SiteGroup& group : options.site_groups) {
        // Groups with an empty name or an empty source kind are ignored entirely: they get no
        // allowed set and assign no sites.
        if (group.name.empty() || group.source_kind.empty()) continue;
        kept.push_back(&group);
        auto source = std::find_if(sources.begin(), sources.end(),
                                   [&](const SourceCount& c) { return c.source_kind == group.source_kind; });
        if (source == sources.end()) {
            sources.push_back(SourceCount{group.source_kind, 0, 0, &group});
            source = sources.end() - 1;
        }
        source->groups += 1;
        if (!group.site_indices.empty()) source->explicit_groups += 1;
        // Every kept group gets an allowed-set entry, even when its list is empty, so the
        // emptiness check below means no usable group was given.
        std::set<std::string>& allowed = state.allowed_by_group[group.name];
        for (const std::string& kind : group.allowed) {
            if (!kind.empty()) allowed.insert(kind);
        }
    }
    for (const SourceCount& source : sources) {
        // When several groups share a source kind, the kind alone cannot say which group a site
        // belongs to, so each of those groups must list its sites.
        if (source.groups > 1 && source.explicit_groups < source.groups) {
            throw std::runtime_error(duplicate_source_message(source.source_kind));
        }
    }
    if (state.allowed_by_group.empty()) throw std::runtime_error(kGeneralizedSwapNoGroupsMessage);

    // Explicit indices are applied first and take precedence over the pool and kind rules below.
    // The same index listed twice by one group is accepted; an index listed by two different
    // groups is an error.
    for (const SiteGroup* group : kept) {
        for (const std::uint64_t index : group->site_indices) {
            if (index >= n) throw std::runtime_error(index_range_message(group->name, index, n));
            std::string& current = state.group_by_site[index];
            if (!current.empty() && current != group->name) {
                throw std::runtime_error(index_conflict_message(index));
            }
            current = group->name;
        }
    }

    // Returns a group only when its source kind has exactly one kept group, so duplicated source
    // kinds never assign sites implicitly.
    const auto single_source_group = [&sources](const std::string& kind) -> const SiteGroup* {
        for (const SourceCount& source : sources) {
            if (source.source_kind == kind) return source.groups == 1 ? source.single : nullptr;
        }
        return nullptr;
    };
    const std::size_t n_pools = std::min(ready.recipes.size(), expansion.recipe_site_indices.size());
    // Sites created from recipe r take the group whose source is that recipe's from_kind, unless
    // an explicit index already assigned them.
    for (std::size_t r = 0; r < n_pools; ++r) {
        const SiteGroup* group = single_source_group(ready.recipes[r].from_kind);
        if (group == nullptr) continue;
        for (const std::uint64_t index : expansion.recipe_site_indices[r]) {
            if (index < n && state.group_by_site[index].empty()) state.group_by_site[index] = group->name;
        }
    }
    // Any site still ungrouped is matched by its current kind.
    for (std::uint64_t i = 0; i < n; ++i) {
        if (!state.group_by_site[i].empty()) continue;
        const SiteGroup* group = single_source_group(state.structure.sites[i].kind);
        if (group != nullptr) state.group_by_site[i] = group->name;
    }

    // A later entry for the same kind, or for the same kind@group key, overwrites the earlier one.
    for (const KindOxidation& entry : options.element_charges) {
        state.element_charge_by_kind[entry.kind] = entry.oxidation;
    }
    for (const SiteCharge& entry : options.site_charges) {
        state.site_charge_by_key[make_site_charge_key(entry.kind, entry.site_group)] = entry.oxidation;
    }

    // An empty allowed set receives the kind of the group's lowest-index site only. Once it holds
    // that kind it is no longer empty, so later sites add nothing.
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::string& group = state.group_by_site[i];
        if (group.empty()) continue;
        std::set<std::string>& allowed = state.allowed_by_group[group];
        if (allowed.empty()) allowed.insert(state.structure.sites[i].kind);
    }
    return state;
}

GeneralizedSwapResult compute_generalized_swap_loop(const ReadyModel& ready,
                                                    const GeneralizedSwapOptions& options) {
    const Clock clock(options.time_budget_sec);
    // Options are clamped, and number_starts acts as an exclusive bound on the start index rather
    // than a count. Example: offset 1, stride 2, number_starts 6 runs starts 1, 3 and 5.
    const std::int32_t number_starts = std::max(options.number_starts, 1);
    const std::int32_t offset = std::max(options.start_index_offset, 0);
    const std::int32_t stride = std::max(options.start_index_stride, 1);
    const std::int32_t max_steps = std::max(options.max_steps_per_start, 0);
    const std::int32_t shuffle_steps = std::max(options.random_shuffle_steps, 0);
    check_scorable_cell(ready);
    check_recipe_counts(ready);
    check_finite_charges("element_charges", options.element_charges);
    check_finite_charges("site_charges", options.site_charges);

    GeneralizedSwapState base = prepare_generalized_swap_state(ready, options);
    assign_site_charges(base);

    GeneralizedSwapResult result;
    result.group_by_site = base.group_by_site;
    // The full sums and cache builds of a large cell are stoppable too.
    InterruptThrottle throttle(options.cancel_check);
    const EwaldPoll poll = [&throttle] {
        if (throttle.stop_requested()) throw std::runtime_error(kGeneralizedSwapCancelledMessage);
    };
    result.initial_energy = compute_state_energy(base, options.rg_find_factor, options.chop_level, poll);
    // Infinity makes the first finished start the best one. best_structure starts as the base so
    // that a run with no finished start still returns a structure.
    result.best_energy = std::numeric_limits<double>::infinity();
    result.best_structure = base.structure;

    // Built once from the base and copied for each start, alongside the copy of the state.
    const IndexedState base_indexed(base);
    // Reused buffers for the two-site delta and update calls.
    std::vector<std::uint64_t> pair_indices(2);
    std::vector<double> pair_charges(2);
    std::vector<std::string> pair_kinds(2);
    // Start indices are 64-bit here so that the last step past the bound cannot wrap.
    for (std::int64_t s64 = offset; s64 < number_starts; s64 += stride) {
        const std::int32_t s = static_cast<std::int32_t>(s64);
        if (clock.exhausted()) {
            result.log.emplace_back(kBudgetBeforeStartLine);
            break;
        }
        check_cancelled(options.cancel_check);

        GeneralizedSwapState state = base;
        IndexedState indexed = base_indexed;
        // Start 0 searches from the unshuffled base state.
        if (s > 0) {
            std::mt19937 engine(derive_start_seed(options.seed, s));
            shuffle_indexed(state, indexed, shuffle_steps, engine);
        }
        Structure& structure = state.structure;
        SwapEnergyCache cache(structure, options.rg_find_factor, options.chop_level, poll);
        // The start's energy comes from the cache built for the shuffled structure, and later
        // moves add deltas to it.
        double energy = cache.total_energy(structure);
        const double start_energy = energy;
        std::int32_t moves = 0;
        const std::uint64_t n = indexed.n_sites();

        for (std::int32_t step = 0; step < max_steps; ++step) {
            if (clock.exhausted()) {
                result.log.emplace_back(kBudgetDuringSearchLine);
                break;
            }
            check_cancelled(options.cancel_check);
            BestPair best;
            for (std::uint64_t a = 0; a < n; ++a) {
                // An expired budget here only ends the scan early, so the best pair found so far
                // is still applied. The check at the top of the next step then logs and stops.
                if (clock.exhausted()) break;
                for (std::uint64_t b = a + 1; b < n; ++b) {
                    if (!indexed.swappable(a, b)) continue;
                    // Site a would receive b's kind, so the charge is looked up for b's kind in
                    // a's group, falling back to a's current charge.
                    const double charge_a =
                        indexed.charge_on(indexed.kind(b), a, structure.sites[a].oxidation);
                    const double charge_b =
                        indexed.charge_on(indexed.kind(a), b, structure.sites[b].oxidation);
                    pair_indices[0] = a;
                    pair_indices[1] = b;
                    pair_charges[0] = charge_a;
                    pair_charges[1] = charge_b;
                    const double d = cache.site_update_total_delta(structure, pair_indices, pair_charges);
                    // One step scans every pair: n² scorings between two checks above.
                    if (throttle.stop_requested()) {
                        throw std::runtime_error(kGeneralizedSwapCancelledMessage);
                    }
                    // The comparison is strict, so among equal deltas the first pair scanned
                    // (lowest a, then lowest b) is kept.
                    if (d < -options.improvement_tol && (!best.found || d < best.d)) {
                        best = BestPair{true, a, b, d, charge_a, charge_b};
                    }
                }
            }
            if (!best.found) break;

            AcceptedSwapMove move;
            move.start_index = s;
            move.step = step + 1;
            move.site_a = best.a;
            move.site_b = best.b;
            move.group_a = state.group_by_site[best.a];
            move.group_b = state.group_by_site[best.b];
            move.kind_a_before = structure.sites[best.a].kind;
            move.kind_b_before = structure.sites[best.b].kind;
            move.denrg = best.d;
            // Accumulated from deltas, so it can differ slightly from the full sum computed at the
            // end of the start.
            move.energy_after = energy + best.d;

            pair_indices[0] = best.a;
            pair_indices[1] = best.b;
            // The kinds are crossed: site a is given b's former kind and site b is given a's.
            pair_kinds[0] = move.kind_b_before;
            pair_kinds[1] = move.kind_a_before;
            pair_charges[0] = best.charge_a;
            pair_charges[1] = best.charge_b;
            cache.apply_site_update(structure, pair_indices, pair_kinds, pair_charges);
            // The integer mirror is exchanged after the cache update so that the next scan's
            // swappable and kind lookups see the new kinds.
            indexed.exchange_kinds(best.a, best.b);
            energy = move.energy_after;
            result.accepted.push_back(std::move(move));
            ++moves;
            ++result.accepted_moves;
        }

        // Recomputed with a full sum rather than taken from the running delta total.
        const double final_energy =
            compute_state_energy(state, options.rg_find_factor, options.chop_level, poll);
        result.starts.push_back(GeneralizedSwapStart{s, start_energy, final_energy, moves});
        ++result.starts_evaluated;
        add_stats(result.cache_stats, cache.stats());
        // The comparison is strict, so with equal energies the earlier start stays best. The state
        // is moved from because it is not used again.
        if (final_energy < result.best_energy) {
            result.best_energy = final_energy;
            result.best_structure = std::move(state.structure);
            result.log.push_back(best_start_line(s, final_energy, moves));
        }
    }
    // True only when no start accepted a single move.
    result.stopped_by_no_improvement = result.accepted_moves == 0;
    check_finite_energy(kGeneralizedSwapCall, kInitialEnergyQuantity, result.initial_energy);
    // Without a finished start the best energy is +infinity by definition.
    if (result.starts_evaluated > 0) {
        check_finite_energy(kGeneralizedSwapCall, kBestEnergyQuantity, result.best_energy);
    }
    return result;
}

}  // namespace tav
