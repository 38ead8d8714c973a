// Incremental Ewald energy of one supercell structure: the charge-independent
// parts of the sum are built once, then terms, swap deltas and site-update
// deltas cost O(n + K) or O(m·n + m² + m·K).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ewald.h"
#include "records.h"

namespace tav {

inline constexpr const char* kSiteUpdateLengthsMessage =
    "changed_indices and new_oxidations must have the same length";
inline constexpr const char* kCacheAtomCountMessage =
    "structure atom count does not match SwapEnergyCache atom count";
inline constexpr const char* kChangedIndexRangeMessage = "changed site index is out of range";
inline constexpr const char* kChangedIndexUniqueMessage = "changed site indices must be unique";
inline constexpr const char* kChangedSitesOrderMessage =
    "changed sites must be listed in ascending order, each once";
inline constexpr const char* kNewKindsLengthMessage =
    "new_kinds must be empty or have the same length as changed_indices";

// The work counters. They are kept in 64 bits: a long search outgrows 32.
struct CacheStats {
    std::int64_t full_evaluations = 0;
    std::int64_t diff_evaluations = 0;
    std::int64_t real_cache_evaluations = 0;
    std::int64_t real_incremental_updates = 0;
    std::int64_t point_cache_evaluations = 0;
    std::int64_t point_incremental_updates = 0;
    std::int64_t recip_cache_evaluations = 0;
    std::int64_t recip_state_rebuilds = 0;
    std::int64_t recip_incremental_updates = 0;
    std::int64_t recip_fallback_evaluations = 0;
    bool diff_cache_enabled = false;  // a cache sets it at construction
    std::int64_t real_pair_terms = 0;
    std::int64_t recip_kpoint_terms = 0;
};

struct SiteUpdateDelta {
    double real_delta = 0.0;
    double point_delta = 0.0;
    double recip_delta = 0.0;
    std::vector<std::uint64_t> changed_indices;  // entries whose charge changes, input order
    std::vector<double> dq;                      // new minus cached charge
    std::vector<double> ds_cos;                  // K changes of s_cos (empty when nothing changes)
    std::vector<double> ds_sin;
};

// Throws kNewKindsLengthMessage unless new_kinds is empty or one per index.
void check_new_kinds_length(std::size_t n_changed, std::size_t n_kinds);

// Every operation takes the structure the cache was built for (same sites in
// the same order) and reads its charges; a structure of another site count is
// refused with kCacheAtomCountMessage.
class SwapEnergyCache {
public:
    // The build of a large or elongated cell can run long: `poll` is called
    // between its blocks (as in the full sum) so that a caller can stop it by
    // throwing.
    SwapEnergyCache(const Structure& structure, std::int32_t rg_find_factor, double chop_level,
                    const EwaldPoll& poll = {});
    SwapEnergyCache(const SwapEnergyCache&) = delete;
    SwapEnergyCache& operator=(const SwapEnergyCache&) = delete;
    SwapEnergyCache(SwapEnergyCache&&) = default;
    SwapEnergyCache& operator=(SwapEnergyCache&&) = default;

    double real_energy(const Structure& structure);
    double point_energy(const Structure& structure);
    double recip_energy(const Structure& structure);
    double total_energy(const Structure& structure);

    // Change of one term if the charges of sites a and b were exchanged;
    // nothing is committed.
    double swap_point_delta(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b) const;
    double swap_real_delta(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b);
    double swap_recip_delta(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b);
    // The same two deltas, with the same counts, for a scan of many pairs of
    // one structure that does not change during the scan: the structure's
    // charges are compared with the cached ones once, at the first pair that
    // needs them (`scan_checked` starts false), and the cached ones, then
    // equal, are read in their place.
    double swap_real_delta(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b,
                           bool& scan_checked);
    double swap_recip_delta(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b,
                            bool& scan_checked);

    // Commits the exchange in the cache only. The caller exchanges the two
    // sites in the structure afterwards: the cache reads the structure as the
    // state before the exchange.
    void apply_swap(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b);

    SiteUpdateDelta compute_site_update_delta(const Structure& structure,
                                              const std::vector<std::uint64_t>& changed_indices,
                                              const std::vector<double>& new_oxidations, bool count);
    double site_update_total_delta(const Structure& structure,
                                   const std::vector<std::uint64_t>& changed_indices,
                                   const std::vector<double>& new_oxidations);
    // Commits the change and writes the new oxidations (and kinds) into the
    // structure; on any error nothing is committed.
    void apply_site_update(Structure& structure, const std::vector<std::uint64_t>& changed_indices,
                           const std::vector<std::string>& new_kinds,
                           const std::vector<double>& new_oxidations);

    // The total for the structure's current charges, folding in the sites
    // whose charges differ from the cached ones.
    double total_energy_incremental(const Structure& structure);
    // The same for a caller that knows which sites may have changed since
    // the cache last took the structure's charges: `sites` ascending, each
    // once; every other site keeps its cached charge. Only those sites are
    // read, and the total is the one of the scan over every site.
    double total_energy_incremental(const Structure& structure, const std::vector<std::uint64_t>& sites);

    // A caller that holds the interpreter through the full passes of a large
    // cell (the sums, the reciprocal rebuild, an update of many sites) hands
    // a poll that each pass calls once per site, so that it can stop them by
    // throwing. The searches leave it unset: their deltas pay an untaken
    // branch per changed site, never a call. The poll must outlive its use.
    void poll_full_passes(const EwaldPoll* poll) { pass_poll_ = poll; }

    const CacheStats& stats() const { return stats_; }
    std::uint64_t n_sites() const { return n_sites_; }
    std::int32_t rg_find_factor() const { return rg_find_factor_; }
    double chop_level() const { return chop_level_; }

private:
    void require_site_count(const Structure& structure) const;
    bool incremental_state_valid(const Structure& structure) const;
    // Notes site i in scratch_delta_ if its charge differs from the cached one.
    void note_charge_change(const Structure& structure, std::uint64_t i);
    // Folds the changes noted in scratch_delta_ into the cached state.
    double fold_noted_changes(const Structure& structure);
    bool charges_current(const Structure& structure) const;
    void ensure_real_energy(const Structure& structure);
    void ensure_point_energy(const Structure& structure);
    void rebuild_recip_state(const Structure& structure);
    void check_scan_once(const Structure& structure, bool& scan_checked);
    // `charge(j)` is the oxidation of site j.
    template <typename Charges>
    double real_swap_delta(const Charges& charge, std::uint64_t a, std::uint64_t b, double delta_q) const;
    // The exchange's charge change, 0 for a pair that changes nothing.
    double swap_charge_change(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b);
    double recip_swap_delta(std::uint64_t a, std::uint64_t b, double delta_q, bool commit);
    void fill_site_update_delta(const Structure& structure, const std::vector<std::uint64_t>& changed_indices,
                                const std::vector<double>& new_oxidations, bool count, SiteUpdateDelta& out);
    double real_update_delta(const std::vector<std::uint64_t>& indices, const std::vector<double>& dq) const;
    // Writes the structure-factor changes to ds_cos and ds_sin (each resized
    // to K) and, to commit, adds them to s_cos_ and s_sin_.
    double recip_update_delta(const std::vector<std::uint64_t>& indices, const std::vector<double>& dq,
                              bool commit, std::vector<double>& ds_cos, std::vector<double>& ds_sin);
    void poll_pass() const {
        if (pass_poll_) (*pass_poll_)();
    }
    const double* site_phases(std::uint64_t site) const {
        return phase_table_.data() + site * 2 * kpoint_weights_.size();
    }

    std::int32_t rg_find_factor_ = 1;
    double chop_level_ = 8.0;
    std::uint64_t n_sites_ = 0;
    double point_coefficient_ = 0.0;
    std::vector<double> pair_matrix_;     // n·n, entry i·n + j
    std::vector<double> kpoint_weights_;  // K
    // Site-major, so that the update of one changed site reads one
    // contiguous row: site j's row starts at j·2K and holds the cos of
    // vector k at k and its sin at K + k.
    std::vector<double> phase_table_;
    std::vector<double> cached_charges_;  // empty until the first reciprocal rebuild
    double e_real_ = 0.0;
    bool real_valid_ = false;
    double e_point_ = 0.0;
    bool point_valid_ = false;
    std::vector<double> s_cos_;
    std::vector<double> s_sin_;
    double e_recip_ = 0.0;
    bool recip_valid_ = false;
    CacheStats stats_;
    const EwaldPoll* pass_poll_ = nullptr;
    // Reused by the hot incremental paths so that they allocate only once.
    SiteUpdateDelta scratch_delta_;
};

}  // namespace tav
