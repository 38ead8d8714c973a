/*
 * Places the sites of each added kind onto points of a fractional mesh of the input cell, over
 * many random trials, and keeps the lowest-energy result. Each placement must find, for every
 * neighbour rule, a site of the rule's kind within its distance window. It must also keep its
 * distance from earlier added sites. It then shifts the oxidation of those nearest sites, and of
 * their secondary partners, by the rule's amounts. Set-up built once per call (kind ids, compiled
 * rules, mesh, secondary maps, input-neighbour caches) is reused by every trial, while the working
 * site table and the accumulated changes are reset at the start of each trial. The public helpers
 * expose each stage alone for callers and tests.
 */
#include "add_sites_monte_carlo.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "interrupt_throttle.h"
#include "number_text.h"

namespace tav {

namespace {

constexpr const char* kMeshRangeMessage = "AddMeshes values must be in (0, 1]";
constexpr const char* kMeshTooLargeMessage =
    "AddMeshes values give more mesh points than a 32-bit index can number";
constexpr const char* kTooManySitesMessage =
    "Add-sites Monte Carlo would hold more sites than a 32-bit index can number";
// Appended to the log when no trial placed every requested site.
constexpr const char* kNoFeasibleConfiguration = "no_feasible_added_site_configuration";

// Added to 1/step before flooring, so a quotient that rounds just below a whole number, such as
// 4.9999999999999995, still counts as 5 points.
constexpr double kMeshCountSlack = 1e-12;
// Cap on every reported image distance, and the starting best distance in the secondary map
// search.
constexpr double kFarDistance = 1e18;
// Oxidation changes no larger than this in magnitude count as no change, both when applying them
// and when testing for conflicts.
constexpr double kZeroChange = 1e-15;
// Energy reported when no trial was feasible.
constexpr double kInfeasibleEnergy = 1e18;
// Upper bound on how far the conflict tolerance of one kind may be loosened in one trial.
constexpr std::int32_t kMaxTolerance = 1000;
// Largest mesh size allowed: mesh indices are shuffled and passed as 32-bit unsigned values.
constexpr std::uint64_t kMaxMeshPoints = 0xFFFFFFFFull;

// Kinds are compared as small integers inside the trial loop.
class KindIndex {
public:
    // Linear search with a new id on first sight, so ids follow first-seen order and one name
    // always maps to one id within an index.
    std::int32_t id(const std::string& name) {
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (names_[i] == name) return static_cast<std::int32_t>(i);
        }
        names_.push_back(name);
        return static_cast<std::int32_t>(names_.size() - 1);
    }

private:
    std::vector<std::string> names_;
};

// Parallel arrays: index i of each vector describes the same site, and push keeps them the same
// length.
struct SiteTable {
    std::vector<Vec3> positions;
    std::vector<std::int32_t> kinds;
    std::vector<double> oxidations;

    std::size_t size() const { return positions.size(); }

    void push(const Vec3& position, std::int32_t kind, double oxidation) {
        positions.push_back(position);
        kinds.push_back(kind);
        oxidations.push_back(oxidation);
    }

    // Copies into the existing vectors, so a table reserved in advance is refilled without
    // reallocating.
    void assign(const SiteTable& other) {
        positions.assign(other.positions.begin(), other.positions.end());
        kinds.assign(other.kinds.begin(), other.kinds.end());
        oxidations.assign(other.oxidations.begin(), other.oxidations.end());
    }
};

struct CompiledRule {
    std::int32_t kind = -1;
    double doxidation = 0.0;
    double dist_min = 0.0;
    double dist_max = 0.0;
};

struct CompiledKind {
    std::int32_t kind = -1;
    std::int32_t n_added = 0;
    double oxidation = 0.0;
    std::vector<CompiledRule> rules;
};

Vec3 position_of(const Site& site) { return Vec3{site.x, site.y, site.z}; }

// Registers input kinds first, so they take the lowest ids of the index passed in.
SiteTable site_table(const std::vector<Site>& sites, KindIndex& kinds) {
    SiteTable table;
    table.positions.reserve(sites.size());
    table.kinds.reserve(sites.size());
    table.oxidations.reserve(sites.size());
    for (const Site& site : sites) table.push(position_of(site), kinds.id(site.kind), site.oxidation);
    return table;
}

// Rule kinds are registered in the same index. A rule naming a kind that no site has gets an id
// that matches nothing, and that rule can then never be met. A rule naming an added kind matches
// those sites once they are placed.
CompiledKind compile_kind(const AddedKind& added_kind, KindIndex& kinds) {
    CompiledKind out;
    out.kind = kinds.id(added_kind.kind);
    out.n_added = added_kind.n_added;
    out.oxidation = added_kind.oxidation;
    for (const NeighborKind& rule : added_kind.neighbor_kinds) {
        out.rules.push_back(CompiledRule{kinds.id(rule.kind), rule.doxidation, rule.dist_min, rule.dist_max});
    }
    return out;
}

// The 27-image minimum of |p - (q + shift)| in Cartesian space. Each product
// of a fractional difference and a lattice component is formed once and the
// sums keep the order dx*a + dy*b + dz*c, so the value is that of the direct
// evaluation for every shift.
double image_distance(const Lattice& lattice, const Vec3& p, const Vec3& q) {
    // Fractional coordinates are expected: index s holds shift s-1 on every axis. For a cubic cell
    // of side 2 with p.x = 0.9 and q.x = 0, the x offsets are 1.9, 0.9 and -0.1, giving a least
    // distance of 0.2.
    double ax[3], ay[3], az[3], bx[3], by[3], bz[3], cx[3], cy[3], cz[3];
    for (int s = 0; s < 3; ++s) {
        const double shift = static_cast<double>(s - 1);
        const double dx = p.x - (q.x + shift);
        const double dy = p.y - (q.y + shift);
        const double dz = p.z - (q.z + shift);
        ax[s] = dx * lattice.a.x;
        ay[s] = dx * lattice.a.y;
        az[s] = dx * lattice.a.z;
        bx[s] = dy * lattice.b.x;
        by[s] = dy * lattice.b.y;
        bz[s] = dy * lattice.b.z;
        cx[s] = dz * lattice.c.x;
        cy[s] = dz * lattice.c.y;
        cz[s] = dz * lattice.c.z;
    }
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double xy_x = ax[i] + bx[j];
            const double xy_y = ay[i] + by[j];
            const double xy_z = az[i] + bz[j];
            for (int l = 0; l < 3; ++l) {
                const double vx = xy_x + cx[l];
                const double vy = xy_y + cy[l];
                const double vz = xy_z + cz[l];
                const double squared = vx * vx + vy * vy + vz * vz;
                if (squared < best) best = squared;
            }
        }
    }
    // The square root is monotonic and correctly rounded, so the root of the
    // least square is the least of the roots; the running minimum starts at
    // the far distance.
    const double distance = std::sqrt(best);
    // A non-finite product leaves best at infinity, since NaN never compares smaller, and the cap
    // then reports the far distance.
    return distance < kFarDistance ? distance : kFarDistance;
}

// Both bounds are inclusive; a maximum above kUnboundedNeighborDistance removes the upper bound.
bool within_rule(const CompiledRule& rule, double distance) {
    return distance >= rule.dist_min &&
           (rule.dist_max > kUnboundedNeighborDistance || distance <= rule.dist_max);
}

// Scans sites [begin, end) for the rule's nearest qualifying site; a strictly
// smaller distance replaces the current choice, so ties keep the lower index.
void scan_rule(const Lattice& lattice, const SiteTable& sites, std::size_t begin, std::size_t end,
               const Vec3& candidate, const CompiledRule& rule, std::int32_t& chosen, double& best) {
    // Only the kind is tested here; oxidation plays no part in choosing a neighbour.
    for (std::size_t s = begin; s < end; ++s) {
        if (sites.kinds[s] != rule.kind) continue;
        const double distance = image_distance(lattice, candidate, sites.positions[s]);
        // The chosen < 0 test accepts the first qualifying site whatever the caller's initial best
        // holds.
        if (within_rule(rule, distance) && (chosen < 0 || distance < best)) {
            best = distance;
            chosen = static_cast<std::int32_t>(s);
        }
    }
}

// Fills `nearest` with one site per rule; false when some rule has none.
bool find_nearest_per_rule(const Lattice& lattice, const SiteTable& sites, const Vec3& candidate,
                           const std::vector<CompiledRule>& rules, std::int32_t* nearest) {
    // Stops at the first rule without a match and leaves later entries of nearest untouched;
    // nearest must hold one slot per rule.
    for (std::size_t r = 0; r < rules.size(); ++r) {
        std::int32_t chosen = -1;
        double best = 0.0;
        scan_rule(lattice, sites, 0, sites.size(), candidate, rules[r], chosen, best);
        if (chosen < 0) return false;
        nearest[r] = chosen;
    }
    return true;
}

// The input sites never move, so each mesh point's nearest qualifying input
// site per rule is found once per call and kept; only the sites added in a
// trial are scanned again. Input indices are below added ones, so an added
// site replaces the kept choice only when strictly nearer, as in one scan.
class InputNeighborCache {
public:
    // Beyond this many entries the cache would cost more memory than the
    // mesh itself is worth; the scans then run in full.
    static constexpr std::size_t kMaxEntries = std::size_t{1} << 22;

    // For example, 1000 mesh points with 3 rules need 3000 entries and are cached. With zero rules
    // the cache stays off, which also keeps the division away from zero.
    InputNeighborCache(std::size_t n_points, std::size_t n_rules)
        : n_rules_(n_rules), enabled_(n_rules > 0 && n_points <= kMaxEntries / n_rules) {
        if (enabled_) entries_.assign(n_points * n_rules, Entry{});
    }

    bool nearest(const Lattice& lattice, const SiteTable& sites, std::size_t n_input, std::uint32_t point,
                 const Vec3& candidate, const std::vector<CompiledRule>& rules, std::int32_t* nearest) {
        for (std::size_t r = 0; r < rules.size(); ++r) {
            std::int32_t chosen = -1;
            double best = 0.0;
            if (enabled_) {
                // One entry per mesh point and rule, laid out point-major.
                Entry& entry = entries_[static_cast<std::size_t>(point) * n_rules_ + r];
                if (!entry.known) {
                    // The entry is stored even when no input site qualifies (site -1), so a failed
                    // input scan is not repeated either. Entries stay valid across trials because
                    // the trials change only oxidations, which the scan never reads.
                    scan_rule(lattice, sites, 0, n_input, candidate, rules[r], entry.site, entry.distance);
                    entry.known = true;
                }
                chosen = entry.site;
                best = entry.distance;
            } else {
                scan_rule(lattice, sites, 0, n_input, candidate, rules[r], chosen, best);
            }
            // Added sites differ from trial to trial, so they are always scanned afresh, starting
            // from the kept input choice.
            scan_rule(lattice, sites, n_input, sites.size(), candidate, rules[r], chosen, best);
            if (chosen < 0) return false;
            nearest[r] = chosen;
        }
        return true;
    }

private:
    struct Entry {
        std::int32_t site = -1;
        bool known = false;
        double distance = 0.0;
    };
    std::size_t n_rules_;
    bool enabled_;
    std::vector<Entry> entries_;
};

bool spacing_ok(const Lattice& lattice, const SiteTable& sites, const Vec3& candidate, double min_distance,
                std::size_t n_input_sites) {
    // A minimum of zero or less turns the spacing test off.
    if (min_distance <= 0.0) return true;
    // Only added sites count; a distance equal to the minimum passes because the test is strict.
    for (std::size_t s = n_input_sites; s < sites.size(); ++s) {
        if (image_distance(lattice, candidate, sites.positions[s]) < min_distance) return false;
    }
    return true;
}

// Builds, for every site of the first rule's kind, the nearest other site whose kind matches a
// later rule with a nonzero change, together with that rule's change. Every other site keeps -1
// and 0. With fewer than two rules the map is all -1.
SecondaryNeighborMap secondary_map(const Lattice& lattice, const SiteTable& sites,
                                   const std::vector<CompiledRule>& rules) {
    const std::size_t n = sites.size();
    SecondaryNeighborMap map;
    map.indices.assign(n, -1);
    map.doxidations.assign(n, 0.0);
    if (rules.size() < 2) return map;
    std::vector<const CompiledRule*> secondary;
    for (std::size_t r = 1; r < rules.size(); ++r) {
        if (std::fabs(rules[r].doxidation) > kZeroChange) secondary.push_back(&rules[r]);
    }
    if (secondary.empty()) return map;
    const std::int32_t primary_kind = rules.front().kind;
    for (std::size_t d = 0; d < n; ++d) {
        if (sites.kinds[d] != primary_kind) continue;
        double best = kFarDistance;
        for (std::size_t k = 0; k < n; ++k) {
            if (k == d) continue;
            const CompiledRule* entry = nullptr;
            // When two secondary rules name the same kind, the earlier rule supplies the change.
            for (const CompiledRule* candidate : secondary) {
                if (candidate->kind == sites.kinds[k]) {
                    entry = candidate;
                    break;
                }
            }
            if (entry == nullptr) continue;
            const double distance = image_distance(lattice, sites.positions[d], sites.positions[k]);
            // Strict comparison, so ties keep the lower index; the search costs one pass over all
            // sites for each primary site.
            if (distance < best) {
                best = distance;
                map.indices[d] = static_cast<std::int32_t>(k);
                map.doxidations[d] = entry->doxidation;
            }
        }
    }
    return map;
}

// One change per rule. The secondary site is taken from the map at the nearest site's index. A
// nearest index past the map's end, such as an added site when the map covers only input sites,
// gets no secondary change.
void fill_modifications(const std::int32_t* nearest, const std::vector<CompiledRule>& rules,
                        const SecondaryNeighborMap& secondary, OxidationModification* out) {
    const std::size_t map_size = secondary.indices.size();
    for (std::size_t r = 0; r < rules.size(); ++r) {
        OxidationModification& m = out[r];
        m.site_index = nearest[r];
        m.doxidation = rules[r].doxidation;
        m.secondary_site_index = -1;
        m.secondary_doxidation = 0.0;
        if (m.site_index >= 0 && static_cast<std::size_t>(m.site_index) < map_size) {
            m.secondary_site_index = secondary.indices[static_cast<std::size_t>(m.site_index)];
            m.secondary_doxidation = secondary.doxidations[static_cast<std::size_t>(m.site_index)];
        }
    }
}

// Counts, over all new changes together, the accumulated entries that share the new primary site
// (when its change is nonzero) or the new secondary site (when its change is nonzero). Secondary
// sites are matched only against accumulated secondary sites. With tolerance 0 a single shared
// site is a conflict; with tolerance 1 two are needed.
bool conflict(const OxidationModification* accumulated, std::size_t n_accumulated,
              const OxidationModification* added, std::size_t n_added, std::int32_t tolerance) {
    std::int64_t count = 0;
    for (std::size_t i = 0; i < n_added; ++i) {
        const OxidationModification& m = added[i];
        if (m.site_index == -1) continue;
        const bool primary_changes = std::fabs(m.doxidation) > kZeroChange;
        const bool secondary_changes =
            std::fabs(m.secondary_doxidation) > kZeroChange && m.secondary_site_index != -1;
        for (std::size_t a = 0; a < n_accumulated; ++a) {
            if (primary_changes && m.site_index == accumulated[a].site_index) ++count;
            if (secondary_changes && m.secondary_site_index == accumulated[a].secondary_site_index) {
                ++count;
            }
            if (count > tolerance) return true;
        }
    }
    return false;
}

// Changes at or below kZeroChange are skipped, as the conflict test also ignores them.
void apply_modification(const OxidationModification& m, std::vector<double>& oxidations) {
    if (m.site_index == -1) return;
    if (std::fabs(m.doxidation) > kZeroChange) {
        oxidations[static_cast<std::size_t>(m.site_index)] += m.doxidation;
    }
    if (m.secondary_site_index != -1 && std::fabs(m.secondary_doxidation) > kZeroChange) {
        oxidations[static_cast<std::size_t>(m.secondary_site_index)] += m.secondary_doxidation;
    }
}

std::string monitor_line(std::int64_t trial, std::int32_t accepted, double best_energy) {
    std::string line = "trial=";
    line += std::to_string(trial);
    line += " accepted=";
    line += std::to_string(accepted);
    line += " best_energy=";
    line += format_general(best_energy);
    return line;
}

// Every trial of one call: the compiled kinds, the mesh and the buffers that
// the placement loop reuses, so that the loop itself allocates nothing.
struct TrialSetup {
    KindIndex kind_names;
    SiteTable input_sites;
    std::vector<CompiledKind> kinds;
    std::vector<SecondaryNeighborMap> secondary;
    std::vector<Vec3> mesh;
    std::size_t max_sites = 0;
    std::size_t max_rules = 0;
};

// Input sites keep their kinds and positions but take the trial's oxidations; nothing of the input
// beyond title, lattice, coordinate mode and sites is carried over.
Structure trial_structure(const Structure& input, const SiteTable& working,
                          const AddSitesMonteCarloSpec& spec) {
    Structure out;
    out.title = input.title;
    out.lattice = input.lattice;
    out.fractional_coordinates = input.fractional_coordinates;
    out.sites.reserve(working.size());
    const std::size_t n_input = input.sites.size();
    for (std::size_t s = 0; s < n_input; ++s) {
        out.sites.push_back(input.sites[s]);
        out.sites.back().oxidation = working.oxidations[s];
    }
    // Added sites follow kind by kind in spec order, each kind in placement order.
    std::size_t s = n_input;
    for (const AddedKind& added_kind : spec.added_kinds) {
        for (std::int32_t k = 0; k < added_kind.n_added && s < working.size(); ++k, ++s) {
            const Vec3& p = working.positions[s];
            out.sites.push_back(Site{added_kind.kind, p.x, p.y, p.z, working.oxidations[s]});
        }
    }
    return out;
}

}  // namespace

// Each axis gets floor(1/step) points at 0, step, 2·step and so on, all below 1, with x varying
// slowest. A step of 0.25 gives 0, 0.25, 0.5 and 0.75 on that axis (64 points in all); 0.3 gives
// 0, 0.3 and 0.6; a step of 1 gives only 0.
std::vector<Vec3> build_add_mesh_points(const Vec3& add_meshes) {
    const double steps[3] = {add_meshes.x, add_meshes.y, add_meshes.z};
    std::uint64_t counts[3] = {1, 1, 1};
    // Every axis's range first: a step out of range is named as such even
    // when another axis's step is merely too fine.
    for (const double v : steps) {
        // Written as !(v > 0.0) so that NaN is rejected as out of range.
        if (!(v > 0.0) || v > 1.0) throw std::runtime_error(kMeshRangeMessage);
    }
    for (int axis = 0; axis < 3; ++axis) {
        const double v = steps[axis];
        // A step near zero would ask for more points than any integer holds.
        const double n = std::floor(1.0 / v + kMeshCountSlack);
        // The negated test also rejects an infinite or NaN count.
        if (!(n <= static_cast<double>(kMaxMeshPoints))) throw std::runtime_error(kMeshTooLargeMessage);
        counts[axis] = n < 1.0 ? 1 : static_cast<std::uint64_t>(n);
    }
    // Division-based bounds check the product of the three counts without overflowing 64 bits.
    if (counts[0] > kMaxMeshPoints / counts[1] || counts[0] * counts[1] > kMaxMeshPoints / counts[2]) {
        throw std::runtime_error(kMeshTooLargeMessage);
    }
    std::vector<Vec3> points;
    points.reserve(static_cast<std::size_t>(counts[0] * counts[1] * counts[2]));
    for (std::uint64_t j = 0; j < counts[0]; ++j) {
        for (std::uint64_t k = 0; k < counts[1]; ++k) {
            for (std::uint64_t l = 0; l < counts[2]; ++l) {
                points.push_back(Vec3{static_cast<double>(j) * steps[0], static_cast<double>(k) * steps[1],
                                      static_cast<double>(l) * steps[2]});
            }
        }
    }
    return points;
}

double min_image_distance(const Lattice& lattice, const Vec3& p, const Vec3& q) {
    return image_distance(lattice, p, q);
}

// Kind ids are fresh for this call, so the map covers every site of the given structure, added
// ones included.
SecondaryNeighborMap build_secondary_neighbor_map(const Structure& structure, const AddedKind& added_kind) {
    KindIndex kinds;
    const SiteTable sites = site_table(structure.sites, kinds);
    const CompiledKind compiled = compile_kind(added_kind, kinds);
    return secondary_map(structure.lattice, sites, compiled.rules);
}

// Returns one site index per rule, or an empty vector when any rule has no qualifying site.
std::vector<std::int32_t> nearest_site_per_rule(const Structure& structure, const Site& candidate,
                                                const AddedKind& added_kind) {
    KindIndex kinds;
    const SiteTable sites = site_table(structure.sites, kinds);
    const CompiledKind compiled = compile_kind(added_kind, kinds);
    std::vector<std::int32_t> nearest(compiled.rules.size(), -1);
    if (!find_nearest_per_rule(structure.lattice, sites, position_of(candidate), compiled.rules,
                               nearest.data())) {
        nearest.clear();
    }
    return nearest;
}

bool neighbor_rules_satisfied(const Structure& structure, const Site& candidate,
                              const AddedKind& added_kind) {
    // With no rules the nearest list is empty too, so the explicit empty-rules test is what makes
    // that case pass.
    return added_kind.neighbor_kinds.empty() ||
           !nearest_site_per_rule(structure, candidate, added_kind).empty();
}

// Sites from n_input_sites onward count as added ones and are the only ones checked.
bool added_site_spacing_ok(const Structure& structure, const Site& candidate, double min_distance,
                           std::size_t n_input_sites) {
    KindIndex kinds;
    const SiteTable sites = site_table(structure.sites, kinds);
    return spacing_ok(structure.lattice, sites, position_of(candidate), min_distance, n_input_sites);
}

// Pairs rules with nearest entries only up to the shorter list. The secondary map must number
// sites as nearest does.
std::vector<OxidationModification> build_oxidation_modifications(const std::vector<std::int32_t>& nearest,
                                                                 const AddedKind& added_kind,
                                                                 const SecondaryNeighborMap& secondary) {
    KindIndex kinds;
    const CompiledKind compiled = compile_kind(added_kind, kinds);
    std::vector<OxidationModification> out(std::min(nearest.size(), compiled.rules.size()));
    std::vector<CompiledRule> rules(compiled.rules.begin(),
                                    compiled.rules.begin() + static_cast<std::ptrdiff_t>(out.size()));
    fill_modifications(nearest.data(), rules, secondary, out.data());
    return out;
}

bool modifications_conflict(const std::vector<OxidationModification>& accumulated,
                            const std::vector<OxidationModification>& added, std::int32_t tolerance) {
    return conflict(accumulated.data(), accumulated.size(), added.data(), added.size(), tolerance);
}

AddSitesMonteCarloResult run_add_sites_trials(const Structure& structure, const AddSitesMonteCarloSpec& spec,
                                              const AddSitesMonteCarloOptions& options,
                                              const TrialEnergy& energy) {
    AddSitesMonteCarloResult result;
    // No kinds or zero trials: the input is returned as a success with no trial run and
    // best_energy left at its default.
    if (spec.added_kinds.empty() || spec.n_monte_carlo == 0) {
        result.best_structure = structure;
        result.success = true;
        return result;
    }

    TrialSetup setup;
    setup.mesh = build_add_mesh_points(spec.add_meshes);
    // A fixed seed reproduces the same shuffles and therefore the same trials.
    std::mt19937 engine(options.random_seed);
    std::vector<std::uint32_t> order(setup.mesh.size());
    std::iota(order.begin(), order.end(), 0u);

    const Lattice& lattice = structure.lattice;
    setup.input_sites = site_table(structure.sites, setup.kind_names);
    const std::size_t n_input = setup.input_sites.size();
    // Only positive counts add to the bound; a kind with zero or negative count places nothing,
    // since its placement loop never runs.
    std::uint64_t max_sites = n_input;
    for (const AddedKind& added_kind : spec.added_kinds) {
        setup.kinds.push_back(compile_kind(added_kind, setup.kind_names));
        setup.max_rules = std::max(setup.max_rules, added_kind.neighbor_kinds.size());
        if (added_kind.n_added > 0) max_sites += static_cast<std::uint64_t>(added_kind.n_added);
    }
    // Site indices travel as 32-bit values.
    if (max_sites > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
        throw std::runtime_error(kTooManySitesMessage);
    }
    setup.max_sites = static_cast<std::size_t>(max_sites);
    for (const CompiledKind& kind : setup.kinds) {
        // Maps come from input sites only, so an added site is never a primary or secondary
        // partner in them.
        setup.secondary.push_back(secondary_map(lattice, setup.input_sites, kind.rules));
    }

    // The magnitude of the most negative count has no 32-bit value; it runs
    // the largest count that the 32-bit trial counters can report.
    const std::int64_t n_trials = spec.n_monte_carlo == std::numeric_limits<std::int32_t>::min()
                                      ? std::numeric_limits<std::int32_t>::max()
                                      : std::abs(static_cast<std::int64_t>(spec.n_monte_carlo));

    SiteTable working;
    // Reserved to the largest possible size, so pushes during the trials never reallocate.
    working.positions.reserve(setup.max_sites);
    working.kinds.reserve(setup.max_sites);
    working.oxidations.reserve(setup.max_sites);
    std::vector<OxidationModification> accumulated;
    // Each placement records one change per rule of its kind, at most max_rules.
    accumulated.reserve((setup.max_sites - n_input) * setup.max_rules);
    std::vector<InputNeighborCache> input_neighbors;
    for (const CompiledKind& kind : setup.kinds) {
        // One cache per added kind, kept for the whole call, because each kind has its own rules.
        input_neighbors.emplace_back(setup.mesh.size(), kind.rules.size());
    }
    std::vector<std::int32_t> nearest(setup.max_rules, -1);
    std::vector<OxidationModification> candidate_changes(setup.max_rules);

    bool any_feasible = false;
    InterruptThrottle throttle(options.cancel_check);
    for (std::int64_t t = 0; t < n_trials; ++t) {
        ++result.attempted_trials;
        // Each trial restarts from the input sites, undoing the oxidation changes and added sites
        // of the previous trial.
        shuffle_mesh_order(order, engine);
        working.assign(setup.input_sites);
        accumulated.clear();

        bool feasible = true;
        // Kinds are placed in spec order, and a later kind sees the sites of earlier ones for both
        // its rules and the spacing test.
        for (std::size_t a = 0; a < setup.kinds.size() && feasible; ++a) {
            const CompiledKind& kind = setup.kinds[a];
            const std::vector<CompiledRule>& rules = kind.rules;
            const std::size_t n_rules = rules.size();
            std::int32_t placed = 0;
            // The tolerance restarts at zero for each kind.
            std::int32_t tolerance = 0;
            while (placed < kind.n_added) {
                // Each placement scans the whole mesh in a new random order and takes the first
                // point that passes every test.
                shuffle_mesh_order(order, engine);
                bool conflict_seen = false;
                bool accepted = false;
                for (const std::uint32_t p : order) {
                    // Checked at every mesh point; the throttle limits how often the caller's
                    // check actually runs.
                    if (throttle.stop_requested()) throw std::runtime_error(kAddSitesCancelledMessage);
                    const Vec3& candidate = setup.mesh[p];
                    // Both tests are pure; the rules come first because their
                    // input-site part is kept across placements.
                    if (!input_neighbors[a].nearest(lattice, working, n_input, p, candidate, rules,
                                                    nearest.data())) {
                        continue;
                    }
                    if (!spacing_ok(lattice, working, candidate, spec.min_distance_between_added_sites,
                                    n_input)) {
                        continue;
                    }
                    fill_modifications(nearest.data(), rules, setup.secondary[a], candidate_changes.data());
                    // The first site of each kind skips the conflict test, even when earlier kinds
                    // already left changes.
                    if (placed > 0 && conflict(accumulated.data(), accumulated.size(),
                                               candidate_changes.data(), n_rules, tolerance)) {
                        conflict_seen = true;
                        continue;
                    }
                    // The changes may target added sites as well as input sites, so earlier
                    // placements' oxidations can shift too.
                    working.push(candidate, kind.kind, kind.oxidation);
                    for (std::size_t r = 0; r < n_rules; ++r) {
                        apply_modification(candidate_changes[r], working.oxidations);
                        // Recorded so that later placements in this trial are tested against them.
                        accumulated.push_back(candidate_changes[r]);
                    }
                    ++placed;
                    accepted = true;
                    break;
                }
                if (accepted) continue;
                // A scan that failed only on conflicts is repeated with a
                // looser tolerance, a bounded number of times.
                if (conflict_seen && tolerance < kMaxTolerance) {
                    ++tolerance;
                    continue;
                }
                // No point passed the rules and spacing, so looser tolerance cannot help and this
                // kind stops short.
                break;
            }
            // A shortfall ends the trial; the loop condition skips the remaining kinds.
            if (placed != kind.n_added) feasible = false;
        }
        // Infeasible trials are never scored.
        if (!feasible) continue;

        ++result.accepted_trials;
        Structure candidate_structure = trial_structure(structure, working, spec);
        // The caller's energy function is run once per feasible trial.
        const double e = energy(candidate_structure);
        // The first feasible trial is always kept; later ones replace it only when strictly lower,
        // so ties keep the earlier one.
        if (!any_feasible || e < result.best_energy) {
            result.best_structure = std::move(candidate_structure);
            result.best_energy = e;
        }
        any_feasible = true;
        const std::int32_t monitor = spec.monte_carlo_monitor_index;
        // With a monitor of 10, lines are due at trials 1, 10, 20 and so on, but only feasible
        // trials reach this point, so an infeasible trial at those counts writes no line.
        if (monitor > 0 && (t == 0 || (t + 1) % monitor == 0)) {
            result.log.push_back(monitor_line(t + 1, result.accepted_trials, result.best_energy));
        }
    }

    if (any_feasible) {
        result.success = true;
    } else {
        // With no feasible trial the input is returned unchanged, together with the
        // infeasible-energy marker and a failure flag.
        result.best_structure = structure;
        result.best_energy = kInfeasibleEnergy;
        result.success = false;
        result.log.push_back(kNoFeasibleConfiguration);
    }
    return result;
}

}  // namespace tav
