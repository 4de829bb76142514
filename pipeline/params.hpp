#pragma once

#include <pybind11/pybind11.h>

#include "effects/audio_value.hpp"

namespace ondra {

// The value of `key` in an effect spec, or a null object when the key is
// absent. A plain dict is looked up once, so a spec whose content changes
// while it is read (a key object's __eq__ can run any code) still gives one
// answer. A dict subclass is read as `spec[key]` reads it, through its own
// __getitem__ (its errors propagate), for a key its storage holds; a KeyError
// for a key that has gone by then counts as absent.
pybind11::object spec_value(const pybind11::dict& spec, const char* key);

// Readers for the parameters of an effect spec. A key that is absent gives the
// fallback; a key that is present must convert (float: anything Python can turn
// into a float; int: ints, bools and index-like objects, never floats), or the
// read raises pybind11's cast error. A present but unusable value is never
// replaced by the default.
float float_param(const pybind11::dict& spec, const char* key, float fallback);
int int_param(const pybind11::dict& spec, const char* key, int fallback);

// Reads `key` as audio: a NumPy array, or anything NumPy turns into one, of
// samples shaped (frames,) (one channel) or (frames, channels), converted to
// float32 and copied (the caller's array is never kept or changed). Anything
// else raises ValueError naming the key. The samples are not checked here
// (an empty or non-finite array is the effect's to refuse).
AudioValue audio_param(const pybind11::dict& spec, const char* key);

}  // namespace ondra
