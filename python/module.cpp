// The _tavpy extension module: init function, multi-phase definition and the
// registration of the module functions. Nothing else lives here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "python/bindings.h"
#include "python/version_check.h"

namespace py = pybind11;

namespace {

constexpr const char* kCompiledVersion =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
constexpr const char* kModuleDoc = "Python bindings for tav core";

void define_module(py::module_& m) {
    using namespace tav::python;
    m.attr("__doc__") = kModuleDoc;
    // The functions are registered in this fixed order.
    // [1 guide]
    // [2 solve]
    // [3 run]
    // [4 parse_guider_text_file]
    // [5 parse_add_sites_monte_carlo_spec]
    // [6 run_add_sites_monte_carlo]
    // [7 parse_guider_text_to_guide_input]
    // [8 parse_guider_text_to_run_input]
    // [9 compute_supercell_expansion]
    // [10 compute_recipe_allocation]
    // [11 write_ready_file_text]
    // [12 write_poscar_text]
    m.def("decode_candidate_assignment", &bind_decode_candidate_assignment, py::arg("recipe"), py::arg("index"));
    m.def("decode_candidate_assignment_ld", &bind_decode_candidate_assignment_ld, py::arg("recipe"), py::arg("index"));
    // [15 parse_wyc_file]
    // [16 compute_add_ions]
    // [17 parse_wyc_file_to_symmetry_model]
    // [18 combine_local_reductions]
    // [19 extract_local_reduction_scalars]
    // [20 combine_local_reduction_scalars]
    // [21 probe_swap_real_delta]
    // [22 probe_site_update_delta]
    m.def("analyze_search_space", &bind_analyze_search_space, py::arg("ready"));
    // [24 compute_generalized_swap_loop]
    // [25 compute_swap_loop]
}

int exec_module(PyObject* raw_module) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(raw_module);
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            define_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit__tavpy() {
    const char* runtime_version = Py_GetVersion();
    if (!tav::python::interpreter_version_matches(kCompiledVersion, runtime_version)) {
        const std::string message =
            tav::python::version_mismatch_message(kCompiledVersion, runtime_version);
        PyErr_SetString(PyExc_ImportError, message.c_str());
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots =
            py::detail::init_slots(&exec_module, py::multiple_interpreters::not_supported());
        static PyModuleDef definition{PyModuleDef_HEAD_INIT,
                                      "_tavpy",
                                      nullptr,
                                      0,
                                      nullptr,
                                      slots.data(),
                                      nullptr,
                                      nullptr,
                                      nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
