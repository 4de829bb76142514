#include "pipeline/package/stream.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "effects/simd.hpp"
#include "pipeline/package/registry.hpp"

namespace py = pybind11;

namespace ondra {

namespace {

void check_rate_and_channels(int sample_rate, int channels) {
    if (sample_rate < 1) {
        throw std::runtime_error("sample_rate must be positive.");
    }
    if (channels < 1) {
        throw std::runtime_error("Audio buffers must have at least one channel.");
    }
}

// Plain dictionary copies of the specs, for rebuilding the same chain later.
py::list snapshot(const py::list& specs) {
    py::list copies;
    const py::object dict_type = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(&PyDict_Type));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        copies.append(dict_type(specs[i]));
    }
    return copies;
}

}  // namespace

// Marks the stream busy for one call; a second thread entering meanwhile is
// refused instead of sharing the effect state.
class Stream::Use {
public:
    explicit Use(Stream& stream) : stream_(stream) {
        bool expected = false;
        if (!stream_.busy_.compare_exchange_strong(expected, true)) {
            throw std::runtime_error(
                "This Stream is in use by another thread; a Stream processes one call at a time.");
        }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() { stream_.busy_.store(false); }

private:
    Stream& stream_;
};

Stream::Stream(const py::list& specs, int sample_rate, int channels, std::size_t block_size,
               unsigned workers)
    : sample_rate_(sample_rate),
      channels_(channels),
      block_size_(effective_block_size(block_size)),
      workers_(effective_workers(workers)),
      thread_count_(1) {
    check_rate_and_channels(sample_rate, channels);
    const unsigned groups = (static_cast<unsigned>(channels) + kLanes - 1) / kLanes;
    thread_count_ = std::min(workers_, groups);
    chain_ = build_chain(specs, sample_rate, channels, package_effect_types());
    // A stream is built to process: its state is allocated now, so that a
    // system out of memory is reported here rather than by the first chunk.
    chain_.allocate_state();
    specs_ = snapshot(specs);
}

void Stream::run(float* data, std::size_t frames) {
    if (broken_) {
        throw std::runtime_error(
            "An earlier call on this Stream failed midway; call reset() before processing more audio.");
    }
    try {
        py::gil_scoped_release release;
        chain_.process(data, frames, channels_, block_size_, thread_count_);
    } catch (...) {
        broken_ = true;
        throw;
    }
    frames_ += frames;
}

py::object Stream::process(const InputArray& chunk, const py::object& out) {
    Use use(*this);
    if (chunk.ndim() != 2) {
        throw std::runtime_error("Audio buffers must have exactly 2 dimensions: (frames, channels).");
    }
    if (chunk.shape(1) != channels_) {
        throw py::value_error("This Stream was built for " + std::to_string(channels_) +
                              " channel(s); the chunk has " + std::to_string(chunk.shape(1)) + ".");
    }
    const std::size_t frames = static_cast<std::size_t>(chunk.shape(0));
    py::array target;
    if (out.is_none()) {
        target = py::array_t<float>({static_cast<py::ssize_t>(frames),
                                     static_cast<py::ssize_t>(channels_)});
    } else {
        if (!py::isinstance<py::array>(out)) {
            throw py::type_error("out must be a NumPy float32 array.");
        }
        target = py::reinterpret_borrow<py::array>(out);
        if (!target.dtype().is(py::dtype::of<float>())) {
            throw py::type_error("out must be a float32 array, not " +
                                 py::str(target.dtype()).cast<std::string>() + ".");
        }
        if (target.ndim() != 2 || target.shape(0) != chunk.shape(0) ||
            target.shape(1) != chunk.shape(1)) {
            throw py::value_error("out must have the chunk's shape (" + std::to_string(frames) +
                                  ", " + std::to_string(channels_) + ").");
        }
        if (!(target.flags() & py::array::c_style) || !target.writeable()) {
            throw py::value_error("out must be a writable C-contiguous array.");
        }
    }
    float* const data = static_cast<float*>(target.mutable_data());
    const std::size_t bytes = frames * static_cast<std::size_t>(channels_) * sizeof(float);
    if (bytes != 0) {
        // The chunk may be `out` itself.
        std::memmove(data, chunk.data(), bytes);
    }
    run(data, frames);
    return std::move(target);
}

py::array_t<float> Stream::tail(std::size_t frames) {
    Use use(*this);
    if (frames > static_cast<std::size_t>(PTRDIFF_MAX)) {
        throw py::value_error("tail: too many frames.");
    }
    py::array_t<float> silence({static_cast<py::ssize_t>(frames),
                                static_cast<py::ssize_t>(channels_)});
    float* const data = silence.mutable_data();
    const std::size_t bytes = frames * static_cast<std::size_t>(channels_) * sizeof(float);
    if (bytes != 0) {
        std::memset(data, 0, bytes);
    }
    run(data, frames);
    return silence;
}

void Stream::reset() {
    Use use(*this);
    // The new chain is built before the old one goes, so a failure leaves the
    // stream as it was.
    EffectChain fresh = build_chain(specs_, sample_rate_, channels_, package_effect_types());
    fresh.allocate_state();
    chain_ = std::move(fresh);
    frames_ = 0;
    broken_ = false;
}

}  // namespace ondra
