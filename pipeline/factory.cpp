#include "pipeline/factory.hpp"

#include <utility>

namespace ondra {

const std::vector<EffectType>& effect_types() {
    static const std::vector<EffectType> types = [] {
        std::vector<EffectType> t;
        for (auto family : {basic_types, filter_types, dynamics_types, modulation_types}) {
            for (EffectType& type : family()) {
                t.push_back(std::move(type));
            }
        }
        return t;
    }();
    return types;
}

std::unique_ptr<Effect> make_effect(const std::string& type, const pybind11::dict& spec,
                                    int sample_rate, int channels,
                                    const std::vector<EffectType>& types) {
    for (const EffectType& entry : types) {
        if (type == entry.name) {
            return entry.build(spec, sample_rate, channels);
        }
    }
    return nullptr;
}

}  // namespace ondra
