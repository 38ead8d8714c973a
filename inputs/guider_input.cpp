/*
 * Turns a parsed guider text file into a GuideInput. parse_guider_text_to_guide_input parses the
 * file and picks the base directory. normalize_guider_text then reads the POSCAR named by the
 * first recipe line and copies the composition, charges, recipes, space group and options across.
 * The path helpers split the directory off the guider path and join POSCAR names onto it, treating
 * '/' and '\' alike as separators.
 */
#include "guider_input.h"

#include <cmath>
#include <stdexcept>

#include "number_text.h"
#include "poscar.h"

namespace tav {

namespace {

constexpr const char* kNoRecipeLine = "normalize_guider_text requires at least one recipe line";
constexpr const char* kCountOutOfRange =
    "Target fraction of {} gives a site count that is not a 32-bit integer";

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Worked case: 12 sites at fraction 0.375 give 4.5, which rounds to 5; a NaN product fails both
// comparisons and so throws as well.
std::int32_t target_site_count(std::int32_t n_target_sites, double fraction, const std::string& kind) {
    // std::round takes halves away from zero.
    const double count = std::round(static_cast<double>(n_target_sites) * fraction);
    // Bounds checked before the conversion, which is undefined outside them.
    if (!(count >= -2147483648.0 && count <= 2147483647.0)) {
        throw std::runtime_error(fill_template(kCountOutOfRange, {kind}));
    }
    return static_cast<std::int32_t>(count);
}

// Traced: "a/b/c.txt" walks back to "a/b/" and then drops the slash to give "a/b"; "a//c" gives
// "a", "/c" gives "/" and "c" gives "".
std::string guider_directory(const std::string& path) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;  // drop the last component
    if (end == 0) return std::string();
    while (end > 0 && is_separator(path[end - 1])) --end;
    // Only separators before the component: the root directory itself.
    if (end == 0) return path.substr(0, 1);
    return path.substr(0, end);
}

// Only a leading '/' marks a name as absolute here; a name beginning with '\' is still joined
// under base.
std::string join_poscar_path(const std::string& base, const std::string& name) {
    if (base.empty() || (!name.empty() && name.front() == '/')) return name;
    if (is_separator(base.back())) return base + name;
    return base + "/" + name;
}

GuideInput normalize_guider_text(const GuiderTextFile& file, const std::string& base_dir) {
    if (file.recipe_lines.empty()) throw std::runtime_error(kNoRecipeLine);
    const GuiderRecipeLine& line = file.recipe_lines.front();

    GuideInput input;
    // The POSCAR is read before any other field is filled, so an unreadable file throws first; the
    // composition entries then keep the order of target_fractions.
    input.structure = read_poscar_file(join_poscar_path(base_dir, line.poscar_filename));
    input.structure.title = line.output_prefix;
    input.composition.n_target_sites = file.n_target_sites;
    input.composition.number_fixed_at = file.number_fixed_at;
    for (const KindFraction& entry : file.target_fractions) {
        input.composition.entries.push_back(
            {entry.kind, target_site_count(file.n_target_sites, entry.fraction, entry.kind)});
    }
    input.charges = file.ion_list;
    input.recipes = line.recipes;
    input.symmetry.space_group = line.space_group;
    input.options = file.options;
    return input;
}

GuideInput parse_guider_text_to_guide_input(const std::string& guider_path, const std::string& base_dir) {
    const GuiderTextFile file = parse_guider_text_file(guider_path);
    return normalize_guider_text(file, base_dir.empty() ? guider_directory(guider_path) : base_dir);
}

RunInput parse_guider_text_to_run_input(const std::string& guider_path, const std::string& base_dir) {
    RunInput input;
    // Only the guide member is filled; every other RunInput member keeps its default-constructed
    // value.
    input.guide = parse_guider_text_to_guide_input(guider_path, base_dir);
    return input;
}

}  // namespace tav
