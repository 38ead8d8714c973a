// Dict form of the guide result.
#pragma once

#include <pybind11/pybind11.h>

#include "guide_records.h"

namespace tav::python {

namespace py = pybind11;

// Keys `ready` and `diagnostics`.
py::dict guide_result_to_dict(const GuideResult& result);

}  // namespace tav::python
