#pragma once

#include <pybind11/pybind11.h>

namespace ondra {

// Adds the resampler to a Python module (ondra._native): the class Resampler
// and the functions resample and resampled_length.
void bind_resampler(pybind11::module_& m);

}  // namespace ondra
