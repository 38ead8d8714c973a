// The add-sites Monte Carlo scored by the full Ewald energy. Kept apart from
// the trial loop so that the placement rules link without the Ewald sums.
#include "core/add_sites_monte_carlo.h"
#include "core/ewald.h"

namespace tav {

AddSitesMonteCarloResult run_add_sites_monte_carlo(const Structure& structure,
                                                   const AddSitesMonteCarloSpec& spec,
                                                   const AddSitesMonteCarloOptions& options) {
    const TrialEnergy ewald_total = [&options](const Structure& trial) {
        const ReadyModel model = ready_model_from_structure(trial, options.rg_find_factor);
        return compute_ewald_energy(model, options.rg_find_factor, options.chop_level).total;
    };
    return run_add_sites_trials(structure, spec, options, ewald_total);
}

}  // namespace tav
