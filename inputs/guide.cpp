#include "guide.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "add_ions.h"
#include "energy_calibration.h"
#include "interrupt_throttle.h"
#include "model_checks.h"
#include "number_text.h"
#include "supercell_expansion.h"
#include "vector_math.h"

namespace tav {

namespace {

constexpr const char* kExplicitMismatch = "explicit supercell expansion does not match n_target_sites";
constexpr const char* kExplicitNotPositive = "guide: explicit supercell expansion values must be at least 1";
constexpr const char* kTooManyCells =
    "guide: the explicit supercell expansion holds more primitive cells than a 32-bit count";
constexpr const char* kExplicitPrefix = "Explicit ";
constexpr const char* kNoOperationsLine =
    "[INFO] Recipe allocation flagged need_wyc; add_ions/WYC step is not yet extracted into the new core.";
constexpr const char* kAddIonsPrefix = "[ADD_IONS {}] ";
constexpr const char* kSeedText = "seed=({},{},{})";
constexpr const char* kGuideDone = "guide() core stub reached";
constexpr const char* kSingularLattice =
    "guide: the structure's coordinates are Cartesian, but its lattice is singular (rows a, b and c span no volume), so they cannot be made fractional";
constexpr const char* kOutOfRange = "guide: {} is beyond the 32-bit range: {}";
constexpr const char* kCoincidentSites = "guide: sites {} ({}) and {} ({}) lie at one position: ({}, {}, {})";

// Sites closer than this (Å, through any lattice translation) are one
// position: the Ewald sums at their default chop level leave such a pair out.
constexpr double kCoincidentDistance = 1e-8;
// The number of cells along a, b and c of the grid that finds such pairs;
// at most 2^30 cells in all, so that a cell's index fits 32 bits.
using GridShape = std::array<std::size_t, 3>;
constexpr double kMaxGridCellsPerAxis = 1024.0;

// The triple product below this fraction of |a||b||c| counts as zero: rows
// that are parallel up to rounding give a tiny, meaningless volume.
constexpr double kSingularVolumeFraction = 1e-12;
constexpr std::int32_t kSeedDecimals = 6;

std::int32_t narrow(std::int64_t value, const std::string& quantity) {
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw std::runtime_error(fill_template(kOutOfRange, {quantity, std::to_string(value)}));
    }
    return static_cast<std::int32_t>(value);
}

struct Expansion {
    std::array<std::int32_t, 3> factors{1, 1, 1};
    std::int32_t primitive_cells = 1;
    std::vector<std::string> lines;
};

Expansion choose_expansion(const GuideInput& input, std::int32_t n_sites) {
    Expansion chosen;
    if (input.has_supercell_expansion) {
        chosen.factors = input.supercell_expansion;
        for (std::int32_t factor : chosen.factors) {
            if (factor < 1) throw std::runtime_error(kExplicitNotPositive);
        }
        // Factors up to 2^31 each: the products can leave even 64 bits, and
        // then the count certainly differs from the 32-bit target.
        std::int64_t cells = 1;
        bool cells_overflow = false;
        for (std::int32_t factor : chosen.factors) {
            cells_overflow = __builtin_mul_overflow(cells, std::int64_t{factor}, &cells) || cells_overflow;
        }
        std::int64_t count = 0;
        const std::int64_t target = input.composition.n_target_sites;
        const bool matches =
            n_sites == 0 ? target == 0
                         : !cells_overflow && !__builtin_mul_overflow(cells, std::int64_t{n_sites}, &count) &&
                               count == target;
        if (!matches) throw std::runtime_error(kExplicitMismatch);
        if (cells_overflow || cells > std::numeric_limits<std::int32_t>::max()) {
            throw std::runtime_error(kTooManyCells);
        }
        chosen.primitive_cells = static_cast<std::int32_t>(cells);
        chosen.lines.push_back(kExplicitPrefix + format_supercell_expansion_line(chosen.factors[0],
                                                                                 chosen.factors[1],
                                                                                 chosen.factors[2], count));
        return chosen;
    }
    SupercellExpansionResult computed =
        compute_supercell_expansion(input.structure.lattice, n_sites, input.composition.n_target_sites);
    chosen.factors = computed.expansion;
    // The chosen count fits 32 bits and holds at least one site per cell.
    chosen.primitive_cells = chosen.factors[0] * chosen.factors[1] * chosen.factors[2];
    chosen.lines = std::move(computed.log);
    return chosen;
}

std::string seed_line(const std::string& kind, const Vec3& seed) {
    return fill_template(kAddIonsPrefix, {kind}) +
           fill_template(kSeedText, {format_fixed(seed.x, kSeedDecimals), format_fixed(seed.y, kSeedDecimals),
                                     format_fixed(seed.z, kSeedDecimals)});
}

AddIonsOptions add_ions_options(const GuideOptions& options, std::size_t cellion_index) {
    AddIonsOptions out;
    out.shell_width = options.shell_width;
    out.wyc_identity_length = options.wyc_identity_length;
    out.abc_weights = options.abc_weights;
    out.n_random_seeds = options.n_random_seeds;
    out.random_seed = static_cast<std::uint32_t>(cellion_index);
    // The guide's own check, by reference, ending the guide with its own text.
    const CancelCheck& cancel = options.cancel_check;
    if (cancel) {
        out.cancel_check = [&cancel] {
            if (cancel()) throw std::runtime_error(kGuideCancelledMessage);
            return false;
        };
    }
    return out;
}

}  // namespace

std::vector<PrimitiveCellion> build_species_runs(const std::vector<Site>& sites,
                                                 const std::vector<KindOxidation>& charges) {
    std::vector<PrimitiveCellion> runs;
    for (const Site& site : sites) {
        if (!runs.empty() && runs.back().kind == site.kind) {
            runs.back().n = narrow(std::int64_t{runs.back().n} + 1, "the site count of " + site.kind);
            continue;
        }
        runs.push_back({site.kind, 1, find_oxidation(charges, site.kind)});
    }
    return runs;
}

std::vector<std::vector<Site>> split_sites_by_kind(const std::vector<Cellion>& cellions,
                                                   const std::vector<Site>& sites) {
    std::vector<std::vector<Site>> groups(cellions.size());
    std::size_t next = 0;
    for (std::size_t g = 0; g < cellions.size(); ++g) {
        const std::size_t wanted =
            cellions[g].n_primitive > 0 ? static_cast<std::size_t>(cellions[g].n_primitive) : 0;
        for (std::size_t k = 0; k < wanted && next < sites.size(); ++k) {
            groups[g].push_back(sites[next++]);
        }
    }
    return groups;
}

std::vector<Site> fractional_sites(const Structure& structure) {
    std::vector<Site> sites = structure.sites;
    if (structure.fractional_coordinates || sites.empty()) return sites;
    const Lattice& l = structure.lattice;
    const FractionalFrame frame = fractional_frame(l);
    const double scale = length(l.a) * length(l.b) * length(l.c);
    if (!std::isfinite(frame.volume) || !(std::fabs(frame.volume) > kSingularVolumeFraction * scale)) {
        throw std::runtime_error(kSingularLattice);
    }
    for (Site& site : sites) {
        const Vec3 f = fractional_position(frame, Vec3{site.x, site.y, site.z});
        site.x = f.x;
        site.y = f.y;
        site.z = f.z;
    }
    return sites;
}

namespace {

// Two sites at one position would each be counted as a site of the crystal,
// while the energy sees only one.
bool coincide(const Lattice& lattice, const Site& first, const Site& second) {
    Vec3 d{second.x - first.x, second.y - first.y, second.z - first.z};
    d = Vec3{d.x - std::round(d.x), d.y - std::round(d.y), d.z - std::round(d.z)};
    return length(cartesian_position(lattice, d)) <= kCoincidentDistance;
}

bool finite_position(const Site& site) {
    return std::isfinite(site.x) && std::isfinite(site.y) && std::isfinite(site.z);
}

// A pair that coincides lies, on each axis, within the tolerance over that
// axis' plane spacing of a whole cell away; a cell of the grid is at least
// twice that wide, plus the rounding of the wrap and of the difference that
// the test takes, so such a pair always sits in one cell or two neighbours.
// Cells need be no finer than some eight per site in all, so the grid stays
// as small as the list. Without a volume an axis gets one cell: slower,
// never blind.
GridShape grid_shape(const Lattice& lattice, const std::vector<Site>& sites) {
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
    std::array<double, 3> largest{0.0, 0.0, 0.0};
    for (const Site& site : sites) {
        if (!finite_position(site)) continue;
        largest[0] = std::fmax(largest[0], std::fabs(site.x));
        largest[1] = std::fmax(largest[1], std::fabs(site.y));
        largest[2] = std::fmax(largest[2], std::fabs(site.z));
    }
    const FractionalFrame frame = fractional_frame(lattice);
    const Vec3 reciprocal[3] = {frame.bc, frame.ca, frame.ab};
    const double extent = length(lattice.a) + length(lattice.b) + length(lattice.c);
    const double per_site = std::floor(std::cbrt(8.0 * static_cast<double>(sites.size())));
    const double most = std::fmin(kMaxGridCellsPerAxis, std::fmax(1.0, per_site));
    GridShape shape{1, 1, 1};
    for (std::size_t k = 0; k < 3; ++k) {
        const double reach = (2.0 * kCoincidentDistance + 8.0 * kEpsilon * extent) * length(reciprocal[k]) /
                             std::fabs(frame.volume);
        const double per_axis = 1.0 / (reach + 16.0 * kEpsilon * (largest[k] + 1.0));
        if (per_axis >= most) {
            shape[k] = static_cast<std::size_t>(most);
        } else if (per_axis >= 1.0) {
            shape[k] = static_cast<std::size_t>(per_axis);
        }
    }
    return shape;
}

// The wrapped coordinate's cell; a tiny negative coordinate wraps to 1,
// which is cell 0.
std::size_t grid_cell(double coordinate, std::size_t cells) {
    const double wrapped = coordinate - std::floor(coordinate);
    const auto cell = static_cast<std::size_t>(wrapped * static_cast<double>(cells));
    return cell >= cells ? cell - cells : cell;
}

std::array<std::size_t, 3> grid_cells(const Site& site, const GridShape& shape) {
    return {grid_cell(site.x, shape[0]), grid_cell(site.y, shape[1]), grid_cell(site.z, shape[2])};
}

std::size_t grid_index(std::size_t a, std::size_t b, std::size_t c, const GridShape& shape) {
    return (a * shape[1] + b) * shape[2] + c;
}

// The first coinciding pair in the order of a scan over all pairs i < j: the
// smallest i that has a partner, with its smallest partner j. Only sites in
// neighbouring cells of the grid, across the periodic boundary, are
// compared, so the check takes near-linear time.
void check_distinct_positions(const Lattice& lattice, const std::vector<Site>& sites,
                              const CancelCheck& cancel_check) {
    const GridShape shape = grid_shape(lattice, sites);
    const std::size_t n_cells = shape[0] * shape[1] * shape[2];
    // The sites of cell k are members[first[k]] up to members[first[k + 1]],
    // in list order; the guide's site count is a 32-bit count. A coordinate
    // that is not finite makes every distance NaN: such a site has no cell
    // and no partner.
    std::vector<std::uint32_t> cell_of(sites.size(), static_cast<std::uint32_t>(n_cells));
    std::vector<std::uint32_t> first(n_cells + 1, 0);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (!finite_position(sites[i])) continue;
        const std::array<std::size_t, 3> cell = grid_cells(sites[i], shape);
        cell_of[i] = static_cast<std::uint32_t>(grid_index(cell[0], cell[1], cell[2], shape));
        ++first[cell_of[i]];
    }
    // The counts summed give each cell's end; filled from the last site
    // back, each ends at its start with its sites in list order.
    for (std::size_t k = 1; k <= n_cells; ++k) first[k] += first[k - 1];
    std::vector<std::uint32_t> members(first[n_cells]);
    for (std::size_t i = sites.size(); i-- > 0;) {
        if (cell_of[i] != n_cells) members[--first[cell_of[i]]] = static_cast<std::uint32_t>(i);
    }

    InterruptThrottle throttle(cancel_check);
    for (std::size_t i = 0; i < sites.size(); ++i) {
        if (throttle.stop_requested()) throw std::runtime_error(kGuideCancelledMessage);
        if (cell_of[i] == n_cells) continue;
        const std::array<std::size_t, 3> own = grid_cells(sites[i], shape);
        // One, two or three distinct neighbouring cells per axis.
        std::array<std::array<std::size_t, 3>, 3> around{};
        std::array<std::size_t, 3> n_around{};
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t n = shape[k];
            n_around[k] = n < 3 ? n : 3;
            around[k] = {own[k], (own[k] + 1) % n, (own[k] + n - 1) % n};
        }
        std::size_t partner = sites.size();
        for (std::size_t a = 0; a < n_around[0]; ++a) {
            for (std::size_t b = 0; b < n_around[1]; ++b) {
                for (std::size_t c = 0; c < n_around[2]; ++c) {
                    const std::size_t k = grid_index(around[0][a], around[1][b], around[2][c], shape);
                    for (std::size_t m = first[k]; m < first[k + 1]; ++m) {
                        const std::size_t j = members[m];
                        if (j >= partner) break;
                        if (j > i && coincide(lattice, sites[i], sites[j])) partner = j;
                    }
                }
            }
        }
        if (partner == sites.size()) continue;
        const std::size_t j = partner;
        throw std::runtime_error(fill_template(
            kCoincidentSites, {std::to_string(i), sites[i].kind, std::to_string(j), sites[j].kind,
                               format_general(sites[i].x), format_general(sites[i].y),
                               format_general(sites[i].z)}));
    }
}

}  // namespace

std::int32_t primitive_sites_to_add(std::int32_t delta_need, std::int32_t primitive_cells) {
    if (delta_need < 1) return 0;
    if (primitive_cells <= 1) return delta_need;
    const std::int64_t cells = primitive_cells;
    return static_cast<std::int32_t>((std::int64_t{delta_need} + cells - 1) / cells);
}

GuideResult guide(const GuideInput& input) {
    GuideResult result;
    ReadyModel& ready = result.ready;
    ready.lattice = input.structure.lattice;
    ready.output_prefix = input.structure.title;
    ready.chop_level = input.options.chop_level;

    const std::vector<Site> sites = fractional_sites(input.structure);
    const std::int32_t n_sites =
        narrow(static_cast<std::int64_t>(sites.size()), "the number of sites of the structure");

    // The lattice before the sites: in a cell without a volume, sites apart
    // only along the missing direction lie at one position, and the error
    // would name two sites instead of the lattice.
    const Expansion expansion = choose_expansion(input, n_sites);
    Structure lattice_only;
    lattice_only.lattice = input.structure.lattice;
    check_scorable_structure(lattice_only);
    check_distinct_positions(input.structure.lattice, sites, input.options.cancel_check);
    const std::int32_t cells = expansion.primitive_cells;
    ready.supercell_expansion = expansion.factors;
    ready.rg_find_factor = 1;

    const RecipeAllocationResult allocation =
        compute_recipe_allocation(build_species_runs(sites, input.charges), input.composition.entries, cells,
                                  input.options.strict_no_added_sites, input.recipes, input.charges);
    std::vector<Cellion> cellions = allocation.cellions;
    std::vector<std::vector<Site>> groups = split_sites_by_kind(cellions, sites);
    std::vector<std::int32_t> added(cellions.size(), 0);

    std::vector<std::string> add_lines;
    const std::vector<WycOperation>& operations = input.symmetry.wyc_operations;
    const bool adds_sites = allocation.need_wyc && !operations.empty();
    if (allocation.need_wyc && operations.empty()) add_lines.emplace_back(kNoOperationsLine);
    if (adds_sites) {
        for (std::size_t i = 0; i < cellions.size(); ++i) {
            Cellion& cellion = cellions[i];
            if (cellion.delta_need <= 0) continue;
            std::vector<Vec3> existing;
            for (const auto& group : groups) {
                for (const Site& site : group) existing.push_back({site.x, site.y, site.z});
            }
            const AddIonsResult placed = compute_add_ions(input.structure.lattice, existing, operations,
                                                          primitive_sites_to_add(cellion.delta_need, cells),
                                                          add_ions_options(input.options, i));
            const std::string prefix = fill_template(kAddIonsPrefix, {cellion.kind});
            for (const std::string& line : placed.log) add_lines.push_back(prefix + line);
            for (const Vec3& seed : placed.chosen_random_seeds) {
                add_lines.push_back(seed_line(cellion.kind, seed));
            }
            for (const AddedSite& site : placed.added_sites) {
                groups[i].push_back({cellion.kind, site.fractional.x, site.fractional.y, site.fractional.z,
                                     cellion.oxidation});
            }
            added[i] = narrow(static_cast<std::int64_t>(placed.added_sites.size()),
                              "the number of sites added for " + cellion.kind);
            cellion.n_primitive =
                narrow(std::int64_t{cellion.n_primitive} + added[i], "the site count of " + cellion.kind);
        }
    }

    for (std::size_t i = 0; i < cellions.size(); ++i) {
        for (const Site& site : groups[i]) {
            ready.atoms.push_back({cellions[i].kind, cellions[i].oxidation, site.x, site.y, site.z});
        }
        ready.poscar_species_counts.push_back(
            {cellions[i].kind,
             narrow(static_cast<std::int64_t>(groups[i].size()), "the site count of " + cellions[i].kind)});
    }

    // Final recipes come one per cellion that is not a mere target of
    // another recipe, in cellion order.
    std::size_t owner = 0;
    for (const FinalRecipe& final_recipe : allocation.final_recipes) {
        while (owner < cellions.size() && cellions[owner].skipped_in_other_recipe) ++owner;
        ReadyRecipe recipe;
        recipe.from_kind = final_recipe.from_kind;
        recipe.oxidation = final_recipe.oxidation;
        for (const Cellion& cellion : cellions) {
            if (cellion.kind != final_recipe.from_kind) continue;
            recipe.random_pickup =
                narrow(std::int64_t{cells} * cellion.n_primitive, "the supercell count of " + cellion.kind);
            break;
        }
        recipe.random_pickup_trial = final_recipe.random_pickup_trial;
        recipe.modifications = final_recipe.modifications;
        // Sites added to the primitive cell fill the shortage; what the
        // rounding up to whole cells adds beyond it is left for deletion.
        const std::int64_t grown = owner < added.size() ? std::int64_t{cells} * added[owner] : 0;
        const std::int32_t vac =
            narrow(final_recipe.vac + grown, "the vacancy count of " + final_recipe.from_kind);
        if (vac != 0) recipe.modifications.push_back({kVacancyKind, 0.0, vac});
        ready.recipes.push_back(std::move(recipe));

        ResolvedAssignment assignment;
        assignment.from_kind = final_recipe.from_kind;
        for (const RecipeModification& modification : final_recipe.modifications) {
            assignment.assigned_counts.push_back({modification.to, modification.count});
        }
        result.resolved_assignments.push_back(std::move(assignment));
        ++owner;
    }

    const GuideEnergyReport energy = evaluate_guide_energy(ready, input.options);
    ready.rg_find_factor = energy.energy.rg_find_factor;
    result.rg_find_factor = energy.energy.rg_find_factor;

    result.n_atom_config = n_sites;
    if (adds_sites) {
        result.n_atom_config =
            narrow(static_cast<std::int64_t>(ready.atoms.size()), "the number of ready atoms");
    }
    result.supercell_expansion = expansion.factors;

    std::vector<std::string>& messages = result.messages;
    messages = std::move(add_lines);
    messages.insert(messages.end(), expansion.lines.begin(), expansion.lines.end());
    messages.insert(messages.end(), allocation.log.begin(), allocation.log.end());
    messages.insert(messages.end(), energy.lines.begin(), energy.lines.end());
    messages.emplace_back(kGuideDone);
    return result;
}

}  // namespace tav
