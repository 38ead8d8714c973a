// Bodies of the two energy probes: a cache's predicted energy changes next to
// recomputed ones.
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "bindings.h"
#include "convert_energy.h"
#include "convert_structures.h"
#include "hooks.h"
#include "interrupt_throttle.h"
#include "model_checks.h"
#include "number_text.h"
#include "records.h"
#include "swap_cache.h"

namespace tav::python {

namespace {

// The two call names go to check_finite_energy, so a non-finite total is reported under the probe
// that produced it.
constexpr const char* kSwapProbeCall = "probe_swap_real_delta";
constexpr const char* kSiteUpdateProbeCall = "probe_site_update_delta";
// fill_template fills the three slots in order: the argument name, the index, and the atom count.
constexpr const char* kProbeSiteOutOfRange = "{} is out of range: {} (the model has {} atoms)";

// The exchange in the copy needs two real sites; the cache itself would
// answer 0 for any other index.
void require_probe_site(const char* name, std::uint64_t index, std::size_t n_atoms) {
    // With 8 atoms, index 7 passes and index 8 throws "site_b is out of range: 8 (the model has 8
    // atoms)".
    if (index >= n_atoms) {
        throw std::runtime_error(
            fill_template(kProbeSiteOutOfRange, {name, std::to_string(index), std::to_string(n_atoms)}));
    }
}

// Each total is checked under its own name, before_total first.
void check_probe_totals(const char* call, double before_total, double after_total) {
    check_finite_energy(call, "before_total", before_total);
    check_finite_energy(call, "after_total", after_total);
}

// The atoms as listed, without the supercell expansion, from a model that
// can be scored.
Structure probe_structure(const py::dict& ready) {
    // The scorable-cell and recipe-count checks run before any cache is built.
    const ReadyModel model = ready_model_from_dict(ready);
    check_scorable_cell(model);
    check_recipe_counts(model);
    return structure_from_ready_model(model);
}

// The probes hold the interpreter lock; their cache builds and the cache's
// full passes over the sites look at pending signals at the pace of the
// other long calls, and each step is followed by a look, so that Ctrl-C
// ends them within that pace wherever it lands.
struct ProbeSignalPoll {
    ProbeSignalPoll() = default;
    // Copying is deleted because poll captures this: a copy's poll would still call the original's
    // throttle.
    ProbeSignalPoll(const ProbeSignalPoll&) = delete;
    ProbeSignalPoll& operator=(const ProbeSignalPoll&) = delete;

    // Members initialise in declaration order, so check exists before throttle is built from it,
    // and throttle before poll.
    const CancelCheck check = make_python_cancel_check();
    InterruptThrottle throttle{check};
    // Each poll calls the throttle's stop_requested; the value it returns is not used here.
    const EwaldPoll poll = [this] { throttle.stop_requested(); };
};

}  // namespace

// Puts the cache's predicted real-space change for swapping the kind and oxidation of two sites
// next to energies recomputed on the swapped copy; point and reciprocal parts and the totals are
// returned alongside.
py::dict bind_probe_swap_real_delta(py::dict ready, std::uint64_t site_a, std::uint64_t site_b,
                                    std::int32_t rg_find_factor, double chop_level) {
    const Structure before = probe_structure(ready);
    // Both indices are checked against the listed atom count before the cache is built.
    require_probe_site("site_a", site_a, before.sites.size());
    require_probe_site("site_b", site_b, before.sites.size());

    ProbeSignalPoll signals;
    SwapEnergyCache cache(before, rg_find_factor, chop_level, signals.poll);
    cache.poll_full_passes(&signals.poll);
    const double real_before = cache.real_energy(before);
    // check_python_signals sits between the energy computations, so a signal is seen after each
    // one.
    check_python_signals();
    const double point_before = cache.point_energy(before);
    const double recip_before = cache.recip_energy(before);
    check_python_signals();
    // Both deltas are taken against before, ahead of building the swapped copy.
    const double d_real = cache.swap_real_delta(before, site_a, site_b);
    const double d_point = cache.swap_point_delta(before, site_a, site_b);

    Structure after = before;
    // Equal indices leave after identical to before.
    if (site_a != site_b) {
        std::swap(after.sites[site_a].kind, after.sites[site_b].kind);
        std::swap(after.sites[site_a].oxidation, after.sites[site_b].oxidation);
    }
    const double real_after = cache.real_energy(after);
    check_python_signals();
    const double point_after = cache.point_energy(after);
    // The reciprocal delta is also taken against before, although it runs after the swapped copy's
    // energies.
    const double d_recip = cache.swap_recip_delta(before, site_a, site_b);
    check_python_signals();
    const double recip_after = cache.recip_energy(after);
    check_python_signals();

    // Both totals add point, real and recip in the same bracketed order, so the two sums round
    // alike.
    const double before_total = (point_before + real_before) + recip_before;
    const double after_total = (point_after + real_after) + recip_after;
    check_probe_totals(kSwapProbeCall, before_total, after_total);

    py::dict result;
    result["before"] = real_before;
    result["delta"] = d_real;
    result["after"] = real_after;
    // predicted_after uses only the real part: real_before −10.0 and d_real 0.5 give −9.5, to
    // compare with after.
    result["predicted_after"] = d_real + real_before;
    result["before_point"] = point_before;
    result["after_point"] = point_after;
    result["point_delta"] = d_point;
    result["recip_delta"] = d_recip;
    result["before_recip"] = recip_before;
    result["after_recip"] = recip_after;
    result["before_total"] = before_total;
    result["after_total"] = after_total;
    // This probe uses cache_stats_to_probe_dict, while the site-update probe uses
    // cache_stats_to_dict.
    result["cache_stats"] = cache_stats_to_probe_dict(cache.stats());
    return result;
}

// Compares three totals for one site update: the cache's predicted delta, a fresh cache built on
// the updated copy, and the first cache after apply_site_update commits the change to another
// copy.
py::dict bind_probe_site_update_delta(py::dict ready, std::vector<std::uint64_t> changed_indices,
                                      std::vector<double> new_oxidations, std::vector<std::string> new_kinds,
                                      std::int32_t rg_find_factor, double chop_level) {
    const Structure before = probe_structure(ready);
    ProbeSignalPoll signals;
    SwapEnergyCache cache(before, rg_find_factor, chop_level, signals.poll);
    cache.poll_full_passes(&signals.poll);
    const double before_total = cache.total_energy(before);
    check_python_signals();
    // Checks the lengths, then every index for range and uniqueness.
    const double delta = cache.site_update_total_delta(before, changed_indices, new_oxidations);
    check_python_signals();
    // new_kinds is checked against changed_indices only after the delta is computed.
    check_new_kinds_length(changed_indices.size(), new_kinds.size());

    Structure updated = before;
    for (std::size_t i = 0; i < changed_indices.size(); ++i) {
        Site& site = updated.sites[changed_indices[i]];
        site.oxidation = new_oxidations[i];
        // An empty new_kinds keeps each site's kind and changes only its oxidation.
        if (!new_kinds.empty()) site.kind = new_kinds[i];
    }
    // A fresh cache on the updated copy gives an after total that does not depend on the first
    // cache's state.
    SwapEnergyCache fresh(updated, rg_find_factor, chop_level, signals.poll);
    fresh.poll_full_passes(&signals.poll);
    const double after_total = fresh.total_energy(updated);
    check_python_signals();

    // The commit goes into its own copy of before, so committed_total reflects the first cache's
    // update path.
    Structure committed = before;
    cache.apply_site_update(committed, changed_indices, new_kinds, new_oxidations);
    check_python_signals();
    const double committed_total = cache.total_energy(committed);

    // before_total −100.0 and delta 2.5 predict −97.5; abs_error is that value's distance from the
    // fresh after_total.
    const double predicted_after_total = delta + before_total;
    check_probe_totals(kSiteUpdateProbeCall, before_total, after_total);
    py::dict result;
    result["before_total"] = before_total;
    result["delta"] = delta;
    result["predicted_after_total"] = predicted_after_total;
    result["after_total"] = after_total;
    result["committed_total"] = committed_total;
    result["abs_error"] = std::fabs(predicted_after_total - after_total);
    // commit_abs_error compares the committed state against the same fresh rebuild.
    result["commit_abs_error"] = std::fabs(committed_total - after_total);
    result["cache_stats"] = cache_stats_to_dict(cache.stats());
    return result;
}

}  // namespace tav::python
