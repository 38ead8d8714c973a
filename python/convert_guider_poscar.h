// Dict form of a guider text file.
#pragma once

#include <pybind11/pybind11.h>

#include "guider_file.h"

namespace tav::python {

namespace py = pybind11;

py::dict guider_text_file_to_dict(const GuiderTextFile& file);

}  // namespace tav::python
