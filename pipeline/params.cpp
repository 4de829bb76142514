#include "pipeline/params.hpp"

#include <climits>
#include <cstring>
#include <string>

#include <pybind11/numpy.h>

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

AudioValue audio_param(const py::dict& spec, const char* key) {
    AudioValue audio;
    const py::object value = spec_value(spec, key);
    if (!value) {
        return audio;
    }
    using Samples = py::array_t<float, py::array::c_style | py::array::forcecast>;
    const std::string shape_rule = std::string("\"") + key +
                                   "\" must be an array of samples shaped (frames,) or (frames, channels)";
    Samples array = Samples::ensure(value);
    if (!array) {
        PyErr_Clear();
        throw py::value_error(shape_rule + ", not " +
                              py::str(py::type::of(value).attr("__name__")).cast<std::string>() + ".");
    }
    if (array.ndim() != 1 && array.ndim() != 2) {
        throw py::value_error(shape_rule + "; it has " + std::to_string(array.ndim()) + " dimensions.");
    }
    const py::ssize_t width = array.ndim() == 2 ? array.shape(1) : 1;
    if (width > INT_MAX) {
        throw py::value_error(shape_rule + "; it has too many channels.");
    }
    audio.frames = static_cast<std::size_t>(array.shape(0));
    audio.channels = static_cast<int>(width);
    audio.given = true;
    const std::size_t count = static_cast<std::size_t>(array.size());
    audio.samples.resize(count);
    if (count != 0) {
        std::memcpy(audio.samples.data(), array.data(), count * sizeof(float));
    }
    return audio;
}

}  // namespace ondra
