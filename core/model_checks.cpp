/*
 * Implements the scoring checks. Each public check walks the fields of a model or structure in a
 * fixed order and throws std::runtime_error at the first bad one, with a message filled by
 * fill_template from one of the templates below. The finite checks print the offending value with
 * number() and build the field's indexed name only once a value has failed.
 * check_enumerable_recipes runs check_recipe_counts first, so every pickup it then compares is
 * known to be non-negative.
 */
#include "model_checks.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "candidates.h"
#include "number_text.h"
#include "vector_math.h"

namespace tav {

namespace {

constexpr const char* kExpansionBelowOne =
    "supercell_expansion must be at least 1 on every axis: [{}, {}, {}]";
constexpr const char* kFieldNotFinite = "{} is not finite: {}";
constexpr const char* kLatticeNoVolume = "lattice has no volume: its rows a, b and c lie in one plane";
constexpr const char* kNegativePickup = "recipe {} (from {}): random_pickup is negative: {}";
constexpr const char* kAssignsMoreThanPicked =
    "recipe {} (from {}): its modifications assign {} sites, more than its random_pickup of {}";
constexpr const char* kPicksMoreThanPool =
    "recipe {} (from {}): random_pickup {} is more than the {} sites of its pool in the supercell";
constexpr const char* kEnergyNotFinite = "{}: {} is not finite: {}";

// The shortest text that reads back as the value, so that a message shows it
// as given.
std::string number(double value) {
    // 32 characters hold any shortest round-trip text of a double, whose longest forms run to
    // about two dozen characters, so the conversion has room and its ptr marks the end of the
    // text; NaN and infinities come out as "nan" and "inf".
    char text[32];
    return std::string(text, std::to_chars(std::begin(text), std::end(text), value).ptr);
}

// Builds a field path such as "atoms[3].x" from a list name, an index and a field.
std::string indexed(std::string_view list, std::size_t index, std::string_view field) {
    return std::string(list) + "[" + std::to_string(index) + "]." + std::string(field);
}

void require_finite(double value, std::string_view field) {
    if (!std::isfinite(value)) {
        throw std::runtime_error(fill_template(kFieldNotFinite, {field, number(value)}));
    }
}

// The field's name is only spelled out when the value fails.
void require_finite(double value, std::string_view list, std::size_t index, std::string_view field) {
    // The cheap test runs for every value; the string work of indexed() and the throw happen only
    // for the value that fails.
    if (!std::isfinite(value)) require_finite(value, indexed(list, index, field));
}

// Atoms and sites alike: coordinates and a charge.
template <typename Point>
void require_finite_points(std::string_view list, const std::vector<Point>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& point = points[i];
        require_finite(point.x, list, i, "x");
        require_finite(point.y, list, i, "y");
        require_finite(point.z, list, i, "z");
        require_finite(point.oxidation, list, i, "oxidation");
    }
}

void check_lattice(const Lattice& lattice) {
    // References to the three rows paired with their names, so one loop can report whichever row
    // fails by name.
    const struct {
        const char* name;
        const Vec3& row;
    } rows[] = {{"lattice.a", lattice.a}, {"lattice.b", lattice.b}, {"lattice.c", lattice.c}};
    for (const auto& r : rows) {
        // The rows are checked before the volume, so a NaN or infinite row is reported as that row
        // rather than as a non-finite volume.
        if (!std::isfinite(r.row.x) || !std::isfinite(r.row.y) || !std::isfinite(r.row.z)) {
            throw std::runtime_error(fill_template(
                kFieldNotFinite,
                {r.name, "[" + number(r.row.x) + ", " + number(r.row.y) + ", " + number(r.row.z) + "]"}));
        }
    }
    const double volume = signed_volume(lattice);
    // Finite rows can still give an infinite volume when their components are large enough to
    // overflow the product.
    require_finite(volume, "the volume of the lattice");
    // Only an exact zero is refused; a nearly flat lattice with a tiny non-zero volume passes.
    if (volume == 0.0) throw std::runtime_error(kLatticeNoVolume);
}

// Pool sites of a kind in the supercell, saturating: a pool too large for
// 64 bits holds any 32-bit pickup.
std::uint64_t pool_size(const ReadyModel& model, const std::string& kind) {
    // Counts the primitive atoms of the kind, then scales by each expansion factor: 4 such atoms
    // under an expansion of [2, 2, 1] give a pool of 16.
    std::uint64_t sites = 0;
    for (const ReadyAtom& atom : model.atoms) {
        if (atom.kind == kind) ++sites;
    }
    for (const std::int32_t factor : model.supercell_expansion) {
        if (__builtin_mul_overflow(sites, static_cast<std::uint64_t>(factor), &sites)) {
            // Saturating at the largest 64-bit value makes every 32-bit pickup pass the pool
            // comparison below, rather than letting a wrapped small count refuse it.
            return std::numeric_limits<std::uint64_t>::max();
        }
    }
    return sites;
}

}  // namespace

void check_scorable_cell(const ReadyModel& model) {
    const auto& n = model.supercell_expansion;
    // The expansion is checked first, before the lattice and any coordinate.
    if (n[0] < 1 || n[1] < 1 || n[2] < 1) {
        throw std::runtime_error(fill_template(
            kExpansionBelowOne, {std::to_string(n[0]), std::to_string(n[1]), std::to_string(n[2])}));
    }
    check_lattice(model.lattice);
    require_finite_points("atoms", model.atoms);
    for (std::size_t r = 0; r < model.recipes.size(); ++r) {
        const ReadyRecipe& recipe = model.recipes[r];
        require_finite(recipe.oxidation, "recipes", r, "oxidation");
        for (std::size_t m = 0; m < recipe.modifications.size(); ++m) {
            const double oxidation = recipe.modifications[m].oxidation;
            // The finite test runs before the name is built, so "recipes[r].modifications" is
            // assembled only on failure, giving a name such as
            // "recipes[2].modifications[0].oxidation".
            if (!std::isfinite(oxidation)) {
                require_finite(oxidation, indexed("recipes", r, "modifications"), m, "oxidation");
            }
        }
    }
}

void check_scorable_structure(const Structure& structure) {
    // The lattice is checked before the sites, so a flat or non-finite lattice is reported even
    // when the sites are bad too.
    check_lattice(structure.lattice);
    check_finite_sites("sites", structure.sites);
}

void check_finite_sites(std::string_view list, const std::vector<Site>& sites) {
    require_finite_points(list, sites);
}

void check_finite_charge(std::string_view field, std::size_t index, double oxidation) {
    require_finite(oxidation, field, index, "oxidation");
}

void check_recipe_counts(const ReadyModel& model) {
    for (std::size_t r = 0; r < model.recipes.size(); ++r) {
        const ReadyRecipe& recipe = model.recipes[r];
        // Only a negative pickup is refused here; a pickup of 0 passes.
        if (recipe.random_pickup < 0) {
            throw std::runtime_error(
                fill_template(kNegativePickup,
                              {std::to_string(r), recipe.from_kind, std::to_string(recipe.random_pickup)}));
        }
    }
}

void check_enumerable_recipes(const ReadyModel& model) {
    check_recipe_counts(model);
    for (std::size_t r = 0; r < model.recipes.size(); ++r) {
        const ReadyRecipe& recipe = model.recipes[r];
        const std::int32_t pickup = recipe.random_pickup;
        // The label list's own sum: vacancy targets and zero counts leave
        // their sites with the source kind.
        const std::int64_t assigned = assigned_pickup_count(recipe);
        // A pickup of 0 skips this test, so the swap-only start passes whatever its modifications
        // assign; with a pickup of 3 and modifications assigning 5 sites, the call throws.
        if (pickup > 0 && assigned > pickup) {
            throw std::runtime_error(fill_template(kAssignsMoreThanPicked,
                                                   {std::to_string(r), recipe.from_kind,
                                                    std::to_string(assigned), std::to_string(pickup)}));
        }
        const std::uint64_t pool = pool_size(model, recipe.from_kind);
        // The pickup is non-negative after check_recipe_counts, so the cast keeps its value; a
        // pickup of 10 against a pool of 8 throws.
        if (static_cast<std::uint64_t>(pickup) > pool) {
            throw std::runtime_error(fill_template(
                kPicksMoreThanPool,
                {std::to_string(r), recipe.from_kind, std::to_string(pickup), std::to_string(pool)}));
        }
    }
}

void check_finite_energy(std::string_view call, std::string_view quantity, double energy) {
    if (!std::isfinite(energy)) {
        // The message names both the call and the quantity, so several calls can share the
        // quantity names from the header.
        throw std::runtime_error(fill_template(kEnergyNotFinite, {call, quantity, number(energy)}));
    }
}

}  // namespace tav
