/*
 * Keeps a running summary of energies: the count, the sum, the sum of squares and the two
 * extremes. Values are added one at a time, or a whole summary is folded into another.
 */
#include "search_records.h"

namespace tav {

void add_energy(EnergyTable& table, double energy) {
    if (table.count == 0) {
        table.min_e = energy;
        table.max_e = energy;
    } else {
        // Strict comparisons: a NaN replaces neither extreme.
        if (energy < table.min_e) table.min_e = energy;
        if (energy > table.max_e) table.max_e = energy;
    }
    table.sum_e += energy;
    table.sum_e2 += energy * energy;
    table.count += 1;
}

void merge_energy_table(EnergyTable& target, const EnergyTable& source) {
    if (source.count == 0) return;
    // An empty target takes the source whole, so its zero-valued extremes never compete with real
    // energies.
    if (target.count == 0) {
        target = source;
        return;
    }
    if (source.min_e < target.min_e) target.min_e = source.min_e;
    if (source.max_e > target.max_e) target.max_e = source.max_e;
    target.sum_e += source.sum_e;
    target.sum_e2 += source.sum_e2;
    target.count += source.count;
}

}  // namespace tav
