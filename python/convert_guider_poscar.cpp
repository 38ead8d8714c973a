/*
 * Writes a parsed guider text file as a Python dict. Fractions and the ion list become dicts keyed
 * by kind, and recipe lines, sections and scalar fields become lists of dicts. Options reuse the
 * guide options writer with the fixed range factor removed. Raw text pieces such as the shell
 * headers and unknown lines are passed through as they are.
 */
#include "convert_guider_poscar.h"

#include <pybind11/stl.h>

#include "convert_guide.h"

namespace tav::python {

namespace {

// The guider's options are those of a guide input without the fixed range
// factor, which a guider text file cannot set.
py::dict guider_options_to_dict(const GuideOptions& options) {
    py::dict d = guide_options_to_dict(options);
    // guide_options_to_dict always writes this key, so pop without a default cannot fail here.
    d.attr("pop")("fixed_rg_find_factor");
    return d;
}

py::dict recipe_line_to_dict(const GuiderRecipeLine& line) {
    py::dict d;
    d["poscar_filename"] = line.poscar_filename;
    d["output_prefix"] = line.output_prefix;
    d["space_group"] = line.space_group;
    d["declared_n_recipe"] = line.declared_n_recipe;
    py::list recipes;
    for (const Recipe& recipe : line.recipes) {
        py::dict r;
        r["from"] = recipe.from_kind;
        // recipe.to is converted by the stl.h casters, whereas recipe_to_dict builds the list by
        // hand; both give a list of strings.
        r["to"] = recipe.to;
        recipes.append(r);
    }
    d["recipes"] = recipes;
    d["raw_line"] = line.raw_line;
    return d;
}

}  // namespace

py::dict guider_text_file_to_dict(const GuiderTextFile& file) {
    py::dict d;
    // A repeated kind keeps its first position and takes its last value.
    py::dict fractions;
    for (const KindFraction& entry : file.target_fractions) fractions[py::str(entry.kind)] = entry.fraction;
    d["target_fractions"] = fractions;
    d["number_fixed_at"] = file.number_fixed_at;
    d["n_target_sites"] = file.n_target_sites;
    d["options"] = guider_options_to_dict(file.options);
    py::dict ions;
    // Repeated kinds follow the same rule as fractions: Fe at 2 then Fe at 3 leaves one Fe entry
    // with value 3.
    for (const KindOxidation& ion : file.ion_list) ions[py::str(ion.kind)] = ion.oxidation;
    d["ion_list"] = ions;
    py::list recipe_lines;
    for (const GuiderRecipeLine& line : file.recipe_lines) recipe_lines.append(recipe_line_to_dict(line));
    d["recipe_lines"] = recipe_lines;
    py::list sections;
    for (const GuiderSection& section : file.sections) {
        py::dict s;
        s["header"] = section.header;
        // lines is converted by the stl.h casters.
        s["lines"] = section.lines;
        sections.append(s);
    }
    d["sections"] = sections;
    py::list fields;
    for (const ScalarField& field : file.scalar_fields) {
        py::dict f;
        f["key"] = field.key;
        f["value"] = field.value;
        fields.append(f);
    }
    d["scalar_fields"] = fields;
    d["sh_header_for_tav"] = file.sh_header_for_tav;
    d["sh_header_for_vasp"] = file.sh_header_for_vasp;
    d["unknown_lines"] = file.unknown_lines;
    return d;
}

}  // namespace tav::python
