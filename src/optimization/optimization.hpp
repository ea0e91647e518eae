// Shared declarations of the optimization module's files.
#pragma once

#include "../common/function.hpp"
#include "../common/module_home.hpp"
#include "../common/pyutil.hpp"

namespace veltranox::optimization {

// The module's own namespace, held from start-up.
inline ModuleHome home;

// A global of veltranox.optimization, looked up in the module's namespace when
// the caller runs, as a Python function body looks up a global: a name that is
// missing raises NameError with the interpreter's wording.
inline py::object G(const char* name) { return home.global(name); }

// Each file contributes its functions; module.cpp binds them in the module's
// fixed order. `input_shape` is the one tuple every `input_shape` default of
// the module shares.
void register_cache(ModuleBuilder& builder);
void register_cqi(ModuleBuilder& builder);
void register_proxy(ModuleBuilder& builder);
void register_ternary(ModuleBuilder& builder);
void register_evaluators(ModuleBuilder& builder, const py::tuple& input_shape);
void register_epsilon_search(ModuleBuilder& builder, const py::tuple& input_shape);
void register_pruning_search(ModuleBuilder& builder, const py::tuple& input_shape);

}  // namespace veltranox::optimization
