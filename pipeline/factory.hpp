#pragma once

#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "effects/effect.hpp"

namespace ondra {

// Builds one effect from its decoded spec: reads the type's keys and
// constructs it for the given sample rate (Hz, >= 1) and channel count (>= 1).
using EffectBuilderFn = std::unique_ptr<Effect> (*)(const pybind11::dict& spec, int sample_rate,
                                                    int channels);

struct EffectBuilder {
    const char* type;
    EffectBuilderFn build;
};

// Each effect family contributes its spec types to the factory's table.
void add_basic_builders(std::vector<EffectBuilder>& table);
void add_filter_builders(std::vector<EffectBuilder>& table);
void add_dynamics_builders(std::vector<EffectBuilder>& table);
void add_modulation_builders(std::vector<EffectBuilder>& table);

// The effect for `type` (matched as exact bytes), or nullptr for a name that
// no family provides.
std::unique_ptr<Effect> make_effect(const std::string& type, const pybind11::dict& spec,
                                    int sample_rate, int channels);

}  // namespace ondra
