// Shared declarations of the zoo module's files.
#pragma once

#include "../common/function.hpp"
#include "../common/module_home.hpp"
#include "../common/pyutil.hpp"

#include <utility>
#include <vector>

namespace veltranox::zoo {

// The module's own namespace, held from start-up.
inline ModuleHome home;

// A global of veltranox.zoo, looked up when the caller runs.
inline py::object G(const char* name) { return home.global(name); }

// `print(pattern.format(*values))`: str.format renders each value as an
// f-string would (with the format written after the colon, empty by default).
// The values are read left to right, item lookups included.
template <typename... T>
void print_format(const char* pattern, T&&... values) {
    print_line(py::str(pattern).attr("format")(std::forward<T>(values)...));
}

// Each file contributes its functions and classes; module.cpp binds them in
// the module's fixed order.
void register_wrapper(ModuleBuilder& builder);
void register_image_loaders(ModuleBuilder& builder);
void register_text_loaders(ModuleBuilder& builder);
void register_registry(ModuleBuilder& builder);
void register_lookup(ModuleBuilder& builder);
void register_model_and_data(ModuleBuilder& builder);

// A loader: one parameter `num_classes`, returns the model, no docstring.
template <typename Build>
FunctionDef loader_def(const char* name, Build build) {
    FunctionDef d{name, name, {arg("num_classes", "int")}, false, "nn.Module", "", Body()};
    d.body = [build](std::vector<py::object>& slots) { return build(slots[0]); };
    return d;
}

}  // namespace veltranox::zoo
