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

namespace {

// A dict or a tuple made of the caller's value by the caller's own code.
template <typename Made>
Made made_by(PyObject* made) {
    return py::reinterpret_steal<Made>(owned_or_thrown(made).release());
}

bool exact_list_or_tuple(const py::handle& value) {
    return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr());
}

}  // namespace

// A dict subclass may look its items up in Python code.
py::object item(const py::dict& d, const char* key) {
    if (PyDict_CheckExact(d.ptr())) return d[key];
    const py::str name(key);
    PyObject* const raw = d.ptr();
    PyObject* const k = name.ptr();
    return owned_or_thrown(python_code([raw, k] { return PyObject_GetItem(raw, k); }));
}

py::dict as_dict(const py::handle& value) {
    if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
    PyObject* const raw = value.ptr();
    return made_by<py::dict>(
        python_code([raw] { return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), raw); }));
}

py::tuple list_items(const py::handle& value) {
    if (!PyList_Check(value.ptr())) {
        PyObject* const raw = value.ptr();
        const auto copy = made_by<py::list>(python_code([raw] { return PySequence_List(raw); }));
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

std::size_t sequence_size(const py::sequence& seq) {
    if (exact_list_or_tuple(seq)) return seq.size();
    PyObject* const raw = seq.ptr();
    const Py_ssize_t size = python_code([raw] { return PySequence_Size(raw); });
    if (size == -1) throw py::error_already_set();
    return static_cast<std::size_t>(size);
}

py::object sequence_item(const py::sequence& seq, std::size_t index) {
    if (exact_list_or_tuple(seq)) return seq[index];
    PyObject* const raw = seq.ptr();
    const auto at = static_cast<Py_ssize_t>(index);
    return owned_or_thrown(python_code([raw, at] { return PySequence_GetItem(raw, at); }));
}

Vec3 vec3_from_sequence(const py::handle& value) {
    const py::sequence seq = as_sequence(value);
    if (sequence_size(seq) != 3) throw std::runtime_error("Expected length-3 sequence");
    Vec3 v;
    v.x = caller_value<double>(sequence_item(seq, 0));
    v.y = caller_value<double>(sequence_item(seq, 1));
    v.z = caller_value<double>(sequence_item(seq, 2));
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
