// Small records shared by the window evaluation, the solve driver, the swap
// loops and the merging of per-rank results.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "records.h"

namespace tav {

struct RuntimeConfig {
    bool use_mpi = false;
    std::int32_t world_size = 1;
    std::int32_t rank = 0;
};

// The two rules of the pairwise swap loop: take the best exchange of a pool,
// or the first that improves.
inline constexpr std::int32_t kSwapModeBestImprovement = 1;
inline constexpr std::int32_t kSwapModeFirstImprovement = 2;

// Empty means never stop; callers test for emptiness before calling.
using CancelCheck = std::function<bool()>;

struct EnergyTable {
    std::uint64_t count = 0;
    double sum_e = 0.0;
    double sum_e2 = 0.0;
    double min_e = 0.0;
    double max_e = 0.0;
};

struct Snapshot {
    Structure structure;
    double energy = 0.0;
    std::string label;  // empty: not set
};

void add_energy(EnergyTable& table, double energy);
void merge_energy_table(EnergyTable& target, const EnergyTable& source);

}  // namespace tav
