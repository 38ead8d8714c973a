// Module functions that turn a guider text file into a guide or run input.
#include "bindings.h"
#include "convert_guide.h"
#include "convert_run.h"
#include "guider_input.h"

namespace tav::python {

py::dict bind_parse_guider_text_to_guide_input(std::string guider_path, std::string base_dir) {
    return guide_input_to_dict(parse_guider_text_to_guide_input(guider_path, base_dir));
}

py::dict bind_parse_guider_text_to_run_input(std::string guider_path, std::string base_dir) {
    return run_input_to_dict(parse_guider_text_to_run_input(guider_path, base_dir));
}

}  // namespace tav::python
