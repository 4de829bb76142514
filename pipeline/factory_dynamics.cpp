#include "pipeline/factory.hpp"

namespace ondra {

void add_dynamics_builders(std::vector<EffectBuilder>&) {}

}  // namespace ondra
