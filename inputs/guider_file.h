// The guider text file: one job of the driver (target composition, charges,
// starting POSCAR files with their recipes, guide options, and settings the
// module only carries for the driver).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guide_records.h"
#include "records.h"

namespace tav {

struct KindFraction {
    std::string kind;
    double fraction = 0.0;
};

struct ScalarField {
    std::string key;
    std::string value;
};

struct GuiderSection {
    std::string header;              // trimmed header line
    std::vector<std::string> lines;  // raw lines, blank ones included
};

struct GuiderRecipeLine {
    std::string poscar_filename;
    std::string output_prefix;
    std::int32_t space_group = 0;
    std::int32_t declared_n_recipe = 0;  // recorded only, never compared
    std::vector<Recipe> recipes;
    std::string raw_line;  // trimmed
};

struct GuiderTextFile {
    std::vector<KindFraction> target_fractions;
    std::string number_fixed_at = "O";
    std::int32_t n_target_sites = 0;
    GuideOptions options;
    std::vector<KindOxidation> ion_list;
    std::vector<GuiderRecipeLine> recipe_lines;
    std::vector<GuiderSection> sections;
    std::vector<ScalarField> scalar_fields;
    std::vector<std::string> sh_header_for_tav;
    std::vector<std::string> sh_header_for_vasp;
    std::vector<std::string> unknown_lines;
};

GuiderTextFile parse_guider_text_file(const std::string& path);

std::vector<std::string> read_guider_lines(const std::string& path);

std::vector<KindFraction> parse_target_line(const std::string& line);
std::vector<KindOxidation> parse_ion_list_section(const std::vector<std::string>& lines);
GuiderRecipeLine parse_guider_recipe_line(const std::string& line);
std::vector<Recipe> parse_recipe_substitutions(const std::string& line);
GuideOptions parse_guider_options(const std::vector<ScalarField>& scalar_fields);
void add_scalar_field(GuiderTextFile& file, const std::string& key, const std::string& value);

}  // namespace tav
