#include "pipeline/chain.hpp"

#include <stdexcept>
#include <string>

#include "pipeline/factory.hpp"
#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

// Raises RuntimeError("Unknown effect type: <type>") with the type text kept
// whole: embedded NUL bytes survive, and bytes that are not UTF-8 are shown as
// backslash escapes instead of turning the error into a decoding error.
[[noreturn]] void throw_unknown_type(const std::string& type) {
    const std::string message = "Unknown effect type: " + type;
    py::object text = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                             "backslashreplace"));
    if (!text) {
        throw py::error_already_set();
    }
    PyErr_SetObject(PyExc_RuntimeError, text.ptr());
    throw py::error_already_set();
}

}  // namespace

std::unique_ptr<Effect> build_effect(const py::handle item, int sample_rate, int channels,
                                     const std::vector<EffectType>& types) {
    // A dict (or subclass) is used as it is; anything else goes through dict().
    const py::dict spec(py::reinterpret_borrow<py::object>(item));
    const py::object type_value = spec_value(spec, "type");
    if (!type_value) {
        throw std::runtime_error("Effect spec is missing the 'type' field.");
    }
    const std::string type = type_value.cast<std::string>();
    std::unique_ptr<Effect> effect = make_effect(type, spec, sample_rate, channels, types);
    if (!effect) {
        throw_unknown_type(type);
    }
    return effect;
}

EffectChain build_chain(const py::list& specs, int sample_rate, int channels,
                        const std::vector<EffectType>& types) {
    // The list is read by index with its current length each time, since the
    // conversions can run Python code that changes it.
    EffectChain chain(specs.size());
    StatePlan plan;
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const py::object item = specs[i];
        const std::size_t reserved = plan.reserved_bytes();
        std::unique_ptr<Effect> effect = build_effect(item, sample_rate, channels, types);
        chain.append(std::move(effect), plan.reserved_bytes() - reserved);
    }
    chain.adopt_state(plan.take());
    return chain;
}

}  // namespace ondra
