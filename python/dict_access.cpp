#include "dict_access.h"

#include <cstddef>
#include <stdexcept>

namespace tav::python {

namespace {

// CPython's own kind of a dict's key table, read where the interpreter
// keeps it: every kind but the general one holds exact str keys alone,
// whose comparisons with a str run no Python code. The place is checked at
// the import on dicts of known kinds; where it does not hold, the keys are
// looked at.
constexpr std::size_t kKeysKindOffset = sizeof(Py_ssize_t) + 2;
constexpr unsigned char kGeneralKeys = 0;

unsigned char keys_kind(PyObject* d) {
    const auto* keys = reinterpret_cast<const unsigned char*>(reinterpret_cast<PyDictObject*>(d)->ma_keys);
    return keys[kKeysKindOffset];
}

bool keys_kind_is_where_expected() {
    const py::dict text_keys;
    text_keys["x"] = 1;
    py::dict mixed_keys;
    mixed_keys["x"] = 1;
    mixed_keys[py::int_(1)] = 1;
    return keys_kind(text_keys.ptr()) != kGeneralKeys && keys_kind(mixed_keys.ptr()) == kGeneralKeys;
}

// Set once at the import.
bool keys_kind_readable = false;

[[gnu::noinline]] bool keys_are_exact_strs(PyObject* d) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(d, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) return false;
    }
    return true;
}

// A lookup by a str runs Python code where the dict is a subclass, or holds
// a key of another type, whose __eq__ a matching hash calls.
inline bool lookup_runs_no_python_code(const py::dict& d) {
    PyObject* const raw = d.ptr();
    if (!PyDict_CheckExact(raw)) return false;
    if (keys_kind_readable && keys_kind(raw) != kGeneralKeys) return true;
    return keys_are_exact_strs(raw);
}

[[gnu::noinline]] bool has_key_in_callers_code(const py::dict& d, const char* key) {
    const py::str name(key);
    PyObject* const raw = d.ptr();
    PyObject* const k = name.ptr();
    const int found = python_code([raw, k] { return PyDict_Contains(raw, k); });
    if (found == -1) throw py::error_already_set();
    return found == 1;
}

[[gnu::noinline]] py::object item_in_callers_code(const py::dict& d, const char* key) {
    const py::str name(key);
    PyObject* const raw = d.ptr();
    PyObject* const k = name.ptr();
    return made_by_callers_code(python_code([raw, k] { return PyObject_GetItem(raw, k); }));
}

}  // namespace

void prepare_dict_access() { keys_kind_readable = keys_kind_is_where_expected(); }

bool has_key(const py::dict& d, const char* key) {
    if (lookup_runs_no_python_code(d)) return d.contains(key);
    return has_key_in_callers_code(d, key);
}

void throw_missing_key(const char* key) { throw std::runtime_error(std::string(kMissingRequiredKey) + key); }

std::string require_string(const py::dict& d, const char* key) { return require_value<std::string>(d, key); }

double require_double(const py::dict& d, const char* key) { return require_value<double>(d, key); }

std::int32_t require_int(const py::dict& d, const char* key) { return require_value<std::int32_t>(d, key); }

std::vector<std::string> require_string_list(const py::dict& d, const char* key) {
    return require_value<std::vector<std::string>>(d, key);
}

namespace {

bool exact_list_or_tuple(const py::handle& value) {
    return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr());
}

}  // namespace

// A dict subclass may look its items up in Python code.
py::object item(const py::dict& d, const char* key) {
    if (lookup_runs_no_python_code(d)) return d[key];
    return item_in_callers_code(d, key);
}

py::dict as_dict(const py::handle& value) {
    if (PyDict_Check(value.ptr())) return py::reinterpret_borrow<py::dict>(value);
    PyObject* const raw = value.ptr();
    return py::reinterpret_steal<py::dict>(made_by_callers_code(python_code([raw] {
        return PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), raw);
    })).release());
}

py::tuple list_items(const py::handle& value) {
    if (!PyList_Check(value.ptr())) {
        PyObject* const raw = value.ptr();
        // The tuple made of it keeps its elements.
        const auto copy =
            py::reinterpret_steal<py::list>(owned_or_thrown(python_code([raw] { return PySequence_List(raw); })).release());
        return list_items(copy);
    }
    // Kept: the caller's code may empty the list while its elements convert.
    return py::reinterpret_steal<py::tuple>(made_by_callers_code(PyList_AsTuple(value.ptr())).release());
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
    return made_by_callers_code(python_code([raw, at] { return PySequence_GetItem(raw, at); }));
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
