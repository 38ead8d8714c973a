// The add-sites Monte Carlo scored by the full Ewald energy. Kept apart from
// the trial loop so that the placement rules link without the Ewald sums.
#include <stdexcept>

#include "add_sites_monte_carlo.h"
#include "ewald.h"
#include "interrupt_throttle.h"
#include "model_checks.h"

namespace tav {

namespace {

constexpr const char* kAddSitesCall = "run_add_sites_monte_carlo";

}  // namespace

AddSitesMonteCarloResult run_add_sites_monte_carlo(const Structure& structure,
                                                   const AddSitesMonteCarloSpec& spec,
                                                   const AddSitesMonteCarloOptions& options) {
    check_scorable_structure(structure);
    // A large structure spends most of a trial in its energy.
    InterruptThrottle throttle(options.cancel_check);
    const EwaldPoll poll = [&throttle] {
        if (throttle.stop_requested()) throw std::runtime_error(kAddSitesCancelledMessage);
    };
    const TrialEnergy ewald_total = [&options, &poll](const Structure& trial) {
        const ReadyModel model = ready_model_from_structure(trial, options.rg_find_factor);
        return compute_ewald_energy(model, options.rg_find_factor, options.chop_level, poll).total;
    };
    AddSitesMonteCarloResult result = run_add_sites_trials(structure, spec, options, ewald_total);
    if (result.success) check_finite_energy(kAddSitesCall, kBestEnergyQuantity, result.best_energy);
    return result;
}

}  // namespace tav
