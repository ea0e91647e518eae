// k-means weight clustering and its fine-tune.
#include "compression.hpp"

namespace veltranox::compression {

void register_clustering(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
