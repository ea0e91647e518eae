// Low-rank factorization by truncated SVD: global and adaptive epsilons.
#include "compression.hpp"

namespace veltranox::compression {

void register_low_rank(ModuleBuilder& /*builder*/) {}

}  // namespace veltranox::compression
