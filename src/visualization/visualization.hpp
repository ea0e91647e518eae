// Shared declarations of the report module's source files.
#pragma once

#include "../common/function.hpp"
#include "../common/module_home.hpp"
#include "../common/pyutil.hpp"

namespace veltranox::visualization {

// The module's own namespace, held from start-up.
inline ModuleHome home;

// A global of veltranox.visualization (an imported package or one of the
// module's own functions), looked up when the caller runs.
inline py::object G(const char* name) { return home.global(name); }

// Each source file contributes its functions; module.cpp binds them in the
// module's fixed order.
void register_report(ModuleBuilder& builder);             // the compression report and its helpers
void register_epsilon_landscape(ModuleBuilder& builder);  // plot_epsilon_landscape
void register_pruning_plot(ModuleBuilder& builder);       // plot_pruning_report
void register_techniques(ModuleBuilder& builder);         // _parse_techniques, _draw_technique_panel

}  // namespace veltranox::visualization
