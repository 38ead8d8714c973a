// Structure and ready-model records shared by every layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tav {

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct Lattice {
    Vec3 a;
    Vec3 b;
    Vec3 c;
};

struct Site {
    std::string kind;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    double oxidation = 0.0;
};

struct Structure {
    std::string title;
    Lattice lattice;
    std::vector<Site> sites;
    bool fractional_coordinates = true;
};

struct KindCount {
    std::string kind;
    std::int32_t count = 0;
};

struct KindOxidation {
    std::string kind;
    double oxidation = 0.0;
};

struct ReadyAtom {
    std::string kind;
    double oxidation = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline constexpr const char* kVacancyKind = "vac";

struct RecipeModification {
    std::string to;
    double oxidation = 0.0;
    std::int32_t count = 0;
};

inline bool is_vacancy_target(const RecipeModification& modification) {
    return modification.to == kVacancyKind;
}

struct ReadyRecipe {
    std::string from_kind;
    double oxidation = 0.0;
    std::int32_t random_pickup = 0;
    std::int32_t random_pickup_trial = 0;
    std::vector<RecipeModification> modifications;
};

struct ReadyModel {
    Lattice lattice;
    std::vector<ReadyAtom> atoms;
    std::vector<KindCount> poscar_species_counts;
    std::array<std::int32_t, 3> supercell_expansion{1, 1, 1};
    std::int32_t rg_find_factor = 1;
    double chop_level = 8.0;
    std::string output_prefix;
    std::vector<ReadyRecipe> recipes;
};

// Number of supercell sites, formed in 64 bits; a factor of zero or below
// expands to nothing. A count beyond 64 bits throws std::runtime_error
// naming the atoms and factors.
std::uint64_t supercell_site_count(const ReadyModel& model);

// Sites of the supercell: cells (i, j, k) with k fastest, and within a cell
// the primitive atoms in list order. Every reported site index counts in
// this order.
std::vector<Site> expand_atoms_to_supercell(const ReadyModel& model);

Lattice supercell_lattice(const ReadyModel& model);

Structure structure_from_ready_model(const ReadyModel& model);

ReadyModel ready_model_from_structure(const Structure& structure, std::int32_t rg_find_factor);

}  // namespace tav
