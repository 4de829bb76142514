#include "pipeline/factory.hpp"

namespace ondra {

namespace {
const std::vector<EffectBuilder>& builder_table() {
    static const std::vector<EffectBuilder> table = [] {
        std::vector<EffectBuilder> t;
        add_basic_builders(t);
        add_modulation_builders(t);
        add_filter_builders(t);
        add_dynamics_builders(t);
        return t;
    }();
    return table;
}
}  // namespace

std::unique_ptr<Effect> make_effect(const std::string& type, const pybind11::dict& spec,
                                    int sample_rate, int channels) {
    for (const EffectBuilder& entry : builder_table()) {
        if (type == entry.type) {
            return entry.build(spec, sample_rate, channels);
        }
    }
    return nullptr;
}

}  // namespace ondra
