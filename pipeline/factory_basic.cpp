#include "effects/basic/clip.hpp"
#include "effects/basic/distortion.hpp"
#include "effects/basic/gain.hpp"
#include "pipeline/factory.hpp"
#include "pipeline/params.hpp"

namespace py = pybind11;

namespace ondra {

void add_basic_builders(std::vector<EffectBuilder>& table) {
    table.push_back({"gain", [](const py::dict& spec, int, int) -> std::unique_ptr<Effect> {
                         return std::make_unique<GainEffect>(float_param(spec, "db", 0.0f));
                     }});
    table.push_back({"clip", [](const py::dict& spec, int, int) -> std::unique_ptr<Effect> {
                         return std::make_unique<ClipEffect>(float_param(spec, "threshold", 0.98f));
                     }});
    table.push_back({"distortion", [](const py::dict& spec, int, int) -> std::unique_ptr<Effect> {
                         return std::make_unique<DistortionEffect>(float_param(spec, "drive", 2.0f));
                     }});
}

}  // namespace ondra
