// The ways a converter reads a value out of a dict, each with the exception
// it raises. Every converter of the binding layer goes through these.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "caller_values.h"
#include "records.h"

namespace tav::python {

namespace py = pybind11;

inline constexpr const char* kMissingRequiredKey = "Missing required key: ";

// Lock held, at the module's import: learns how to tell, without running
// Python code, that a dict's lookups run none.
void prepare_dict_access();

// Membership test of the optional form; a failing lookup propagates.
bool has_key(const py::dict& d, const char* key);

[[noreturn]] void throw_missing_key(const char* key);

// Item form: subscripting, so an absent key raises KeyError.
py::object item(const py::dict& d, const char* key);

// Required form: membership test, then a converting cast.
template <typename T>
T require_value(const py::dict& d, const char* key) {
    if (!has_key(d, key)) throw_missing_key(key);
    return caller_value<T>(item(d, key));
}

std::string require_string(const py::dict& d, const char* key);
double require_double(const py::dict& d, const char* key);
std::int32_t require_int(const py::dict& d, const char* key);
std::vector<std::string> require_string_list(const py::dict& d, const char* key);

// Optional form: the field keeps its default when the key is absent.
template <typename T>
void read_optional(const py::dict& d, const char* key, T& field) {
    if (has_key(d, key)) field = caller_value<T>(item(d, key));
}

// A dict is taken as it is, anything else goes through dict().
py::dict as_dict(const py::handle& value);
// The elements of a list, or of any other iterable through list(), as a
// private tuple taken once before any element is converted: a conversion
// may run Python code (__float__, __index__, a mapping's keys()) that empties
// or grows the caller's list, and the tuple, kept until the call returns,
// keeps each element alive. A list subclass gives its own items, whatever its
// __iter__ does.
py::tuple list_items(const py::handle& value);

// Record form.
py::dict record(const py::dict& d, const char* key);

// List form: each element turned into a dict and converted, in order.
template <typename Convert>
auto read_records(const py::handle& value, Convert convert)
    -> std::vector<decltype(convert(std::declval<const py::dict&>()))> {
    std::vector<decltype(convert(std::declval<const py::dict&>()))> out;
    const py::tuple elements = list_items(value);
    out.reserve(elements.size());
    for (const py::handle element : elements) out.push_back(convert(as_dict(element)));
    return out;
}

template <typename Convert>
auto read_list(const py::dict& d, const char* key, Convert convert) {
    return read_records(item(d, key), convert);
}

template <typename Convert>
auto read_optional_list(const py::dict& d, const char* key, Convert convert) {
    if (!has_key(d, key)) {
        return decltype(read_records(py::handle(), convert)){};
    }
    return read_records(item(d, key), convert);
}

// Vector form: a sequence of exactly three numbers.
Vec3 vec3_from_sequence(const py::handle& value);
py::list vec3_to_list(const Vec3& v);

// The sequence protocol check shared by the vector form and the other
// fixed-length sequences (TypeError naming the type otherwise).
py::sequence as_sequence(const py::handle& value);
// Its length and its elements, as pybind11's size() and [] read them.
std::size_t sequence_size(const py::sequence& seq);
py::object sequence_item(const py::sequence& seq, std::size_t index);

}  // namespace tav::python
