// Dict forms of the generalized swap loop's options and result.
#pragma once

#include <pybind11/pybind11.h>

#include "generalized_swap.h"

namespace tav::python {

namespace py = pybind11;

SiteGroup site_group_from_dict(const py::dict& d);
SiteCharge site_charge_from_dict(const py::dict& d);

// Every key optional, read in a fixed order; the cancel check stays empty.
GeneralizedSwapOptions generalized_swap_options_from_dict(const py::dict& d);

py::dict generalized_swap_start_to_dict(const GeneralizedSwapStart& start);
py::dict accepted_swap_move_to_dict(const AcceptedSwapMove& move);
py::dict generalized_swap_result_to_dict(const GeneralizedSwapResult& result);

}  // namespace tav::python
