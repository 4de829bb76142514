#pragma once

#include <cstddef>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pipeline/factory.hpp"

namespace ondra {

using InputArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

// Copies `input` (frames, channels) into a new array, builds one effect per
// spec and runs them in order over the copy with the interpreter lock released.
// block_size 0 means 2048 frames; workers 0 means 1.
pybind11::array_t<float> process_pipeline(const InputArray& input, int sample_rate,
                                          const pybind11::list& specs, std::size_t block_size,
                                          unsigned workers);

// process_pipeline with the effect types of `types`. A chain whose effects
// look ahead (latency > 0) is run over the input and as many frames of
// silence, and the output is taken from after the latency: it stays aligned
// with the input and keeps its shape.
pybind11::array_t<float> run_pipeline(const InputArray& input, int sample_rate,
                                      const pybind11::list& specs, std::size_t block_size,
                                      unsigned workers, const std::vector<EffectType>& types);

}  // namespace ondra
