/*
 * Reads the add-sites Monte Carlo spec from a solver text file in two passes over its lines. The
 * first pass finds the count line, whose first token begins with NAddKind and whose last token is
 * the count; a file without that line, or with a count of zero or less, returns early. The second
 * pass starts after the count line and collects the four scalar fields in any order. Once all four
 * are seen, it reads each other non-key line as an added kind until the count is reached. Comment
 * and blank lines are skipped throughout.
 */
#include "monte_carlo_spec.h"

#include <stdexcept>
#include <string_view>

#include "text_lines.h"

namespace tav {

namespace {

constexpr const char* kOpenFailure = "Could not open solver text file: ";
constexpr const char* kMalformedCountLine = "Malformed NAddKind line in ";
constexpr const char* kMissingScalars = "Missing add-sites Monte Carlo scalar fields in ";
constexpr const char* kMalformedMeshes = "Malformed AddMeshes line in ";
constexpr const char* kMalformedMinDistance = "Malformed MinDistanceBetweenAddedSites line in ";
constexpr const char* kMalformedTrials = "Malformed NMonteCarlo line in ";
constexpr const char* kMalformedMonitor = "Malformed MonteCarloMonitorIndex line in ";
constexpr const char* kMalformedAddedKind = "Malformed ADDEDKIND line in ";
constexpr const char* kMalformedNeighbors = "Malformed NEIGHBORKIND payload in ";
constexpr const char* kCountMismatch = "ADDEDKIND count does not match NAddKind in ";

constexpr std::string_view kCountKeyPrefix = "NAddKind";
constexpr std::string_view kMeshesKey = "AddMeshes";
constexpr std::string_view kMinDistanceKey = "MinDistanceBetweenAddedSites";
constexpr std::string_view kTrialsKey = "NMonteCarlo";
constexpr std::string_view kMonitorKey = "MonteCarloMonitorIndex";

constexpr std::size_t kAddedKindHead = 3;      // kind, n_added, oxidation
constexpr std::size_t kNeighborGroupSize = 4;  // kind, doxidation, dist_min, dist_max

// A line holds the kind, its count and its oxidation, then zero or more groups of four tokens for
// neighbour rules; for example 7 tokens give one rule, while 6 throw because three tokens are left
// over.
AddedKind parse_added_kind(const std::vector<std::string>& tokens, const std::string& path) {
    if (tokens.size() < kAddedKindHead) throw std::runtime_error(kMalformedAddedKind + path);
    AddedKind added;
    added.kind = tokens[0];
    added.n_added = parse_int32(tokens[1]);
    added.oxidation = parse_real(tokens[2]);
    if ((tokens.size() - kAddedKindHead) % kNeighborGroupSize != 0) {
        throw std::runtime_error(kMalformedNeighbors + path);
    }
    for (std::size_t i = kAddedKindHead; i < tokens.size(); i += kNeighborGroupSize) {
        NeighborKind rule;
        rule.kind = tokens[i];
        rule.doxidation = parse_real(tokens[i + 1]);
        rule.dist_min = parse_real(tokens[i + 2]);
        rule.dist_max = parse_real(tokens[i + 3]);
        added.neighbor_kinds.push_back(std::move(rule));
    }
    return added;
}

}  // namespace

std::vector<std::string> read_solver_text_lines(const std::string& path) {
    return read_text_lines(path, kOpenFailure, false);
}

bool is_comment_or_blank(const std::string& line) {
    const std::string t = trim(line);
    return t.empty() || t.front() == '#';
}

AddSitesMonteCarloSpecFile parse_add_sites_monte_carlo_spec(const std::string& path) {
    const std::vector<std::string> lines = read_solver_text_lines(path);
    AddSitesMonteCarloSpecFile spec;

    std::size_t count_line = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (is_comment_or_blank(lines[i])) continue;
        const std::vector<std::string> tokens = split_whitespace(trim(lines[i]));
        // The prefix match means a first token such as NAddKind(Number) also counts; only the last
        // token on the line is parsed as the count.
        if (tokens.empty() || tokens[0].compare(0, kCountKeyPrefix.size(), kCountKeyPrefix) != 0) {
            continue;
        }
        if (tokens.size() < 2) throw std::runtime_error(kMalformedCountLine + path);
        spec.present = true;
        spec.n_add_kind = parse_int32(tokens.back());
        count_line = i;
        break;
    }
    // present is already true here, so a zero or negative count returns a spec marked present with
    // no added kinds and no scalars read.
    if (!spec.present || spec.n_add_kind <= 0) return spec;
    // Lines after the count line are required; when it is the last line, the scalars cannot
    // follow.
    if (count_line + 1 == lines.size()) throw std::runtime_error(kMissingScalars + path);

    bool seen_meshes = false;
    bool seen_min_distance = false;
    bool seen_trials = false;
    bool seen_monitor = false;
    for (std::size_t i = count_line + 1; i < lines.size(); ++i) {
        if (is_comment_or_blank(lines[i])) continue;
        const std::vector<std::string> tokens = split_whitespace(trim(lines[i]));
        if (tokens.empty()) continue;
        const std::string& key = tokens[0];
        if (key == kMeshesKey) {
            if (tokens.size() < 4) throw std::runtime_error(kMalformedMeshes + path);
            const double a = parse_real(tokens[1]);
            const double b = parse_real(tokens[2]);
            const double c = parse_real(tokens[3]);
            spec.add_meshes = Vec3{a, b, c};
            seen_meshes = true;
        } else if (key == kMinDistanceKey) {
            if (tokens.size() < 2) throw std::runtime_error(kMalformedMinDistance + path);
            spec.min_distance_between_added_sites = parse_real(tokens[1]);
            seen_min_distance = true;
        } else if (key == kTrialsKey) {
            if (tokens.size() < 2) throw std::runtime_error(kMalformedTrials + path);
            spec.n_monte_carlo = parse_int32(tokens[1]);
            seen_trials = true;
        } else if (key == kMonitorKey) {
            if (tokens.size() < 2) throw std::runtime_error(kMalformedMonitor + path);
            spec.monte_carlo_monitor_index = parse_int32(tokens[1]);
            seen_monitor = true;
        } else if (seen_meshes && seen_min_distance && seen_trials && seen_monitor) {
            spec.added_kinds.push_back(parse_added_kind(tokens, path));
            // Returning as soon as the count is reached means any lines after the last added kind
            // are never looked at.
            if (spec.added_kinds.size() == static_cast<std::size_t>(spec.n_add_kind)) return spec;
        }
    }
    // Reaching the end picks the message by whether all four scalars were found; if they were,
    // fewer added kinds than NAddKind were given.
    const bool all_scalars = seen_meshes && seen_min_distance && seen_trials && seen_monitor;
    throw std::runtime_error((all_scalars ? kCountMismatch : kMissingScalars) + path);
}

}  // namespace tav
