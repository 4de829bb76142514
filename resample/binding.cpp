#include "resample/binding.hpp"

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "pipeline/driver.hpp"
#include "resample/resampler.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

ResampleQuality parse_quality(const std::string& name) {
    for (ResampleQuality q : {ResampleQuality::fast, ResampleQuality::high, ResampleQuality::best}) {
        if (name == resample_quality_info(q).name) {
            return q;
        }
    }
    throw py::value_error("quality must be 'fast', 'high' or 'best', got '" + name + "'.");
}

int channels_of(const InputArray& audio) {
    if (audio.ndim() != 2) {
        throw py::value_error("Audio buffers must have exactly 2 dimensions: (frames, channels).");
    }
    if (audio.shape(1) < 1 || audio.shape(1) > INT_MAX) {
        throw py::value_error("Audio buffers must have between 1 and 2^31 - 1 channels.");
    }
    return static_cast<int>(audio.shape(1));
}

py::array_t<float> frames_array(std::uint64_t frames, int channels) {
    if (frames > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(float) / static_cast<unsigned>(channels)) {
        throw std::bad_alloc();
    }
    return py::array_t<float>({static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(channels)});
}

// The Python face of a Resampler: converts arrays, releases the interpreter
// lock while it computes, and serves one call at a time.
class PyResampler {
public:
    PyResampler(std::int64_t source_rate, std::int64_t target_rate, int channels,
                const std::string& quality)
        : resampler_(source_rate, target_rate, channels, parse_quality(quality)) {}

    py::array_t<float> process(const InputArray& chunk) {
        Use use(*this);
        const int channels = channels_of(chunk);
        if (channels != resampler_.channels()) {
            throw py::value_error("This Resampler was built for " + std::to_string(resampler_.channels()) +
                                  " channel(s); the chunk has " + std::to_string(channels) + ".");
        }
        const std::size_t frames = static_cast<std::size_t>(chunk.shape(0));
        py::array_t<float> out = frames_array(resampler_.ready_after(frames), channels);
        const float* in = chunk.data();
        float* dst = out.mutable_data();
        {
            py::gil_scoped_release release;
            resampler_.process(in, frames, dst);
        }
        return out;
    }

    py::array_t<float> flush() {
        Use use(*this);
        py::array_t<float> out = frames_array(resampler_.pending(), resampler_.channels());
        float* dst = out.mutable_data();
        {
            py::gil_scoped_release release;
            resampler_.flush(dst);
        }
        return out;
    }

    void reset() {
        Use use(*this);
        resampler_.reset();
    }

    const Resampler& get() const { return resampler_; }

private:
    class Use {
    public:
        explicit Use(PyResampler& owner) : owner_(owner) {
            bool expected = false;
            if (!owner_.busy_.compare_exchange_strong(expected, true)) {
                throw std::runtime_error(
                    "This Resampler is in use by another thread; it serves one call at a time.");
            }
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { owner_.busy_.store(false); }

    private:
        PyResampler& owner_;
    };

    Resampler resampler_;
    std::atomic<bool> busy_{false};
};

py::array_t<float> resample_array(const InputArray& input, std::int64_t source_rate,
                                  std::int64_t target_rate, const std::string& quality) {
    const int channels = channels_of(input);
    Resampler resampler(source_rate, target_rate, channels, parse_quality(quality));
    const std::size_t frames = static_cast<std::size_t>(input.shape(0));
    py::array_t<float> out =
        frames_array(resampled_length(frames, source_rate, target_rate), channels);
    const float* in = input.data();
    float* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        const std::size_t head = resampler.process(in, frames, dst);
        resampler.flush(dst + head * static_cast<std::size_t>(channels));
    }
    return out;
}

}  // namespace

void bind_resampler(py::module_& m) {
    m.def("resample", &resample_array, py::arg("input"), py::arg("source_rate"), py::arg("target_rate"),
          py::arg("quality") = "high", R"doc(
Resamples a (frames, channels) float32 buffer from source_rate to target_rate
(Hz) and returns resampled_length(frames, ...) frames: output frame k is the
signal at time k / target_rate. quality is 'fast', 'high' or 'best'.
)doc");

    m.def("resampled_length", &resampled_length, py::arg("frames"), py::arg("source_rate"),
          py::arg("target_rate"),
          "Output frames of a signal of `frames` input frames: ceil(frames * target_rate / source_rate).");

    py::class_<PyResampler>(m, "Resampler", R"doc(
A sample-rate converter fed in chunks.

Resampler(source_rate, target_rate, channels, quality='high')

process(chunk) returns the output frames that chunk completes, flush() the
rest (and starts over); the outputs concatenated are resample() of the whole
signal, bit for bit, for any chunking. The interpreter lock is released while
it computes; a Resampler serves one call at a time.
)doc")
        .def(py::init<std::int64_t, std::int64_t, int, const std::string&>(), py::arg("source_rate"),
             py::arg("target_rate"), py::arg("channels"), py::arg("quality") = "high")
        .def("process", &PyResampler::process, py::arg("chunk"),
             "Takes a (frames, channels) chunk; returns the output frames it completes.")
        .def("flush", &PyResampler::flush,
             "Returns the remaining output frames (the input taken as silent after its end) and "
             "starts over as new.")
        .def("reset", &PyResampler::reset, "Back to the state of a new resampler.")
        .def_property_readonly("source_rate", [](const PyResampler& r) { return r.get().source_rate(); })
        .def_property_readonly("target_rate", [](const PyResampler& r) { return r.get().target_rate(); })
        .def_property_readonly("channels", [](const PyResampler& r) { return r.get().channels(); })
        .def_property_readonly("quality",
                               [](const PyResampler& r) { return resample_quality_info(r.get().quality()).name; })
        .def_property_readonly("taps", [](const PyResampler& r) { return r.get().filter().taps(); },
                               "Length of the sharp stage's filter (the one that cuts at the lower Nyquist), in its input frames.")
        .def_property_readonly("stages", [](const PyResampler& r) { return r.get().stages(); },
                               "Filter stages: half-band stages that halve the rate, then the sharp one.")
        .def_property_readonly("phases", [](const PyResampler& r) { return r.get().filter().phases(); },
                               "Rows of the coefficient table.")
        .def_property_readonly("interpolated",
                               [](const PyResampler& r) { return r.get().filter().interpolated(); },
                               "True where the ratio needs more phases than a table holds and "
                               "positions between rows are interpolated.")
        .def_property_readonly("frames_in", [](const PyResampler& r) { return r.get().frames_in(); },
                               "Input frames taken since the start.")
        .def_property_readonly("frames_out", [](const PyResampler& r) { return r.get().frames_out(); },
                               "Output frames given since the start.")
        .def_property_readonly("pending", [](const PyResampler& r) { return r.get().pending(); },
                               "Output frames flush() would give now.");
}

}  // namespace ondra
