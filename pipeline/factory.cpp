#include "pipeline/factory.hpp"

namespace ondra {

const std::vector<EffectType>& effect_types() {
    static const std::vector<EffectType> types = [] {
        std::vector<EffectType> t;
#define ONDRA_REGISTER_EFFECT_TYPE(fn) t.push_back(fn());
        ONDRA_EFFECT_TYPES(ONDRA_REGISTER_EFFECT_TYPE)
#undef ONDRA_REGISTER_EFFECT_TYPE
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
