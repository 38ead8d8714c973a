#include "dict_access.h"

#include <stdexcept>

namespace tav::python {

bool has_key(const py::dict& d, const char* key) { return d.contains(key); }

void throw_missing_key(const char* key) { throw std::runtime_error(std::string(kMissingRequiredKey) + key); }

std::string require_string(const py::dict& d, const char* key) { return require_value<std::string>(d, key); }

double require_double(const py::dict& d, const char* key) { return require_value<double>(d, key); }

std::int32_t require_int(const py::dict& d, const char* key) { return require_value<std::int32_t>(d, key); }

std::vector<std::string> require_string_list(const py::dict& d, const char* key) {
    return require_value<std::vector<std::string>>(d, key);
}

py::object item(const py::dict& d, const char* key) { return d[key]; }

py::dict as_dict(const py::handle& value) {
    if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
    return py::dict(py::reinterpret_borrow<py::object>(value));
}

py::tuple list_items(const py::handle& value) {
    if (!PyList_Check(value.ptr())) {
        const py::list copy(py::reinterpret_borrow<py::object>(value));
        return list_items(copy);
    }
    auto items = py::reinterpret_steal<py::tuple>(PyList_AsTuple(value.ptr()));
    if (!items) throw py::error_already_set();
    return items;
}

py::dict record(const py::dict& d, const char* key) { return as_dict(item(d, key)); }

py::sequence as_sequence(const py::handle& value) {
    return py::sequence(py::reinterpret_borrow<py::object>(value));
}

Vec3 vec3_from_sequence(const py::handle& value) {
    const py::sequence seq = as_sequence(value);
    if (seq.size() != 3) throw std::runtime_error("Expected length-3 sequence");
    Vec3 v;
    v.x = py::cast<double>(seq[0]);
    v.y = py::cast<double>(seq[1]);
    v.z = py::cast<double>(seq[2]);
    return v;
}

py::list vec3_to_list(const Vec3& v) {
    py::list out;
    out.append(v.x);
    out.append(v.y);
    out.append(v.z);
    return out;
}

}  // namespace tav::python
