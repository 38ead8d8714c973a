// Dict forms of the structure-model records.
#pragma once

#include <pybind11/pybind11.h>

#include "records.h"

namespace tav::python {

namespace py = pybind11;

Lattice lattice_from_dict(const py::dict& d);
py::dict lattice_to_dict(const Lattice& lattice);

Site site_from_dict(const py::dict& d);
py::dict site_to_dict(const Site& site);

Structure structure_from_dict(const py::dict& d);
py::dict structure_to_dict(const Structure& structure);
// The same form with the sites written by another builder (results whose
// site dicts list their keys in another order).
py::dict structure_to_dict(const Structure& structure, py::dict (*site_builder)(const Site&));

KindCount kind_count_from_dict(const py::dict& d);
py::dict kind_count_to_dict(const KindCount& entry);

ReadyAtom ready_atom_from_dict(const py::dict& d);
RecipeModification recipe_modification_from_dict(const py::dict& d);
ReadyRecipe ready_recipe_from_dict(const py::dict& d);
py::dict ready_recipe_to_dict(const ReadyRecipe& recipe);

ReadyModel ready_model_from_dict(const py::dict& d);
py::dict ready_model_to_dict(const ReadyModel& model);

}  // namespace tav::python
