// Structured pruning through Torch-Pruning, its importance, probe, fine-tune and layer sensitivity.
#include "compression.hpp"

namespace veltranox::compression {

void register_pruning(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
