// The _tavpy extension module: init function, multi-phase definition and the
// registration of the module functions. Nothing else lives here.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "bindings.h"
#include "caller_values.h"
#include "dict_access.h"
#include "exit_gate.h"
#include "version_check.h"

namespace py = pybind11;

namespace {

// The major and minor version of the Python headers this module was built against, such as "3.13".
// PyInit__tavpy compares it with the running interpreter's Py_GetVersion() string before any
// pybind11 state is touched.
constexpr const char* kCompiledVersion =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
constexpr const char* kModuleDoc = "Python bindings for tav core";

// Each function is wrapped by with_caller_values before registration. The default dicts and lists
// are built once, here, and pybind11 keeps them as the defaults. gate_module_functions must stay
// after every m.def: it rewrites only the functions already in the module's __dict__, so a
// function defined later would enter no count at the exit.
void define_module(py::module_& m) {
    using namespace tav::python;
    m.attr("__doc__") = kModuleDoc;
    // The functions are registered in this fixed order.
    m.def("guide", with_caller_values(&bind_guide));
    m.def("solve", with_caller_values(&bind_solve));
    m.def("run", with_caller_values(&bind_run));
    m.def("parse_guider_text_file", with_caller_values(&bind_parse_guider_text_file));
    m.def("parse_add_sites_monte_carlo_spec", with_caller_values(&bind_parse_add_sites_monte_carlo_spec));
    m.def("run_add_sites_monte_carlo", with_caller_values(&bind_run_add_sites_monte_carlo), py::arg("structure"), py::arg("spec"),
          py::arg("options") = py::dict());
    m.def("parse_guider_text_to_guide_input", with_caller_values(&bind_parse_guider_text_to_guide_input), py::arg("guider_path"),
          py::arg("base_dir") = std::string());
    m.def("parse_guider_text_to_run_input", with_caller_values(&bind_parse_guider_text_to_run_input), py::arg("guider_path"),
          py::arg("base_dir") = std::string());
    m.def("compute_supercell_expansion", with_caller_values(&bind_compute_supercell_expansion), py::arg("lattice"),
          py::arg("n_atom_config"), py::arg("n_target_sites"));
    m.def("compute_recipe_allocation", with_caller_values(&bind_compute_recipe_allocation), py::arg("primitive_cellions"),
          py::arg("target_counts"), py::arg("supercell_exp"), py::arg("strict_no_added_sites"),
          py::arg("recipes"), py::arg("charges"));
    m.def("write_ready_file_text", with_caller_values(&bind_write_ready_file_text), py::arg("ready"),
          py::arg("options") = py::dict());
    m.def("write_poscar_text", with_caller_values(&bind_write_poscar_text), py::arg("ready"));
    m.def("decode_candidate_assignment", with_caller_values(&bind_decode_candidate_assignment), py::arg("recipe"),
          py::arg("index"));
    m.def("decode_candidate_assignment_ld", with_caller_values(&bind_decode_candidate_assignment_ld), py::arg("recipe"),
          py::arg("index"));
    m.def("parse_wyc_file", with_caller_values(&bind_parse_wyc_file), py::arg("path"));
    m.def("compute_add_ions", with_caller_values(&bind_compute_add_ions), py::arg("lattice"), py::arg("existing_fractional"),
          py::arg("wyc_operations"), py::arg("n_to_add"), py::arg("options") = py::dict());
    m.def("parse_wyc_file_to_symmetry_model", with_caller_values(&bind_parse_wyc_file_to_symmetry_model), py::arg("path"),
          py::arg("space_group"));
    m.def("combine_local_reductions", with_caller_values(&bind_combine_local_reductions), py::arg("inputs"));
    m.def("extract_local_reduction_scalars", with_caller_values(&bind_extract_local_reduction_scalars), py::arg("summary"));
    m.def("combine_local_reduction_scalars", with_caller_values(&bind_combine_local_reduction_scalars), py::arg("inputs"));
    m.def("probe_swap_real_delta", with_caller_values(&bind_probe_swap_real_delta), py::arg("ready"), py::arg("site_a"),
          py::arg("site_b"), py::arg("rg_find_factor") = 1, py::arg("chop_level") = 8.0);
    m.def("probe_site_update_delta", with_caller_values(&bind_probe_site_update_delta), py::arg("ready"),
          py::arg("changed_indices"), py::arg("new_oxidations"), py::arg("new_kinds") = py::list(),
          py::arg("rg_find_factor") = 1, py::arg("chop_level") = 8.0);
    m.def("analyze_search_space", with_caller_values(&bind_analyze_search_space), py::arg("ready"));
    m.def("compute_generalized_swap_loop", with_caller_values(&bind_compute_generalized_swap_loop), py::arg("ready"),
          py::arg("options") = py::dict());
    m.def("compute_swap_loop", with_caller_values(&bind_compute_swap_loop), py::arg("ready"), py::arg("options") = py::dict());
    // Every call, from its arguments' conversion on, counts for the exit.
    gate_module_functions(m);
}

// Exec slot of the multi-phase definition; a return of 0 means success. The exit gate is prepared
// first: it notes the main thread's ident and, once per process, registers the fork handlers and
// the atexit capsule. dict access is prepared next, with the lock still held.
int exec_module(PyObject* raw_module) {
    try {
        py::detail::ensure_internals();
        tav::python::prepare_exit_gate();
        tav::python::prepare_dict_access();
        auto m = py::reinterpret_borrow<py::module_>(raw_module);
        // The functions are defined only when no completed module is cached under this spec name.
        // Otherwise the cached definition stands and the functions are neither registered nor
        // gated again.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            define_module(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    // An exception from any step ends here. The macro sets it as a Python error, and -1 tells the
    // import machinery that exec failed.
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

}  // namespace

// A version mismatch fails with ImportError before pybind11 is initialised. The message names both
// the built and the running version.
extern "C" PYBIND11_EXPORT PyObject* PyInit__tavpy() {
    const char* runtime_version = Py_GetVersion();
    if (!tav::python::interpreter_version_matches(kCompiledVersion, runtime_version)) {
        const std::string message = tav::python::version_mismatch_message(kCompiledVersion, runtime_version);
        PyErr_SetString(PyExc_ImportError, message.c_str());
        return nullptr;
    }
    try {
        py::detail::ensure_internals();
        // Both objects are static because the interpreter keeps pointers into the module
        // definition and its slots for as long as the module exists. The slots declare exec_module
        // and mark the module as not supporting multiple interpreters.
        static py::detail::slots_array slots =
            py::detail::init_slots(&exec_module, py::multiple_interpreters::not_supported());
        // No method table and a state size of 0: the functions are added by define_module during
        // exec, not through m_methods.
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, "_tavpy", nullptr, 0,      nullptr,
                                      slots.data(),          nullptr,  nullptr, nullptr};
        // Only the definition is returned here. The interpreter creates the module and calls
        // exec_module later, so errors from that step surface through its -1 and not through this
        // function.
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}
