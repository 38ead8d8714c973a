// Dict forms of the guide-side records: guide input, composition, recipes,
// guide options and the charges table.
#pragma once

#include <pybind11/pybind11.h>

#include <vector>

#include "guide_records.h"
#include "records.h"

namespace tav::python {

namespace py = pybind11;

KindOxidation kind_oxidation_from_dict(const py::dict& d);
py::dict kind_oxidation_to_dict(const KindOxidation& entry);

// A dict with the single key "values".
std::vector<KindOxidation> charges_from_dict(const py::dict& d);
py::dict charges_to_dict(const std::vector<KindOxidation>& charges);

Composition composition_from_dict(const py::dict& d);
py::dict composition_to_dict(const Composition& composition);

Recipe recipe_from_dict(const py::dict& d);
py::dict recipe_to_dict(const Recipe& recipe);

GuideOptions guide_options_from_dict(const py::dict& d);
py::dict guide_options_to_dict(const GuideOptions& options);

GuideInput guide_input_from_dict(const py::dict& d);
py::dict guide_input_to_dict(const GuideInput& input);

}  // namespace tav::python
