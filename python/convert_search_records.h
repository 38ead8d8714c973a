// Dict forms of the shared search records.
#pragma once

#include <pybind11/pybind11.h>

#include "search_records.h"

namespace tav::python {

namespace py = pybind11;

py::dict energy_table_to_dict(const EnergyTable& table);
// Starts from an all-zero table; every key is optional, others are ignored.
EnergyTable energy_table_from_dict(const py::dict& d);

}  // namespace tav::python
