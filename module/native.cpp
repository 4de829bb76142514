#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pipeline/driver.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"
#include "pipeline/package/stream.hpp"

namespace py = pybind11;

namespace {

// The effect types of this build with their parameter tables, as plain data:
// the core's, and with `include_package` the package's own after them.
py::list effect_catalog(bool include_package) {
    const std::vector<ondra::EffectType>& all = ondra::package_effect_types();
    const std::size_t count = include_package ? all.size() : ondra::effect_types().size();
    py::list types;
    for (std::size_t t = 0; t < count; ++t) {
        const ondra::EffectType& type = all[t];
        py::list params;
        for (const ondra::ParamInfo& p : type.params) {
            py::dict param;
            param["key"] = p.key;
            if (std::string(p.kind) == "audio") {
                param["default"] = py::none();  // no default: the key must be given
                param["example"] = py::none();
            } else if (p.integer) {
                param["default"] = static_cast<int>(p.default_value);
                param["example"] = static_cast<int>(p.example);
            } else {
                param["default"] = static_cast<double>(p.default_value);
                param["example"] = static_cast<double>(p.example);
            }
            param["unit"] = p.unit;
            param["clamp"] = p.clamp;
            param["integer"] = p.integer;
            param["acts"] = p.acts;
            param["sizes_memory"] = p.sizes_memory;
            param["listed"] = p.listed;
            py::dict probe;
            if (p.probe_key != nullptr) {
                probe[p.probe_key] = static_cast<double>(p.probe_value);
            }
            param["probe"] = probe;
            param["kind"] = p.kind;
            params.append(param);
        }
        py::dict entry;
        entry["name"] = type.name;
        entry["family"] = type.family;
        entry["summary"] = type.summary;
        entry["params"] = params;
        types.append(entry);
    }
    return types;
}

}  // namespace

// The ondra package's own native module, built from the same effect and
// pipeline sources as _ondra_core.
PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native parts of the ondra package: streaming effect chains and the effect catalogue.";

    m.def("effect_catalog", &effect_catalog, py::arg("include_package") = false, R"doc(
The effect types of this build, in catalogue order, as a list of dicts: the
core's types, and with include_package=True the package's own types after
them (those that only process and Stream run). Each type: name, family,
summary and params, the keys in the order the core reads them. Each key: key,
default, unit ("dB", "ms", "Hz" or ""), clamp (in words), example (a value
that audibly differs from the default), integer, acts (False: read but without
effect on this type), sizes_memory, listed (the order among the acting keys in
listings), probe (other keys it needs set to act, with values) and kind
("number", or "audio" for an array of samples such as an impulse response,
whose default and example are None: it has to be given).
)doc");

    m.def(
        "process",
        [](const ondra::InputArray& input, int sample_rate, const py::list& specs,
           std::size_t block_size, unsigned workers) {
            return ondra::run_pipeline(input, sample_rate, specs, block_size, workers,
                                       ondra::package_effect_types());
        },
        py::arg("input"), py::arg("sample_rate"), py::arg("specs"), py::arg("block_size") = 2048,
        py::arg("workers") = 1, R"doc(
process_pipeline with every effect type of the package (the core's and its
own): the same conversions, checks, messages and bits for the core's types.
A chain whose effects look ahead is compensated: the output keeps the input's
shape and stays aligned with it.
)doc");

    py::class_<ondra::Stream>(m, "Stream", R"doc(
An effect chain whose state carries on from one call to the next.

Stream(specs, sample_rate, channels, block_size=2048, workers=1)

specs are decoded as process_pipeline decodes them (a bad spec raises here).
Processing the chunks of a signal one after the other gives the samples that
process_pipeline gives for the whole signal. The interpreter lock is released
while a chunk is processed; a Stream serves one call at a time.
)doc")
        .def(py::init<const py::list&, int, int, std::size_t, unsigned>(), py::arg("specs"),
             py::arg("sample_rate"), py::arg("channels"), py::arg("block_size") = 2048,
             py::arg("workers") = 1)
        .def("process", &ondra::Stream::process, py::arg("chunk"), py::kw_only(),
             py::arg("out") = py::none(),
             "Processes a (frames, channels) chunk and returns the result: a new float32 "
             "array, or `out` (a writable C-contiguous float32 array of the chunk's shape, "
             "possibly the chunk itself) filled in place.")
        .def("tail", &ondra::Stream::tail, py::arg("frames"),
             "Processes `frames` frames of silence (the chain rings out) and returns them.")
        .def("reset", &ondra::Stream::reset, "Back to silent state, as if just built.")
        .def_property_readonly("frames", &ondra::Stream::frames,
                               "Frames processed since construction or the last reset.")
        .def_property_readonly("sample_rate", &ondra::Stream::sample_rate, "Sample rate, Hz.")
        .def_property_readonly("channels", &ondra::Stream::channels)
        .def_property_readonly("block_size", &ondra::Stream::block_size,
                               "Frames per processing block.")
        .def_property_readonly("workers", &ondra::Stream::workers)
        .def_property_readonly("latency", &ondra::Stream::latency,
                               "Frames by which the output lags the input (the effects' "
                               "look-aheads added up; process compensates them, a Stream does not).")
        .def_property_readonly("ring_frames", &ondra::Stream::ring_frames,
                               "The longest ring-out any effect of the chain declares, frames: how "
                               "long the output may still sound after the input falls silent "
                               "(a reverb's decay, an impulse response's length, with its latency).")
        .def("__len__", &ondra::Stream::size, "The number of effects in the chain.")
        .def("__repr__", [](const ondra::Stream& s) {
            return "<ondra.Stream: " + std::to_string(s.size()) + " effect(s), " +
                   std::to_string(s.sample_rate()) + " Hz, " + std::to_string(s.channels()) +
                   " channel(s), " + std::to_string(s.frames()) + " frames processed>";
        });
}
