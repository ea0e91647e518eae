#include "visualization.hpp"

namespace veltranox::visualization {

void register_report(ModuleBuilder&) {}

}  // namespace veltranox::visualization
