/*
 * Keeps the three Ewald energy terms of one fixed-geometry supercell, so that charge exchanges and
 * site charge updates can be scored and applied by differences instead of full sums. The terms are
 * real-space, point (Σq² times a constant) and reciprocal. The constructor computes, once, an n×n
 * matrix of image-summed erfc(αd)/d pair terms and, per reciprocal vector, a weight and every
 * site's cos and sin phase; after that only charges vary. The ensure_ and rebuild_ steps fill
 * e_real_, e_point_, e_recip_ and the per-vector structure-factor sums, and cached_charges_
 * records which charges those values belong to. Delta methods read this state unchanged, while
 * apply_swap, apply_site_update and fold_noted_changes add their delta and move cached_charges_
 * forward.
 */
#include "swap_cache.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tav {

namespace {

// The structure is already the supercell: its rows are taken as they are and
// its coordinates as fractional, whatever the structure's flag says. The
// geometry is all that is kept; charges are read later, from the structure
// each operation is given.
EwaldCell build_base_cell(const Structure& structure) {
    EwaldCell cell;
    cell.lattice = structure.lattice;
    cell.sites.reserve(structure.sites.size());
    for (const Site& site : structure.sites) {
        EwaldSite atom;
        atom.fractional = Vec3{site.x, site.y, site.z};
        // Cartesian positions come from the fractional ones through the lattice; the pair
        // distances and phases in the constructor read only these.
        atom.cartesian = cartesian_position(cell.lattice, atom.fractional);
        cell.sites.push_back(atom);
    }
    compute_cell_corners(cell);
    // Kept signed; the reciprocal prefactor in the constructor takes its absolute value.
    cell.volume = signed_volume(cell.lattice);
    return cell;
}

// The charges that the real-space swap sum reads.
struct StructureCharges {
    // Reads a structure's own oxidations, so a real-space delta can be taken without the cache
    // having copied them.
    const Structure& structure;
    double operator()(std::size_t j) const { return structure.sites[j].oxidation; }
};
// Reads cached_charges_, the copy that check_scan_once refreshed at the start of the scan.
struct CachedCharges {
    const std::vector<double>& charges;
    double operator()(std::size_t j) const { return charges[j]; }
};

// 2^20 doubles per block; a poll runs before each block.
constexpr std::size_t kZeroedBlock = std::size_t{1} << 20;

// The tables of a large cell span gigabytes: touched at once, their zeros
// alone would outlast the pace of the polls, so they are laid a block at a
// time.
void assign_zeros(std::vector<double>& values, std::size_t size, const EwaldPoll& poll) {
    // The old contents are dropped and the full size is reserved up front, so each resize only
    // zero-fills. Example: size 3·2^20 + 5 takes four passes, the last adding 5 zeros; size 0 runs
    // no pass and no poll.
    values.clear();
    values.reserve(size);
    while (values.size() < size) {
        if (poll) poll();
        values.resize(std::min(size, values.size() + kZeroedBlock));
    }
}

}  // namespace

// An empty kinds list leaves the kinds as they are; otherwise it must pair one to one with the
// changed indices.
void check_new_kinds_length(std::size_t n_changed, std::size_t n_kinds) {
    if (n_kinds != 0 && n_kinds != n_changed) throw std::runtime_error(kNewKindsLengthMessage);
}

SwapEnergyCache::SwapEnergyCache(const Structure& structure, std::int32_t rg_find_factor, double chop_level,
                                 const EwaldPoll& poll)
    : rg_find_factor_(rg_find_factor), chop_level_(chop_level), n_sites_(structure.sites.size()) {
    stats_.diff_cache_enabled = true;
    const std::size_t n = structure.sites.size();
    // Row i starts at i·n; entry (i, j) ends as the sum, over image cells, of erfc(αd)/d between
    // site i and the image of site j.
    assign_zeros(pair_matrix_, n * n, poll);

    const EwaldCell home = build_base_cell(structure);
    // The Ewald split (alpha, the cutoffs r_cut and g_cut, and tiny) comes from the site count,
    // the volume and chop_level.
    const EwaldParameters p = ewald_parameters(n_sites_, home.volume, chop_level);
    // Times Σq² this gives the point term; with α = 0.5, each unit charge adds
    // −0.5·kCoulombFactor/√π.
    point_coefficient_ = p.alpha * (-kCoulombFactor) / std::sqrt(kPi);

    // The images and vectors of the full sum, chosen by the same rules.
    const std::vector<EwaldCell> cells =
        collect_image_cells(home, p.r_cut, image_index_bound(home.lattice, p.r_cut, rg_find_factor), poll);
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3& ri = home.sites[i].cartesian;
        double* row = pair_matrix_.data() + i * n;
        for (const EwaldCell& cell : cells) {
            if (poll) poll();
            for (std::size_t j = 0; j < n; ++j) {
                const double d = site_distance(ri, cell.sites[j].cartesian);
                // d > tiny drops any pair at zero distance, whose term would divide by zero; pairs
                // at or beyond r_cut are left out.
                if (d > p.tiny && d < p.r_cut) {
                    // Each image within the cutoff adds its own term to the same entry.
                    row[j] += std::erfc(p.alpha * d) / d;
                    ++stats_.real_pair_terms;
                }
            }
        }
    }

    const auto basis = reciprocal_basis(home.lattice, home.volume);
    const std::vector<ReciprocalVector> vectors =
        collect_reciprocal_vectors(basis[0], basis[1], basis[2], p.g_cut, p.tiny, rg_find_factor, poll);
    const std::size_t n_k = vectors.size();
    // The absolute value keeps every weight positive for a lattice whose signed volume is
    // negative.
    const double prefactor = (kTwoPi / std::fabs(home.volume)) * kCoulombFactor;
    kpoint_weights_.reserve(n_k);
    // Each site owns 2·n_k entries: first cos(G·r_j) for every vector, then sin(G·r_j), the layout
    // the delta loops read as row[k] and row[n_k + k].
    assign_zeros(phase_table_, 2 * n_k * n, poll);
    for (std::size_t k = 0; k < n_k; ++k) {
        if (poll) poll();
        const ReciprocalVector& g = vectors[k];
        // The reciprocal energy is Σ_k weight_k·(S_cos² + S_sin²), with S the charge-weighted
        // phase sums.
        kpoint_weights_.push_back(prefactor * std::exp(-g.g2 / (4.0 * p.alpha2)) / g.g2);
        for (std::size_t j = 0; j < n; ++j) {
            const Vec3& r = home.sites[j].cartesian;
            const double angle = g.gx * r.x + g.gy * r.y + g.gz * r.z;
            phase_table_[j * 2 * n_k + k] = std::cos(angle);
            phase_table_[j * 2 * n_k + n_k + k] = std::sin(angle);
        }
    }
    stats_.recip_kpoint_terms = static_cast<std::int64_t>(n_k);
    s_cos_.reserve(n_k);
    s_sin_.reserve(n_k);
    // Sized once for every site changing at once: no update allocates.
    scratch_delta_.changed_indices.reserve(n);
    scratch_delta_.dq.reserve(n);
    scratch_delta_.ds_cos.reserve(n_k);
    scratch_delta_.ds_sin.reserve(n_k);
}

// The matrix and phase rows are indexed by site, so every public entry first demands exactly
// n_sites_ sites.
void SwapEnergyCache::require_site_count(const Structure& structure) const {
    if (structure.sites.size() != n_sites_) throw std::runtime_error(kCacheAtomCountMessage);
}

// A NaN on either side counts as a change, so such a state is never current.
bool SwapEnergyCache::charges_current(const Structure& structure) const {
    // cached_charges_ is filled only by rebuild_recip_state, so until that has run this returns
    // false and the ensure_ steps recompute on every call.
    if (cached_charges_.size() != n_sites_ || structure.sites.size() != n_sites_) return false;
    for (std::size_t i = 0; i < n_sites_; ++i) {
        if (!(cached_charges_[i] == structure.sites[i].oxidation)) return false;
    }
    return true;
}

void SwapEnergyCache::ensure_real_energy(const Structure& structure) {
    // E_real = 0.5·kCoulombFactor·Σ_ij q_i M_ij q_j over the full matrix, O(n²), with a poll
    // before each row.
    if (real_valid_ && charges_current(structure)) return;
    const std::size_t n = n_sites_;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        poll_pass();
        const double qi = structure.sites[i].oxidation;
        const double* row = pair_matrix_.data() + i * n;
        for (std::size_t j = 0; j < n; ++j) sum += qi * row[j] * structure.sites[j].oxidation;
    }
    e_real_ = sum * 0.5 * kCoulombFactor;
    real_valid_ = true;
}

void SwapEnergyCache::ensure_point_energy(const Structure& structure) {
    if (point_valid_ && charges_current(structure)) return;
    double sum_q2 = 0.0;
    for (const Site& site : structure.sites) sum_q2 += site.oxidation * site.oxidation;
    e_point_ = sum_q2 * point_coefficient_;
    point_valid_ = true;
}

void SwapEnergyCache::rebuild_recip_state(const Structure& structure) {
    if (recip_valid_ && charges_current(structure)) return;
    const std::size_t n = n_sites_;
    const std::size_t n_k = kpoint_weights_.size();
    // These are the charges that the sums and, through charges_current, the real and point values
    // are taken to belong to.
    cached_charges_.resize(n);
    for (std::size_t j = 0; j < n; ++j) cached_charges_[j] = structure.sites[j].oxidation;
    // Site by site over the rows; each vector's sums still add the sites in
    // index order.
    s_cos_.assign(n_k, 0.0);
    s_sin_.assign(n_k, 0.0);
    for (std::size_t j = 0; j < n; ++j) {
        poll_pass();
        const double q = cached_charges_[j];
        const double* row = site_phases(j);
        for (std::size_t k = 0; k < n_k; ++k) {
            s_cos_[k] += q * row[k];
            s_sin_[k] += q * row[n_k + k];
        }
    }
    e_recip_ = 0.0;
    // For one vector with S_cos = 3, S_sin = 4 and weight w, this adds 25w.
    for (std::size_t k = 0; k < n_k; ++k) {
        e_recip_ += (s_sin_[k] * s_sin_[k] + s_cos_[k] * s_cos_[k]) * kpoint_weights_[k];
    }
    ++stats_.recip_state_rebuilds;
    recip_valid_ = true;
}

double SwapEnergyCache::real_energy(const Structure& structure) {
    require_site_count(structure);
    // Counted on every request, whether or not the cached value is reused.
    ++stats_.real_cache_evaluations;
    ensure_real_energy(structure);
    return e_real_;
}

double SwapEnergyCache::point_energy(const Structure& structure) {
    require_site_count(structure);
    ++stats_.point_cache_evaluations;
    ensure_point_energy(structure);
    return e_point_;
}

double SwapEnergyCache::recip_energy(const Structure& structure) {
    require_site_count(structure);
    ++stats_.recip_cache_evaluations;
    rebuild_recip_state(structure);
    return e_recip_;
}

double SwapEnergyCache::total_energy(const Structure& structure) {
    require_site_count(structure);
    // Real and point are tested before rebuild_recip_state refreshes cached_charges_; were the
    // rebuild first, charges_current would already match and a stale e_real_ or e_point_ would be
    // kept.
    ++stats_.real_cache_evaluations;
    ensure_real_energy(structure);
    ++stats_.point_cache_evaluations;
    ensure_point_energy(structure);
    ++stats_.recip_cache_evaluations;
    rebuild_recip_state(structure);
    // Grouped as (point + real) + recip, the same grouping as fold_noted_changes and
    // site_update_total_delta.
    return (e_point_ + e_real_) + e_recip_;
}

double SwapEnergyCache::swap_point_delta(const Structure& structure, std::uint64_t, std::uint64_t) const {
    // An exchange keeps the sum of squared charges.
    require_site_count(structure);
    return 0.0;
}

// Site a gains δ = q_b − q_a and b loses it, so the change of the quadratic form is
// kHalfCoulombFactor·[δ²(M_aa − 2M_ab + M_bb) + 2δ·Σ_j (M_aj − M_bj)·q_j], where 2M_ab stands for
// M_ab + M_ba. The charges read must be those before the exchange.
template <typename Charges>
double SwapEnergyCache::real_swap_delta(const Charges& charge, std::uint64_t a, std::uint64_t b,
                                        double delta_q) const {
    const std::size_t n = n_sites_;
    const double* row_a = pair_matrix_.data() + a * n;
    const double* row_b = pair_matrix_.data() + b * n;
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += (row_a[j] - row_b[j]) * charge(j);
    return ((row_a[a] - 2.0 * row_a[b] + row_b[b]) * (delta_q * delta_q) + 2.0 * delta_q * s) *
           kHalfCoulombFactor;
}

// The structure-factor change of moving delta_q from b to a is
// (cos_a - cos_b)·delta_q per vector (and likewise for sin).
double SwapEnergyCache::recip_swap_delta(std::uint64_t a, std::uint64_t b, double delta_q, bool commit) {
    // Per component, (S + dc)² − S² = 2S·dc + dc², times the vector's weight; with commit, each
    // sum takes its change only after its term has been formed from the old value.
    const std::size_t n_k = kpoint_weights_.size();
    const double* row_a = site_phases(a);
    const double* row_b = site_phases(b);
    double sum = 0.0;
    for (std::size_t k = 0; k < n_k; ++k) {
        const double dc = (row_a[k] - row_b[k]) * delta_q;
        const double ds = (row_a[n_k + k] - row_b[n_k + k]) * delta_q;
        sum += (2.0 * s_cos_[k] * dc + dc * dc + 2.0 * s_sin_[k] * ds + ds * ds) * kpoint_weights_[k];
        if (commit) {
            s_cos_[k] += dc;
            s_sin_[k] += ds;
        }
    }
    return sum;
}

double SwapEnergyCache::swap_charge_change(const Structure& structure, std::uint64_t site_a,
                                           std::uint64_t site_b) {
    require_site_count(structure);
    ++stats_.diff_evaluations;
    // Out-of-range or identical indices give 0.0, as do equal charges, and callers treat 0.0 as no
    // change. Otherwise the result is what site a gains: q_a = 2, q_b = −1 gives −3.
    if (site_a >= n_sites_ || site_b >= n_sites_ || site_a == site_b) return 0.0;
    return structure.sites[site_b].oxidation - structure.sites[site_a].oxidation;
}

double SwapEnergyCache::swap_real_delta(const Structure& structure, std::uint64_t site_a,
                                        std::uint64_t site_b) {
    const double delta_q = swap_charge_change(structure, site_a, site_b);
    if (delta_q == 0.0) return 0.0;
    // Only the pair matrix is needed here; the cache's charge state is neither read nor refreshed.
    return real_swap_delta(StructureCharges{structure}, site_a, site_b, delta_q);
}

double SwapEnergyCache::swap_recip_delta(const Structure& structure, std::uint64_t site_a,
                                         std::uint64_t site_b) {
    const double delta_q = swap_charge_change(structure, site_a, site_b);
    if (delta_q == 0.0) return 0.0;
    // The per-vector sums must belong to this structure's charges; when they do not, the rebuild
    // costs O(n·n_k).
    rebuild_recip_state(structure);
    return recip_swap_delta(site_a, site_b, delta_q, false);
}

// One comparison of the structure's charges with the cache per pool scan.
void SwapEnergyCache::check_scan_once(const Structure& structure, bool& scan_checked) {
    // The first call of a scan copies the charges; later calls with the same flag trust that copy,
    // so the structure must keep its charges for the rest of the scan.
    if (scan_checked) return;
    rebuild_recip_state(structure);
    scan_checked = true;
}

// Equal charges give equal terms: the two can differ only in the sign of a
// zero, and a zero term leaves the sum as it is.
double SwapEnergyCache::swap_real_delta(const Structure& structure, std::uint64_t site_a,
                                        std::uint64_t site_b, bool& scan_checked) {
    const double delta_q = swap_charge_change(structure, site_a, site_b);
    if (delta_q == 0.0) return 0.0;
    check_scan_once(structure, scan_checked);
    return real_swap_delta(CachedCharges{cached_charges_}, site_a, site_b, delta_q);
}

double SwapEnergyCache::swap_recip_delta(const Structure& structure, std::uint64_t site_a,
                                         std::uint64_t site_b, bool& scan_checked) {
    const double delta_q = swap_charge_change(structure, site_a, site_b);
    if (delta_q == 0.0) return 0.0;
    check_scan_once(structure, scan_checked);
    return recip_swap_delta(site_a, site_b, delta_q, false);
}

void SwapEnergyCache::apply_swap(const Structure& structure, std::uint64_t site_a, std::uint64_t site_b) {
    require_site_count(structure);
    // Ignored, matching the zero that swap_charge_change gives for such pairs.
    if (site_a >= n_sites_ || site_b >= n_sites_ || site_a == site_b) return;
    // Real and point are made current before the recip rebuild refreshes cached_charges_;
    // afterwards cached_charges_ equals the structure's charges, which must still be those before
    // the exchange.
    ensure_real_energy(structure);
    ensure_point_energy(structure);
    rebuild_recip_state(structure);
    const double delta_q = cached_charges_[site_b] - cached_charges_[site_a];
    // Equal charges: the exchange changes nothing, and cached_charges_ needs no swap.
    if (delta_q == 0.0) return;

    e_real_ += real_swap_delta(StructureCharges{structure}, site_a, site_b, delta_q);
    ++stats_.real_incremental_updates;
    // Counted although the point term stays as it is: an exchange keeps Σq².
    ++stats_.point_incremental_updates;

    e_recip_ += recip_swap_delta(site_a, site_b, delta_q, true);
    ++stats_.recip_incremental_updates;
    // The structure is const here: the cache now records the exchanged charges, and the caller's
    // structure must be exchanged to match, or the next charges_current test fails and every term
    // is rebuilt.
    std::swap(cached_charges_[site_a], cached_charges_[site_b]);
}

// For charge changes dq at the listed sites, the real-space change is kHalfCoulombFactor·[2Σ_a
// dq_a·(M·q)_{i_a} + Σ_ab dq_a·M_{i_a i_b}·dq_b], with q the cached charges from before the
// change.
double SwapEnergyCache::real_update_delta(const std::vector<std::uint64_t>& indices,
                                          const std::vector<double>& dq) const {
    const std::size_t n = n_sites_;
    const std::size_t m = indices.size();
    double sum = 0.0;
    for (std::size_t a = 0; a < m; ++a) {
        poll_pass();
        const double* row = pair_matrix_.data() + indices[a] * n;
        double row_dot = 0.0;
        for (std::size_t j = 0; j < n; ++j) row_dot += row[j] * cached_charges_[j];
        sum += 2.0 * dq[a] * row_dot;
    }
    // The quadratic term among the changed sites, O(m²).
    for (std::size_t a = 0; a < m; ++a) {
        poll_pass();
        const double* row = pair_matrix_.data() + indices[a] * n;
        for (std::size_t b = 0; b < m; ++b) sum += dq[a] * row[indices[b]] * dq[b];
    }
    return sum * kHalfCoulombFactor;
}

double SwapEnergyCache::recip_update_delta(const std::vector<std::uint64_t>& indices,
                                           const std::vector<double>& dq, bool commit,
                                           std::vector<double>& ds_cos, std::vector<double>& ds_sin) {
    const std::size_t n_k = kpoint_weights_.size();
    const std::size_t m = indices.size();
    // resize keeps whatever an earlier call left in these vectors, so the first row overwrites
    // instead of adding, and the empty case is zeroed below.
    ds_cos.resize(n_k);
    ds_sin.resize(n_k);
    // Row by row, each vector's change still adds the sites in the order
    // given, from 0.0.
    for (std::size_t a = 0; a < m; ++a) {
        poll_pass();
        const double* cos_row = site_phases(indices[a]);
        const double* sin_row = cos_row + n_k;
        const double d = dq[a];
        double* dc = ds_cos.data();
        double* ds = ds_sin.data();
        // 0.0 + d·cos equals an accumulation started at 0.0, turning a −0.0 product into +0.0.
        if (a == 0) {
            for (std::size_t k = 0; k < n_k; ++k) {
                dc[k] = 0.0 + d * cos_row[k];
                ds[k] = 0.0 + d * sin_row[k];
            }
        } else {
            for (std::size_t k = 0; k < n_k; ++k) {
                dc[k] += d * cos_row[k];
                ds[k] += d * sin_row[k];
            }
        }
    }
    if (m == 0) {
        std::fill(ds_cos.begin(), ds_cos.end(), 0.0);
        std::fill(ds_sin.begin(), ds_sin.end(), 0.0);
    }
    double sum = 0.0;
    for (std::size_t k = 0; k < n_k; ++k) {
        const double dc = ds_cos[k];
        const double ds = ds_sin[k];
        sum += (2.0 * s_cos_[k] * dc + dc * dc + 2.0 * s_sin_[k] * ds + ds * ds) * kpoint_weights_[k];
    }
    // The sums move only after every vector's term has used the old values.
    if (commit) {
        for (std::size_t k = 0; k < n_k; ++k) {
            s_cos_[k] += ds_cos[k];
            s_sin_[k] += ds_sin[k];
        }
    }
    return sum;
}

void SwapEnergyCache::fill_site_update_delta(const Structure& structure,
                                             const std::vector<std::uint64_t>& changed_indices,
                                             const std::vector<double>& new_oxidations, bool count,
                                             SiteUpdateDelta& out) {
    if (new_oxidations.size() != changed_indices.size()) {
        throw std::runtime_error(kSiteUpdateLengthsMessage);
    }
    require_site_count(structure);
    // Same order as total_energy; dq is then taken against the refreshed cached_charges_.
    ensure_real_energy(structure);
    ensure_point_energy(structure);
    rebuild_recip_state(structure);

    out.real_delta = 0.0;
    out.point_delta = 0.0;
    out.recip_delta = 0.0;
    out.changed_indices.clear();
    out.dq.clear();
    out.ds_cos.clear();
    out.ds_sin.clear();
    for (std::size_t i = 0; i < changed_indices.size(); ++i) {
        poll_pass();
        const std::uint64_t index = changed_indices[i];
        // Each index is checked for range and against every earlier index, O(m²) over the list.
        if (index >= n_sites_) throw std::runtime_error(kChangedIndexRangeMessage);
        for (std::size_t earlier = 0; earlier < i; ++earlier) {
            if (changed_indices[earlier] == index) {
                throw std::runtime_error(kChangedIndexUniqueMessage);
            }
        }
        const double c = cached_charges_[index];
        const double dq = new_oxidations[i] - c;
        // Only real changes are kept; an index given its current charge is dropped. Point change:
        // ((c + dq)² − c²)·coefficient, so c = 2, new −1 gives −3·coefficient.
        if (dq != 0.0) {
            out.changed_indices.push_back(index);
            out.dq.push_back(dq);
            out.point_delta += ((dq + c) * (dq + c) - c * c) * point_coefficient_;
        }
    }
    // With nothing kept, all three deltas stay 0.0 and the phase buffers stay empty.
    if (!out.changed_indices.empty()) {
        out.real_delta = real_update_delta(out.changed_indices, out.dq);
        out.recip_delta = recip_update_delta(out.changed_indices, out.dq, false, out.ds_cos, out.ds_sin);
    }
    // With count false, apply_site_update measures without adding to diff_evaluations.
    if (count) ++stats_.diff_evaluations;
}

SiteUpdateDelta SwapEnergyCache::compute_site_update_delta(const Structure& structure,
                                                           const std::vector<std::uint64_t>& changed_indices,
                                                           const std::vector<double>& new_oxidations,
                                                           bool count) {
    // A fresh object, so the result outlives later calls; site_update_total_delta reuses
    // scratch_delta_ instead.
    SiteUpdateDelta delta;
    fill_site_update_delta(structure, changed_indices, new_oxidations, count, delta);
    return delta;
}

double SwapEnergyCache::site_update_total_delta(const Structure& structure,
                                                const std::vector<std::uint64_t>& changed_indices,
                                                const std::vector<double>& new_oxidations) {
    // scratch_delta_ was reserved in the constructor, so scoring does not allocate; nothing is
    // committed.
    fill_site_update_delta(structure, changed_indices, new_oxidations, true, scratch_delta_);
    return (scratch_delta_.point_delta + scratch_delta_.real_delta) + scratch_delta_.recip_delta;
}

void SwapEnergyCache::apply_site_update(Structure& structure,
                                        const std::vector<std::uint64_t>& changed_indices,
                                        const std::vector<std::string>& new_kinds,
                                        const std::vector<double>& new_oxidations) {
    // Every check throws before the structure or the energies are written.
    check_new_kinds_length(changed_indices.size(), new_kinds.size());
    fill_site_update_delta(structure, changed_indices, new_oxidations, false, scratch_delta_);
    const SiteUpdateDelta& delta = scratch_delta_;
    const bool with_kinds = !new_kinds.empty();
    // No charge changed: only the kinds, when given, are written, to every listed index.
    if (delta.changed_indices.empty()) {
        if (with_kinds) {
            for (std::size_t i = 0; i < changed_indices.size(); ++i) {
                structure.sites[changed_indices[i]].kind = new_kinds[i];
            }
        }
        return;
    }
    e_real_ += delta.real_delta;
    ++stats_.real_incremental_updates;
    e_point_ += delta.point_delta;
    ++stats_.point_incremental_updates;
    // The stored per-vector changes, formed against the current sums, are added instead of
    // recomputed.
    for (std::size_t k = 0; k < s_cos_.size(); ++k) {
        s_cos_[k] += delta.ds_cos[k];
        s_sin_[k] += delta.ds_sin[k];
    }
    e_recip_ += delta.recip_delta;
    ++stats_.recip_incremental_updates;
    // Every listed site is written, unchanged ones too, which keeps the structure and
    // cached_charges_ equal.
    for (std::size_t i = 0; i < changed_indices.size(); ++i) {
        const std::uint64_t index = changed_indices[i];
        structure.sites[index].oxidation = new_oxidations[i];
        cached_charges_[index] = new_oxidations[i];
        if (with_kinds) structure.sites[index].kind = new_kinds[i];
    }
}

bool SwapEnergyCache::incremental_state_valid(const Structure& structure) const {
    // False until all three terms have been computed for a structure of this size and the charges
    // copied; the incremental paths then fall back to total_energy.
    return structure.sites.size() == n_sites_ && real_valid_ && point_valid_ && recip_valid_ &&
           cached_charges_.size() == n_sites_;
}

// A NaN on either side counts as a change.
void SwapEnergyCache::note_charge_change(const Structure& structure, std::uint64_t i) {
    const double q = structure.sites[i].oxidation;
    // Pushes onto scratch_delta_, which the caller has cleared.
    if (!(q == cached_charges_[i])) {
        scratch_delta_.changed_indices.push_back(i);
        scratch_delta_.dq.push_back(q - cached_charges_[i]);
    }
}

double SwapEnergyCache::total_energy_incremental(const Structure& structure) {
    // The full sums run instead, and they leave the state complete for later calls.
    if (!incremental_state_valid(structure)) return total_energy(structure);
    scratch_delta_.changed_indices.clear();
    scratch_delta_.dq.clear();
    // All n sites are compared, O(n); the difference cost is paid only for those that changed.
    for (std::size_t i = 0; i < n_sites_; ++i) note_charge_change(structure, i);
    return fold_noted_changes(structure);
}

double SwapEnergyCache::total_energy_incremental(const Structure& structure,
                                                 const std::vector<std::uint64_t>& sites) {
    // Ascending order gives the scan's order of the changes, and so its sums.
    for (std::size_t a = 0; a < sites.size(); ++a) {
        // Checked even when the call falls back to total_energy. Only the listed sites are
        // compared, so a change at any other site is not picked up.
        if (sites[a] >= n_sites_) throw std::runtime_error(kChangedIndexRangeMessage);
        if (a > 0 && sites[a] <= sites[a - 1]) throw std::runtime_error(kChangedSitesOrderMessage);
    }
    if (!incremental_state_valid(structure)) return total_energy(structure);
    scratch_delta_.changed_indices.clear();
    scratch_delta_.dq.clear();
    for (const std::uint64_t i : sites) note_charge_change(structure, i);
    return fold_noted_changes(structure);
}

double SwapEnergyCache::fold_noted_changes(const Structure& structure) {
    SiteUpdateDelta& changes = scratch_delta_;
    // No change: the current total, grouped as in total_energy.
    if (changes.changed_indices.empty()) return (e_point_ + e_real_) + e_recip_;

    // The real and point deltas read cached_charges_ as the old charges, so the new charges are
    // copied in last.
    e_real_ += real_update_delta(changes.changed_indices, changes.dq);
    double point_delta = 0.0;
    for (std::size_t a = 0; a < changes.changed_indices.size(); ++a) {
        const double c = cached_charges_[changes.changed_indices[a]];
        const double dq = changes.dq[a];
        point_delta += ((dq + c) * (dq + c) - c * c) * point_coefficient_;
    }
    e_point_ += point_delta;
    ++stats_.real_incremental_updates;
    ++stats_.point_incremental_updates;
    // Each vector's term is formed from its sums before they take the change.
    e_recip_ += recip_update_delta(changes.changed_indices, changes.dq, true, changes.ds_cos, changes.ds_sin);
    ++stats_.recip_incremental_updates;
    for (const std::uint64_t index : changes.changed_indices) {
        cached_charges_[index] = structure.sites[index].oxidation;
    }
    // One difference evaluation for each fold that found changes.
    ++stats_.diff_evaluations;
    return (e_point_ + e_real_) + e_recip_;
}

}  // namespace tav
