// Knowledge-distillation fine-tune.
#include "compression.hpp"

namespace veltranox::compression {

void register_distillation(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
