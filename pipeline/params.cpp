#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

py::object spec_value(const py::dict& spec, const char* key) {
    const py::str name(key);
    if (PyDict_CheckExact(spec.ptr())) {
#if PY_VERSION_HEX >= 0x030D0000
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(spec.ptr(), name.ptr(), &value) < 0) {
            throw py::error_already_set();
        }
        return py::reinterpret_steal<py::object>(value);  // null when absent
#else
        // A borrowed reference, taken over before any other Python code runs.
        PyObject* value = PyDict_GetItemWithError(spec.ptr(), name.ptr());
        if (value == nullptr && PyErr_Occurred()) {
            throw py::error_already_set();
        }
        return py::reinterpret_borrow<py::object>(value);  // null when absent
#endif
    }
    if (!spec.contains(name)) {
        return py::object();
    }
    PyObject* value = PyObject_GetItem(spec.ptr(), name.ptr());
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(value);
}

namespace {
template <class T>
T read_param(const py::dict& spec, const char* key, T fallback) {
    const py::object value = spec_value(spec, key);
    if (!value) {
        return fallback;
    }
    return value.cast<T>();
}
}  // namespace

float float_param(const py::dict& spec, const char* key, float fallback) {
    return read_param<float>(spec, key, fallback);
}

int int_param(const py::dict& spec, const char* key, int fallback) {
    return read_param<int>(spec, key, fallback);
}

}  // namespace ondra
