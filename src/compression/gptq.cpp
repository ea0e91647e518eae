// GPTQ weight quantization of Linear layers.
#include "compression.hpp"

namespace veltranox::compression {

void register_gptq(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
