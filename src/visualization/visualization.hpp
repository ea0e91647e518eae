// Shared declarations of the report module's source files.
#pragma once

#include "../common/function.hpp"
#include "../common/pyutil.hpp"

namespace veltranox::visualization {

inline constexpr const char* kModule = "veltranox.visualization";

// A global of veltranox.visualization (an imported package or one of the
// module's own functions), looked up when the caller runs.
inline py::object G(const char* name) { return module_global(kModule, name); }

// Each source file contributes its functions; module.cpp binds them in the
// module's fixed order.
void register_report(ModuleBuilder& builder);             // the compression report and its helpers
void register_epsilon_landscape(ModuleBuilder& builder);  // plot_epsilon_landscape
void register_pruning_plot(ModuleBuilder& builder);       // plot_pruning_report
void register_techniques(ModuleBuilder& builder);         // _parse_techniques, _draw_technique_panel

}  // namespace veltranox::visualization
