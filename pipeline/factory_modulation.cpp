#include "pipeline/factory.hpp"

namespace ondra {

void add_modulation_builders(std::vector<EffectBuilder>&) {}

}  // namespace ondra
