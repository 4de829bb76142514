#include "levels/binding.hpp"

#include <cstring>
#include <string>

#include <pybind11/numpy.h>

#include "levels/output_levels.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

// A Python int of 0 ... 2^128 - 1 (a PCG64 state or increment).
u128 to_u128(const py::int_& value, const char* what) {
    py::bytes raw;
    try {
        raw = value.attr("to_bytes")(16, "little");
    } catch (py::error_already_set&) {
        throw py::value_error(std::string(what) + " must be an integer from 0 to 2^128 - 1.");
    }
    const std::string bytes = raw;
    u128 out = 0;
    std::memcpy(&out, bytes.data(), sizeof out);
    return out;
}

py::int_ from_u128(u128 value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    return py::module_::import("builtins").attr("int").attr("from_bytes")(py::bytes(bytes, sizeof bytes), "little");
}

// The float32 samples of a C-contiguous array (any shape), without a copy.
py::array checked(const py::array& chunk, bool writable) {
    if (!py::isinstance<py::array_t<float>>(chunk) || !(chunk.flags() & py::array::c_style)) {
        throw py::type_error("the chunk must be a C-contiguous float32 array.");
    }
    if (writable && !chunk.writeable()) {
        throw py::value_error("the chunk must be writable (it is changed in place).");
    }
    return chunk;
}

}  // namespace

void bind_output_levels(py::module_& m) {
    py::class_<OutputLevels>(m, "OutputLevels", R"doc(
What an output chunk goes through before it is written, in one pass, in
place: gain (float32 multiply), TPDF dither of +-1 step of a dither_bits
integer format (0: none) from a PCG64 generator at (state, increment) as
NumPy's PCG64 holds them, drawing as two Generator.random arrays would, and
counting the samples a clip_bits integer format (0: none) cannot hold, with
the largest absolute value. ondra.levels.OutputLevels is its face.
)doc")
        .def(py::init([](float gain, int dither_bits, const py::int_& state, const py::int_& increment,
                         int clip_bits) {
                 return OutputLevels(gain, dither_bits, to_u128(state, "state"), to_u128(increment, "increment"),
                                     clip_bits);
             }),
             py::arg("gain") = 1.0f, py::arg("dither_bits") = 0, py::arg("state") = py::int_(0),
             py::arg("increment") = py::int_(0), py::arg("clip_bits") = 0)
        .def(
            "apply",
            [](OutputLevels& self, const py::array& chunk) {
                py::array a = checked(chunk, true);
                float* data = static_cast<float*>(a.mutable_data());
                const std::size_t n = static_cast<std::size_t>(a.size());
                py::gil_scoped_release release;
                return self.apply(data, n);
            },
            py::arg("chunk"), "Applies the pass to the chunk in place; returns the samples that clip.")
        .def(
            "count",
            [](OutputLevels& self, const py::array& chunk) {
                const py::array a = checked(chunk, false);
                const float* data = static_cast<const float*>(a.data());
                const std::size_t n = static_cast<std::size_t>(a.size());
                py::gil_scoped_release release;
                return self.count(data, n);
            },
            py::arg("chunk"), "Counts the chunk's clipping samples (and its peak) without changing it.")
        .def_property_readonly("clipped", &OutputLevels::clipped, "Samples that clipped so far.")
        .def_property_readonly("peak", [](const OutputLevels& self) { return static_cast<double>(self.peak()); },
                               "The largest absolute sample value so far (NaN skipped).")
        .def_property_readonly("state", [](const OutputLevels& self) { return from_u128(self.generator().state()); },
                               "The generator's state now (NumPy's bit_generator.state['state']['state']).");
}

}  // namespace ondra
