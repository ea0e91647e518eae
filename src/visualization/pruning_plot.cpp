#include "visualization.hpp"

namespace veltranox::visualization {

void register_pruning_plot(ModuleBuilder&) {}

}  // namespace veltranox::visualization
