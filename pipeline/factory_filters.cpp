#include "pipeline/factory.hpp"

namespace ondra {

void add_filter_builders(std::vector<EffectBuilder>&) {}

}  // namespace ondra
