/*
 * Builds the text of a ready file. It writes the lattice rows, the atom list with oxidations, the
 * supercell expansion and a block of labelled settings. Then come '='-separated sections for the
 * recipes, the energy-table line count and the default energy-table line, followed by a closing
 * tip. Coordinates are fixed-point with ten decimals and oxidations with three; integers go
 * through std::to_string.
 */
#include "ready_file.h"

#include "number_text.h"

namespace tav {

namespace {

constexpr std::size_t kSeparatorWidth = 154;
constexpr const char* kDefaultPrefix = "tavpy";
constexpr const char* kRecipeLegend =
    "kind=oxidation=random_pickup=random_pickup_trial=[[[to_which(kind;\"vac\"->delete)"
    "=to_which(oxidation)=to_which(number)]]]";
constexpr const char* kSwapTip =
    "Tips on SWAP: \"STOPSWAP.txt\" created during swap() will abort swap() in the middle of "
    "swap().";

// The white space of the C locale, tested directly so that the process locale
// cannot widen the set.
bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Example: "Li Mn O" becomes "Li_Mn_O", and an empty prefix gives "tavpy".
std::string output_prefix_stem(const std::string& prefix) {
    if (prefix.empty()) return kDefaultPrefix;
    std::string stem = prefix;
    for (char& c : stem) {
        if (is_c_space(c)) c = '_';
    }
    return stem;
}

void add_line(std::string& text, const std::string& line) {
    text += line;
    text += '\n';
}

// Templated so that size_t counts and 64-bit deltas print through std::to_string without
// narrowing.
template <typename Integer>
void add_labelled(std::string& text, const char* label, Integer value) {
    text += label;
    text += std::to_string(value);
    text += '\n';
}

}  // namespace

std::string format_named_vector_line(const std::string& name, const Vec3& v) {
    return name + " " + format_fixed(v.x, 10) + " " + format_fixed(v.y, 10) + " " + format_fixed(v.z, 10);
}

// The layout follows kRecipeLegend: the from-kind, its oxidation to three decimals and the two
// pickup integers, then one to/oxidation/count triple per modification, all space-separated; the
// caller adds the line feed.
void write_recipe_line(std::string& text, const ReadyRecipe& recipe) {
    text += recipe.from_kind;
    text += ' ';
    text += format_fixed(recipe.oxidation, 3);
    text += ' ';
    text += std::to_string(recipe.random_pickup);
    text += ' ';
    text += std::to_string(recipe.random_pickup_trial);
    for (const RecipeModification& modification : recipe.modifications) {
        text += ' ';
        text += modification.to;
        text += ' ';
        text += format_fixed(modification.oxidation, 3);
        text += ' ';
        text += std::to_string(modification.count);
    }
}

std::string write_ready_file_text(const ReadyModel& model, const ReadyFileOptions& options) {
    // The same 154-character '=' line separates every section below.
    const std::string separator(kSeparatorWidth, '=');
    std::string text;
    add_line(text, format_named_vector_line("vec_a", model.lattice.a));
    add_line(text, format_named_vector_line("vec_b", model.lattice.b));
    add_line(text, format_named_vector_line("vec_c", model.lattice.c));
    add_labelled(text, "NAtomConfig ", model.atoms.size());
    add_line(text, "AtomConfig");
    for (const ReadyAtom& atom : model.atoms) {
        add_line(text, atom.kind + " " + format_fixed(atom.oxidation, 3) + " " + format_fixed(atom.x, 10) +
                           " " + format_fixed(atom.y, 10) + " " + format_fixed(atom.z, 10));
    }
    const auto& expansion = model.supercell_expansion;
    add_line(text, "SupercellExpansion " + std::to_string(expansion[0]) + " " + std::to_string(expansion[1]) +
                       " " + std::to_string(expansion[2]));
    add_labelled(text, "ChopLevel ", options.chop_level);
    add_labelled(text, "RGFindFactor ", model.rg_find_factor);
    // The suffix from options is appended after the stem unchanged, so it is not checked for white
    // space.
    add_line(text, "OutputPrefix " + output_prefix_stem(model.output_prefix) + options.output_prefix_suffix);
    add_labelled(text, "verbose(Yes1No0) ", options.verbose);
    add_labelled(text, "CreateRecipeStrictMode(Yes1No0) ", options.create_recipe_strict_mode);
    add_labelled(text, "PrintTheStablestUnstablest(Yes1No0) ", options.print_stablest_unstablest);
    // A nonzero delta is written as given; zero falls back to the negated CPU-time target, so 3600
    // seconds becomes -3600, matching the label's Negative:TargetCPUTimeInSec.
    const std::int64_t running_index_delta = options.running_index_delta != 0
                                                 ? options.running_index_delta
                                                 : -static_cast<std::int64_t>(options.target_cpu_time_sec);
    add_labelled(text, "RunningIndexDelta(Negative:TargetCPUTimeInSec) ", running_index_delta);
    add_labelled(text, "RunningIndexMonitor(No-1) ", options.running_index_monitor);
    add_labelled(text, "Swap(NotSteepest2Yes1No0;For_PrintTheStablestUnstablest=1_Only) ", options.swap);
    add_labelled(text, "MaxSwap(NoLimit-1) ", options.max_swap);
    add_line(text, "RestartRecipeFilename(IfNo;none) " + options.restart_recipe_filename);
    add_line(text, separator);
    // Recipes with no modifications are left out both from this count and from the recipe lines
    // below, so NRecipe always equals the number of recipe lines written.
    std::size_t changing_recipes = 0;
    for (const ReadyRecipe& recipe : model.recipes) {
        if (!recipe.modifications.empty()) ++changing_recipes;
    }
    add_labelled(text, "NRecipe ", changing_recipes);
    add_line(text, separator);
    add_line(text, kRecipeLegend);
    add_line(text, separator);
    for (const ReadyRecipe& recipe : model.recipes) {
        if (recipe.modifications.empty()) continue;
        write_recipe_line(text, recipe);
        text += '\n';
    }
    add_line(text, separator);
    add_labelled(text, "NEnergyTableLine(if-1,auto) ", options.n_energy_table_line);
    add_line(text, separator);
    add_line(text, options.energy_table_default_line);
    add_line(text, separator);
    // The tip is the last text, and no line feed follows it.
    text += kSwapTip;
    return text;
}

}  // namespace tav
