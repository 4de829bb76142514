#pragma once

#include <vector>

#include "pipeline/factory.hpp"

namespace ondra {

// The effect types only the ondra package's native module offers, one line
// each: the function in pipeline/package/types_<family>.cpp that returns the
// type's table. (_ondra_core keeps to its own types.)
#define ONDRA_PACKAGE_EFFECT_TYPES(X)                                                            \
    X(reverb_type)                                                                               \
    X(convolution_type)

#define ONDRA_DECLARE_EFFECT_TYPE(fn) EffectType fn();
ONDRA_PACKAGE_EFFECT_TYPES(ONDRA_DECLARE_EFFECT_TYPE)
#undef ONDRA_DECLARE_EFFECT_TYPE

// Every type the package knows, in catalogue order: the core's, then its own.
const std::vector<EffectType>& package_effect_types();

}  // namespace ondra
