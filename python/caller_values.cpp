/*
 * Holds the out-of-line parts of the guarded conversions declared in caller_values.h: clearing the
 * error a failed conversion leaves, raising pybind11's cast error, and the bool loader. The bool
 * loader passes True, False, None and exact ints and floats to pybind11's caster. For any other
 * object it calls the type's nb_bool slot through python_code, so a caller's __bool__ runs only
 * that way.
 */
#include "caller_values.h"

#include <cstring>

namespace tav::python {

namespace {

// NumPy's bool converts without convert, as in pybind11.
bool is_numpy_bool(PyObject* o) {
    // Compares the type name as text, in both spellings, so NumPy need not be imported.
    const char* const name = Py_TYPE(o)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

}  // namespace

void clear_ordinary_exception() {
    // A pending error that is not an Exception (KeyboardInterrupt, SystemExit) is rethrown; any
    // other is cleared, and clearing with nothing pending does nothing.
    if (PyErr_Occurred() != nullptr && PyErr_ExceptionMatches(PyExc_Exception) == 0) throw py::error_already_set();
    PyErr_Clear();
}

void throw_cast_error(py::handle value) {
    PyObject* const type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
    // The type's str goes through python_code, because a metaclass __str__ can run caller code.
    const py::object name = owned_or_thrown(python_code([type] { return PyObject_Str(type); }));
    throw py::cast_error("Unable to cast Python instance of type " + name.cast<std::string>() +
                         " to C++ type '?' (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode "
                         "for details)");
}

bool CallerValue<bool>::load(bool& out, py::handle src, bool convert) {
    if (!src) return false;
    PyObject* const o = src.ptr();
    // These types read without running Python code, so pybind11's caster handles them directly.
    if (o == Py_True || o == Py_False || o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o)) {
        return caller_detail::load_with_pybind11(out, src, convert);
    }
    // Without convert, only NumPy bools are read further.
    if (!convert && !is_numpy_bool(o)) return false;
    int truth = -1;
    PyNumberMethods* const number = Py_TYPE(o)->tp_as_number;
    if (number != nullptr && number->nb_bool != nullptr) {
        truth = python_code([o, number] { return number->nb_bool(o); });
    }
    // nb_bool returns -1 on error, and truth stays -1 when the type has no such slot; both cases
    // clear the error and return false.
    if (truth == 0 || truth == 1) {
        out = truth != 0;
        return true;
    }
    clear_ordinary_exception();
    return false;
}

}  // namespace tav::python
