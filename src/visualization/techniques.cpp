#include "visualization.hpp"

namespace veltranox::visualization {

void register_techniques(ModuleBuilder&) {}

}  // namespace veltranox::visualization
