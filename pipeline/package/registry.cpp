#include "pipeline/package/registry.hpp"

namespace ondra {

const std::vector<EffectType>& package_effect_types() {
    static const std::vector<EffectType> types = [] {
        std::vector<EffectType> t = effect_types();
#define ONDRA_REGISTER_EFFECT_TYPE(fn) t.push_back(fn());
        ONDRA_PACKAGE_EFFECT_TYPES(ONDRA_REGISTER_EFFECT_TYPE)
#undef ONDRA_REGISTER_EFFECT_TYPE
        return t;
    }();
    return types;
}

}  // namespace ondra
