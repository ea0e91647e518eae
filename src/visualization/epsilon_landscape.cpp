#include "visualization.hpp"

namespace veltranox::visualization {

void register_epsilon_landscape(ModuleBuilder&) {}

}  // namespace veltranox::visualization
