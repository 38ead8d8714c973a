// The conversion of the caller's values into C++ numbers, strings and
// vectors, as pybind11's own casters do it, with every C API call that may
// run the caller's Python code (__float__, __index__, __int__, __bool__, a
// sequence's __len__, __iter__ or __getitem__, a generator) made through
// `python_code`: the exit never waits for such code (exit_gate.h).
// Exact floats, ints and bools, and exact lists and tuples of them, go
// through pybind11's casters as they are, since reading them runs no Python
// code. An exception that is no Exception (KeyboardInterrupt, SystemExit)
// raised by the caller's code is let through unchanged; any other failure
// is the cast error pybind11 gives.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "hooks.h"

namespace tav::python {

namespace py = pybind11;

// Lock held, right after a conversion call failed: throws the pending
// exception unless it is an Exception, which it clears, as pybind11 does.
void clear_ordinary_exception();

// py::cast's message for a value that does not convert.
[[noreturn]] void throw_cast_error(py::handle value);

// A new object that the caller's code made, or the pending error thrown.
inline py::object made_by_callers_code(PyObject* made) {
    py::object object = owned_or_thrown(made);
    keep_until_the_call_returns(object);
    return object;
}

template <typename T>
struct CallerValue;

template <typename T>
bool load_caller_value(T& out, py::handle src, bool convert) {
    return CallerValue<T>::load(out, src, convert);
}

// py::cast<T> of a value of the caller's.
template <typename T>
T caller_value(py::handle src) {
    T out{};
    if (!load_caller_value(out, src, true)) throw_cast_error(src);
    return out;
}

namespace caller_detail {

// Exact types only: a subclass test walks the type's bases, and a float
// subclass reads as fast through the guarded path.
inline bool number_runs_no_python_code(PyObject* o) {
    return PyFloat_CheckExact(o) || PyLong_CheckExact(o) || PyBool_Check(o);
}

template <typename T>
bool load_with_pybind11(T& out, py::handle src, bool convert) {
    py::detail::make_caster<T> caster;
    if (!caster.load(src, convert)) return false;
    out = py::detail::cast_op<T&&>(std::move(caster));
    return true;
}

}  // namespace caller_detail

// pybind11's arithmetic caster, step for step.
template <typename T>
struct CallerNumber {
    using Wide = std::conditional_t<sizeof(T) <= sizeof(long), long, long long>;
    using Integer = std::conditional_t<std::is_signed_v<T>, Wide, std::make_unsigned_t<Wide>>;
    using PyType = std::conditional_t<std::is_floating_point_v<T>, double, Integer>;

    static PyType read(PyObject* o) {
        if constexpr (std::is_floating_point_v<T>) {
            return python_code([o] { return PyFloat_AsDouble(o); });
        } else if constexpr (std::is_unsigned_v<PyType> && sizeof(PyType) <= sizeof(unsigned long)) {
            return python_code([o] { return PyLong_AsUnsignedLong(o); });
        } else if constexpr (std::is_unsigned_v<PyType>) {
            return python_code([o] { return PyLong_AsUnsignedLongLong(o); });
        } else if constexpr (sizeof(PyType) <= sizeof(long)) {
            return python_code([o] { return PyLong_AsLong(o); });
        } else {
            return python_code([o] { return PyLong_AsLongLong(o); });
        }
    }

    static bool load(T& out, py::handle src, bool convert) {
        if (!src) return false;
        PyObject* const o = src.ptr();
        if (caller_detail::number_runs_no_python_code(o)) return caller_detail::load_with_pybind11(out, src, convert);
        if constexpr (std::is_floating_point_v<T>) {
            if (!convert) return false;
        } else if (PyFloat_Check(o) || (!convert && !PyLong_Check(o) && PyIndex_Check(o) == 0)) {
            return false;
        }
        const PyType value = read(o);
        const bool error = value == static_cast<PyType>(-1) && PyErr_Occurred() != nullptr;
        const bool narrowed = std::is_integral_v<T> && sizeof(PyType) != sizeof(T) &&
                              value != static_cast<PyType>(static_cast<T>(value));
        if (error || narrowed) {
            clear_ordinary_exception();
            if (error && convert && PyNumber_Check(o) != 0) {
                PyObject* const converted = python_code([o] {
                    return std::is_floating_point_v<T> ? PyNumber_Float(o) : PyNumber_Long(o);
                });
                if (converted == nullptr) {
                    clear_ordinary_exception();
                    return false;
                }
                return load(out, py::reinterpret_steal<py::object>(converted), false);
            }
            return false;
        }
        out = static_cast<T>(value);
        return true;
    }
};

template <typename T>
struct CallerValue : CallerNumber<T> {
    static_assert(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>, "no guarded conversion for this type");
};

// pybind11's bool caster: True, False, None, and whatever __bool__ says.
template <>
struct CallerValue<bool> {
    static bool load(bool& out, py::handle src, bool convert);
};

// Strings, bytes and bytearrays read without Python code.
template <>
struct CallerValue<std::string> {
    static bool load(std::string& out, py::handle src, bool convert) {
        return caller_detail::load_with_pybind11(out, src, convert);
    }
};

// pybind11's list caster: a sequence (no str or bytes) iterated, or a
// generator, set or view taken as tuple() takes it.
template <typename E>
struct CallerValue<std::vector<E>> {
    static bool load_elements(std::vector<E>& out, py::handle items, bool convert) {
        out.clear();
        if (PyList_CheckExact(items.ptr()) || PyTuple_CheckExact(items.ptr())) {
            out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.ptr())));
            // Each element is read anew: its conversion may change the list.
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.ptr()); ++i) {
                const auto element = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(items.ptr(), i));
                E value{};
                if (!load_caller_value(value, element, convert)) return false;
                out.push_back(std::move(value));
            }
            return true;
        }
        PyObject* const o = items.ptr();
        const Py_ssize_t size = python_code([o] { return PySequence_Size(o); });
        if (size == -1) throw py::error_already_set();
        out.reserve(static_cast<std::size_t>(size));
        const py::object iterator = made_by_callers_code(python_code([o] { return PyObject_GetIter(o); }));
        for (;;) {
            PyObject* const next = python_code([&iterator] { return PyIter_Next(iterator.ptr()); });
            if (next == nullptr) break;
            const py::object element = made_by_callers_code(next);
            E value{};
            if (!load_caller_value(value, element, convert)) return false;
            out.push_back(std::move(value));
        }
        if (PyErr_Occurred() != nullptr) throw py::error_already_set();
        return true;
    }

    static bool load(std::vector<E>& out, py::handle src, bool convert) {
        if (!py::detail::object_is_convertible_to_std_vector(src)) return false;
        if (py::isinstance<py::sequence>(src)) return load_elements(out, src, convert);
        if (!convert) return false;
        PyObject* const o = src.ptr();
        const py::object items = made_by_callers_code(python_code([o] { return PySequence_Tuple(o); }));
        return load_elements(out, items, convert);
    }
};

// An argument of a module function converted as a CallerValue; its
// signature shows T's.
template <typename T>
struct Arg {
    T value;
};

template <typename T, typename = void>
struct ArgOf {
    using type = T;
};
template <typename T>
struct ArgOf<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
    using type = Arg<T>;
};
template <typename E>
struct ArgOf<std::vector<E>> {
    using type = Arg<std::vector<E>>;
};

template <typename T>
T&& unwrapped(T&& value) {
    return std::forward<T>(value);
}
template <typename T>
T unwrapped(Arg<T>&& arg) {
    return std::move(arg.value);
}

// `f` with its numbers and vectors taken as CallerValues, for m.def.
template <typename R, typename... A>
auto with_caller_values(R (*f)(A...)) {
    return [f](typename ArgOf<A>::type... args) -> R { return f(unwrapped(std::move(args))...); };
}

}  // namespace tav::python

namespace pybind11::detail {

template <typename T>
struct type_caster<tav::python::Arg<T>> {
    PYBIND11_TYPE_CASTER(tav::python::Arg<T>, make_caster<T>::name);

    bool load(handle src, bool convert) { return tav::python::load_caller_value(value.value, src, convert); }
};

}  // namespace pybind11::detail
