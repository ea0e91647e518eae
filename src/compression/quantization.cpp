// Quantization: hand-made dynamic INT8, static INT8 and FP16.
#include "compression.hpp"

namespace veltranox::compression {

void register_quantization(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
