#pragma once

#include <pybind11/pybind11.h>

namespace ondra {

// Readers for the parameters of an effect spec. A key that is absent gives the
// fallback; a key that is present must convert (float: anything Python can turn
// into a float; int: ints, bools and index-like objects, never floats), or the
// read raises pybind11's cast error. A present but unusable value is never
// replaced by the default.
float float_param(const pybind11::dict& spec, const char* key, float fallback);
int int_param(const pybind11::dict& spec, const char* key, int fallback);

}  // namespace ondra
