// The compression pipeline: every technique in its fixed order.
#include "compression.hpp"

namespace veltranox::compression {

void register_pipeline(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
