#include "pipeline/package/registry.hpp"

#include <utility>

namespace ondra {

const std::vector<EffectType>& package_effect_types() {
    static const std::vector<EffectType> types = [] {
        std::vector<EffectType> t = effect_types();
        for (auto family : {mastering_types, space_types}) {
            for (EffectType& type : family()) {
                t.push_back(std::move(type));
            }
        }
        return t;
    }();
    return types;
}

}  // namespace ondra
