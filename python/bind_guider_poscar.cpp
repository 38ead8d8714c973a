// Module functions that read a guider text file and write POSCAR text.
#include "bindings.h"
#include "convert_guider_poscar.h"
#include "convert_structures.h"
#include "guider_file.h"
#include "poscar.h"

namespace tav::python {

py::dict bind_parse_guider_text_file(std::string path) {
    return guider_text_file_to_dict(parse_guider_text_file(path));
}

std::string bind_write_poscar_text(py::dict ready) { return write_poscar_text(ready_model_from_dict(ready)); }

}  // namespace tav::python
