// Shared declarations of the compression module's technique files.
#pragma once

#include "../common/function.hpp"
#include "../common/pyutil.hpp"

namespace veltranox::compression {

inline constexpr const char* kModule = "veltranox.compression";

// A global of veltranox.compression (an imported package or one of the
// module's own functions), looked up when the caller runs.
inline py::object G(const char* name) { return module_global(kModule, name); }

// Each technique file contributes its functions and classes; module.cpp binds
// them in the module's fixed order.
void register_bn_fusion(ModuleBuilder& builder);
void register_low_rank(ModuleBuilder& builder);
void register_pruning(ModuleBuilder& builder);
void register_quantization(ModuleBuilder& builder);
void register_gptq(ModuleBuilder& builder);
void register_clustering(ModuleBuilder& builder);
void register_distillation(ModuleBuilder& builder);
void register_pipeline(ModuleBuilder& builder);

// Linear children that their parent does not call but reads directly
// (`parent.child.weight`), such as the output projection of
// nn.MultiheadAttention: replacing them by another module breaks the parent.
bool weight_read_by_parent(const py::handle& parent);

}  // namespace veltranox::compression
