#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

namespace {
template <class T>
T read_param(const py::dict& spec, const char* key, T fallback) {
    const py::str name(key);
    if (!spec.contains(name)) {
        return fallback;
    }
    const py::object value = spec[name];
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
