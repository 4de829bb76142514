#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <optional>

#include "codec/audio_file.hpp"
#include "meters/k_weighting.hpp"
#include "levels/binding.hpp"
#include "meters/level_meter.hpp"
#include "pipeline/driver.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/package/registry.hpp"
#include "pipeline/package/stream.hpp"
#include "resample/binding.hpp"

namespace py = pybind11;

namespace {

const char* kind_name(ondra::ParamKind kind) {
    switch (kind) {
        case ondra::ParamKind::integer:
            return "integer";
        case ondra::ParamKind::audio:
            return "audio";
        case ondra::ParamKind::number:
            break;
    }
    return "number";
}

// A value of the key's kind: int for integer keys, float for numbers (audio
// keys have no numeric default).
py::object key_value(const ondra::ParamInfo& p, float value) {
    switch (p.kind) {
        case ondra::ParamKind::integer:
            return py::int_(static_cast<int>(value));
        case ondra::ParamKind::audio:
            return py::none();
        case ondra::ParamKind::number:
            break;
    }
    return py::float_(static_cast<double>(value));
}

py::object bound(const std::optional<double>& value) {
    return value ? py::object(py::float_(*value)) : py::object(py::none());
}

// Every effect type of this build with its parameter table, as plain data.
py::list effect_catalog() {
    py::list types;
    const std::size_t core_types = ondra::effect_types().size();  // the package's own follow them
    for (const ondra::EffectType& type : ondra::package_effect_types()) {
        py::list params;
        for (const ondra::ParamInfo& p : type.params) {
            py::dict param;
            param["key"] = p.key;
            param["kind"] = kind_name(p.kind);
            param["default"] = key_value(p, p.default_value);
            param["unit"] = p.quantity.unit;
            param["low"] = bound(p.low);
            param["high"] = bound(p.high);
            param["high_per_rate"] = bound(p.high_per_rate);
            param["low_samples"] = bound(p.low_samples);
            param["absolute"] = p.absolute;
            param["rounds"] = p.rounds;
            param["note"] = p.note;
            param["refuse_below"] = p.quantity.refuse_below;
            param["refuse_above"] = p.quantity.refuse_above;
            param["example"] = key_value(p, p.example);
            param["acts"] = p.acts;
            param["sizes_memory"] = p.sizes_memory;
            param["listed"] = p.listed;
            py::dict probe;
            if (p.probe_key != nullptr) {
                probe[p.probe_key] = static_cast<double>(p.probe_value);
            }
            param["probe"] = probe;
            params.append(param);
        }
        py::dict entry;
        entry["name"] = type.name;
        entry["family"] = type.family;
        entry["summary"] = type.summary;
        entry["core"] = types.size() < core_types;
        entry["params"] = params;
        types.append(entry);
    }
    return types;
}

// A float32 array of `channels` columns, C-contiguous: what the codecs read
// into and write from.
void check_frames_array(const py::array& a, int channels, bool writable, const char* what) {
    if (!a.dtype().is(py::dtype::of<float>())) {
        throw py::type_error(std::string(what) + " must be a float32 array, not " +
                             py::str(a.dtype()).cast<std::string>() + ".");
    }
    if (a.ndim() != 2 || a.shape(1) != channels) {
        throw py::value_error(std::string(what) + " must have shape (frames, " + std::to_string(channels) + ").");
    }
    if (!(a.flags() & py::array::c_style) || (writable && !a.writeable())) {
        throw py::value_error(std::string(what) + (writable ? " must be a writable C-contiguous array."
                                                            : " must be a C-contiguous array."));
    }
}

const char* container_name(ondra::codec::Container c) {
    switch (c) {
        case ondra::codec::Container::WAV: return "WAV";
        case ondra::codec::Container::RF64: return "RF64";
        case ondra::codec::Container::W64: return "W64";
        case ondra::codec::Container::AIFF: return "AIFF";
    }
    return "";
}

void bind_codecs(py::module_& m) {
    using ondra::codec::FileReader;
    using ondra::codec::FileWriter;
    // Unsupported -> ValueError (the caller uses libsndfile), IoError -> OSError with its errno.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p) {
                std::rethrow_exception(p);
            }
        } catch (const ondra::codec::Unsupported& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const ondra::codec::IoError& e) {
            errno = e.error;
            PyErr_SetFromErrno(PyExc_OSError);
        }
    });

    py::class_<FileReader>(m, "PcmReader", R"doc(
The samples of a PCM or float WAV (also WAVE_FORMAT_EXTENSIBLE), RF64, W64 or
AIFF/AIFC file, decoded to float32 as libsndfile decodes them.

PcmReader(path)

Raises ValueError when the file is not one of those (another container, a
compressed or unusual sample format, a header it cannot follow), OSError when
it cannot be read.
)doc")
        .def(py::init([](const py::object& path) {
                 const std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
                 return std::make_unique<FileReader>(name);
             }),
             py::arg("path"))
        .def(
            "read",
            [](FileReader& r, py::array out) {
                check_frames_array(out, r.layout().channels, true, "out");
                float* const data = static_cast<float*>(out.mutable_data());
                const std::size_t frames = static_cast<std::size_t>(out.shape(0));
                py::gil_scoped_release release;
                return r.read(data, frames);
            },
            py::arg("out"),
            "Decodes the next frames into `out` (a writable C-contiguous float32 array of shape "
            "(frames, channels)) and returns how many it filled: fewer at the end, 0 after it. "
            "The interpreter lock is released meanwhile.")
        .def("close", &FileReader::close)
        .def_property_readonly("frames", &FileReader::frames, "Frames of sample data in the file.")
        .def_property_readonly("position", &FileReader::position, "Frames read so far.")
        .def_property_readonly("channels", [](const FileReader& r) { return r.layout().channels; })
        .def_property_readonly("subtype", [](const FileReader& r) { return r.layout().format.subtype(); },
                               "The sample format as libsndfile names it: PCM_16, FLOAT, ...")
        .def_property_readonly("container", [](const FileReader& r) { return container_name(r.layout().container); })
        .def_property_readonly("data_offset", [](const FileReader& r) { return r.layout().data_offset; },
                               "Where the samples start, bytes from the start of the file.");

    py::class_<FileWriter>(m, "PcmWriter", R"doc(
Writes a PCM or float WAV, W64 or AIFF file to an open file descriptor, as
libsndfile's sf_write_float writes it (normalised, clipped).

PcmWriter(fd, header)

header: the bytes of an empty file of the wanted format and sample format,
as libsndfile writes it (tags included), its data chunk last. The header is
written at the start of the file, samples follow it, and close() fills in
the sizes, frame counts and the PEAK chunk. The descriptor is not closed.
Raises ValueError for another kind of header, OSError when writing fails.
)doc")
        .def(py::init([](int fd, const py::bytes& header) {
                 const std::string bytes = header;
                 return std::make_unique<FileWriter>(
                     fd, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
             }),
             py::arg("fd"), py::arg("header"))
        .def(
            "write",
            [](FileWriter& w, const py::array& chunk) {
                check_frames_array(chunk, w.layout().channels, false, "chunk");
                const float* const data = static_cast<const float*>(chunk.data());
                const std::size_t frames = static_cast<std::size_t>(chunk.shape(0));
                py::gil_scoped_release release;
                w.write(data, frames);
            },
            py::arg("chunk"),
            "Encodes and writes a C-contiguous float32 (frames, channels) chunk; the interpreter "
            "lock is released meanwhile.")
        .def("close", &FileWriter::close, "Completes the header; the descriptor stays open.")
        .def_property_readonly("frames", &FileWriter::frames, "Frames written so far.")
        .def_property_readonly("channels", [](const FileWriter& w) { return w.layout().channels; })
        .def_property_readonly("subtype", [](const FileWriter& w) { return w.layout().format.subtype(); })
        .def_property_readonly("container", [](const FileWriter& w) { return container_name(w.layout().container); });
}

// A level meter for Python: one call at a time, the interpreter lock
// released while it measures.
class Meter {
public:
    Meter(int sample_rate, int channels, bool loudness, bool true_peak)
        : meter_(checked(sample_rate, channels), channels, loudness, true_peak) {}

    void update(const ondra::InputArray& chunk) {
        if (chunk.ndim() != 2) {
            throw py::value_error("chunk must have 2 dimensions: (frames, channels).");
        }
        if (chunk.shape(1) != meter_.channels()) {
            throw py::value_error("This meter was built for " + std::to_string(meter_.channels()) +
                                  " channel(s); the chunk has " + std::to_string(chunk.shape(1)) + ".");
        }
        Use use(busy_);
        const float* data = chunk.data();
        const std::size_t frames = static_cast<std::size_t>(chunk.shape(0));
        py::gil_scoped_release release;
        meter_.update(data, frames);
    }

    py::dict readings() {
        Use use(busy_);
        const ondra::LevelReadings r = meter_.readings();
        py::dict out;
        out["integrated_lufs"] = r.integrated_lufs;
        out["loudness_range_lu"] = r.loudness_range_lu;
        out["true_peak_dbtp"] = r.true_peak_dbtp;
        out["sample_peak_dbfs"] = r.sample_peak_dbfs;
        out["max_momentary_lufs"] = r.max_momentary_lufs;
        out["max_short_term_lufs"] = r.max_short_term_lufs;
        return out;
    }

    const ondra::LevelMeter& meter() const { return meter_; }

private:
    class Use {
    public:
        explicit Use(std::atomic<bool>& busy) : busy_(busy) {
            bool expected = false;
            if (!busy_.compare_exchange_strong(expected, true)) {
                throw std::runtime_error("This meter is in use by another thread; it measures one chunk at a time.");
            }
        }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        ~Use() { busy_.store(false); }

    private:
        std::atomic<bool>& busy_;
    };

    static int checked(int sample_rate, int channels) {
        if (sample_rate < 1) {
            throw py::value_error("sample_rate must be at least 1 Hz, got " + std::to_string(sample_rate) + ".");
        }
        if (channels < 1) {
            throw py::value_error("channels must be at least 1, got " + std::to_string(channels) + ".");
        }
        return sample_rate;
    }

    ondra::LevelMeter meter_;
    std::atomic<bool> busy_{false};
};

py::list k_weighting_sections(int sample_rate) {
    if (sample_rate < 1) {
        throw py::value_error("sample_rate must be at least 1 Hz.");
    }
    const ondra::KWeighting k = ondra::k_weighting(sample_rate);
    py::list sections;
    for (const double* c : {k.shelf, k.highpass}) {
        sections.append(py::make_tuple(c[0], c[1], c[2], 1.0, c[3], c[4]));
    }
    return sections;
}

}  // namespace

// The ondra package's own native module, built from the same effect and
// pipeline sources as _ondra_core.
PYBIND11_MODULE(_native, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Native parts of the ondra package: streaming effect chains, the effect catalogue, level meters, the resampler and the PCM file codecs.";

    py::class_<Meter>(m, "LevelMeter", R"doc(
Loudness and peak meter of float32 audio given chunk by chunk (ITU-R BS.1770-4,
EBU Tech 3341 and 3342); ondra.Meter is its face.

LevelMeter(sample_rate, channels, loudness=True, true_peak=True)

update(chunk) adds a (frames, channels) chunk; readings() gives the figures
for everything so far as a dict (integrated_lufs, loudness_range_lu,
true_peak_dbtp, sample_peak_dbfs, max_momentary_lufs, max_short_term_lufs;
-inf where nothing was measured or the measurement is switched off). The
results depend on the samples only, never on how they were cut into chunks.
)doc")
        .def(py::init<int, int, bool, bool>(), py::arg("sample_rate"), py::arg("channels"),
             py::arg("loudness") = true, py::arg("true_peak") = true)
        .def("update", &Meter::update, py::arg("chunk"))
        .def("readings", &Meter::readings)
        .def_property_readonly("frames", [](const Meter& m) { return m.meter().frames(); },
                               "Frames measured so far.")
        .def_property_readonly("sample_rate", [](const Meter& m) { return m.meter().sample_rate(); })
        .def_property_readonly("channels", [](const Meter& m) { return m.meter().channels(); })
        .def_property_readonly("oversampling", [](const Meter& m) { return m.meter().oversampling(); },
                               "The true peak's interpolation factor (1: the sample peak).");

    m.def("k_weighting", &k_weighting_sections, py::arg("sample_rate"),
          "The two K-weighting sections for sample_rate as (b0, b1, b2, a0, a1, a2) rows.");

    ondra::bind_resampler(m);
    ondra::bind_output_levels(m);

    m.def("effect_catalog", &effect_catalog, R"doc(
Every effect type this build knows, in catalogue order, as a list of dicts:
name, family, summary, core (whether _ondra_core has it too, or only the
package) and params, the keys in the order the core reads them.
Each key: key, kind ("number", "integer" or "audio"), default, unit ("dB",
"ms", "Hz" or ""); the clamp as numbers: low and high (bounds in the key's
unit), high_per_rate (a ceiling as a fraction of the sample rate),
low_samples (a floor in samples), each None when absent, absolute (the
absolute value is taken first), rounds (rounded to whole samples) and note
(what the numbers cannot say); refuse_below and refuse_above (the range
outside which the package refuses a value); example (a value that audibly
differs from the default), acts (False: read but without effect on this
type), sizes_memory, listed (the order among the acting keys in listings)
and probe (other keys it needs set to act, with values).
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

The effects use at most one thread per group of four channels (an effect
computes four channels at once, one per vector lane), so workers beyond 1
only pay from five channels on; the output is the same for any count.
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
        .def(
            "set",
            [](ondra::Stream& s, const py::handle& index, const py::dict& spec) {
                s.set(s.effect_index(index), spec);
            },
            py::arg("index"), py::arg("spec"), R"doc(
Changes the parameters of effect `index` (0 is the first) from the next
processed frame on. `spec` is a whole spec of the effect's type, decoded as
the constructor decodes it (keys it leaves out take their defaults). The
running state carries over: filter memories, envelopes, delay lines (resized
to a new delay with their newest samples kept) and oscillator phases go on
without a reset, so the output does not depend on how the frames before and
after the change were cut into chunks. reset() rebuilds with the new values.
On any error the stream is left exactly as it was: IndexError for an index
outside the chain, ValueError for another type, what the constructor raises
for a bad value, MemoryError when the new state does not fit beside the
chain's. A second thread is refused as by process().
)doc")
        .def(
            "spec",
            [](const ondra::Stream& s, const py::handle& index) {
                return s.spec(s.effect_index(index));
            },
            py::arg("index"), "A copy of the spec effect `index` was last built from.")
        .def_property_readonly("frames", &ondra::Stream::frames,
                               "Frames processed since construction or the last reset.")
        .def_property_readonly("sample_rate", &ondra::Stream::sample_rate, "Sample rate, Hz.")
        .def_property_readonly("channels", &ondra::Stream::channels)
        .def_property_readonly("block_size", &ondra::Stream::block_size,
                               "Frames per processing block.")
        .def_property_readonly("workers", &ondra::Stream::workers)
        .def_property_readonly("latency", &ondra::Stream::latency,
                               "Frames by which the output lags the input (the chain's look-aheads "
                               "added up; 0 for a chain without look-ahead). Drop that many leading "
                               "output frames and feed as many frames with tail() to stay aligned.")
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

    bind_codecs(m);
}
