#pragma once

#include <pybind11/pybind11.h>

namespace ondra {

// Adds the output levels pass to a Python module (ondra._native): the class
// OutputLevels (gain, TPDF dither and clip counting of float32 chunks).
void bind_output_levels(pybind11::module_& m);

}  // namespace ondra
