#include "pipeline/driver.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "effects/effect.hpp"
#include "pipeline/factory.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

// Owns the effects of one call and destroys them first to last, on success and
// on every error path.
class EffectChain {
public:
    explicit EffectChain(std::size_t capacity) { effects_.reserve(capacity); }
    EffectChain(const EffectChain&) = delete;
    EffectChain& operator=(const EffectChain&) = delete;
    ~EffectChain() { clear(); }

    void append(std::unique_ptr<Effect> effect) { effects_.push_back(std::move(effect)); }

    void clear() noexcept {
        for (std::unique_ptr<Effect>& effect : effects_) {
            effect.reset();
        }
        effects_.clear();
    }

    void process(float* data, std::size_t frames, int channels, std::size_t block_size,
                 unsigned workers) {
        for (std::unique_ptr<Effect>& effect : effects_) {
            effect->process(data, frames, channels, block_size, workers);
        }
    }

private:
    std::vector<std::unique_ptr<Effect>> effects_;
};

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

std::unique_ptr<Effect> decode_spec(const py::handle item, int sample_rate, int channels) {
    // A dict (or subclass) is used as it is; anything else goes through dict().
    const py::dict spec(py::reinterpret_borrow<py::object>(item));
    if (!spec.contains("type")) {
        throw std::runtime_error("Effect spec is missing the 'type' field.");
    }
    const py::object type_value = spec["type"];
    const std::string type = type_value.cast<std::string>();
    std::unique_ptr<Effect> effect = make_effect(type, spec, sample_rate, channels);
    if (!effect) {
        throw_unknown_type(type);
    }
    return effect;
}

}  // namespace

py::array_t<float> process_pipeline(const InputArray& input, int sample_rate,
                                    const py::list& specs, std::size_t block_size,
                                    unsigned workers) {
    if (input.ndim() != 2) {
        throw std::runtime_error("Audio buffers must have exactly 2 dimensions: (frames, channels).");
    }
    if (sample_rate < 1) {
        throw std::runtime_error("sample_rate must be positive.");
    }
    const py::ssize_t width = input.shape(1);
    if (width < 1) {
        throw std::runtime_error("Audio buffers must have at least one channel.");
    }
    // Channel counts are 32-bit throughout the effects; a wider buffer must not
    // be truncated into some other channel count.
    if (width > INT_MAX) {
        throw std::runtime_error("Audio buffers must have fewer than 2^31 channels.");
    }
    const std::size_t frames = static_cast<std::size_t>(input.shape(0));
    const int channels = static_cast<int>(width);

    py::array_t<float> output({static_cast<py::ssize_t>(frames), width});
    {
        const py::buffer_info in = input.request();
        const py::buffer_info out = output.request(true);
        const std::size_t bytes = frames * static_cast<std::size_t>(channels) * sizeof(float);
        if (bytes != 0) {
            std::memcpy(out.ptr, in.ptr, bytes);
        }
    }
    float* const data = output.mutable_data();

    // Decode every spec before any sample is touched. The list is read by index
    // with its current length each time, since the conversions below can run
    // Python code that changes it.
    EffectChain chain(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const py::object item = specs[i];
        chain.append(decode_spec(item, sample_rate, channels));
    }

    {
        py::gil_scoped_release release;
        chain.process(data, frames, channels, block_size == 0 ? 2048 : block_size,
                      workers == 0 ? 1u : workers);
    }
    chain.clear();
    return output;
}

}  // namespace ondra
