// Module functions that read a guider text file and write POSCAR text.
#include "inputs/guider_file.h"
#include "inputs/poscar.h"
#include "python/bindings.h"
#include "python/convert_guider_poscar.h"
#include "python/convert_structures.h"

namespace tav::python {

py::dict bind_parse_guider_text_file(std::string path) {
    return guider_text_file_to_dict(parse_guider_text_file(path));
}

std::string bind_write_poscar_text(py::dict ready) {
    return write_poscar_text(ready_model_from_dict(ready));
}

}  // namespace tav::python
