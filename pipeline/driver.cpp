#include "pipeline/driver.hpp"

#include <climits>
#include <cstring>
#include <stdexcept>

#include "effects/state.hpp"
#include "pipeline/chain.hpp"

namespace py = pybind11;

namespace ondra {

py::array_t<float> process_pipeline(const InputArray& input, int sample_rate,
                                    const py::list& specs, std::size_t block_size,
                                    unsigned workers) {
    return run_pipeline(input, sample_rate, specs, block_size, workers, effect_types());
}

py::array_t<float> run_pipeline(const InputArray& input, int sample_rate, const py::list& specs,
                                std::size_t block_size, unsigned workers,
                                const std::vector<EffectType>& types) {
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

    // Decode every spec before any sample is touched.
    EffectChain chain = build_chain(specs, sample_rate, channels, types);

    const std::size_t latency = chain.latency();
    if (latency == 0 || frames == 0) {
        py::gil_scoped_release release;
        chain.process(data, frames, channels, effective_block_size(block_size),
                      effective_workers(workers));
    } else {
        // A look-ahead delays the output: the chain runs over the signal and
        // `latency` frames of silence, and the output is what follows the
        // first `latency` frames, aligned with the input.
        const std::size_t width_samples = static_cast<std::size_t>(channels);
        StateVector<float> work(checked_state_bytes(frames + latency, width_samples * sizeof(float)) /
                                sizeof(float));
        py::gil_scoped_release release;
        std::memcpy(work.data(), data, frames * width_samples * sizeof(float));
        chain.process(work.data(), frames + latency, channels, effective_block_size(block_size),
                      effective_workers(workers));
        std::memcpy(data, work.data() + latency * width_samples, frames * width_samples * sizeof(float));
    }
    chain.clear();
    return output;
}

}  // namespace ondra
