#pragma once

#include <vector>

#include "pipeline/factory.hpp"

namespace ondra {

// The families of effect types only the ondra package's native module offers
// (_ondra_core keeps to its own): each returns its types in catalogue order,
// from pipeline/package/types_<family>.cpp, where a type is registered by its
// line in that list.
std::vector<EffectType> mastering_types();
std::vector<EffectType> space_types();

// Every type the package knows, in catalogue order: the core's, then its own
// family by family.
const std::vector<EffectType>& package_effect_types();

}  // namespace ondra
