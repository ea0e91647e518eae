// Shared pieces of the structured-pruning files: the registrations that
// register_pruning calls, and small helpers that keep Python's semantics.
#pragma once

#include <string>
#include <utility>

#include "compression.hpp"

namespace veltranox::compression {

void register_importance(ModuleBuilder& builder);
void register_probe(ModuleBuilder& builder);
void register_sensitivity(ModuleBuilder& builder);



inline bool is_conv_or_linear(const py::handle& module) {
    auto nn = G("nn");
    return py::isinstance(module, nn.attr("Conv2d")) || py::isinstance(module, nn.attr("Linear"));
}


// A Torch-Pruning dependency handler that removes output channels or features.
inline bool names_output_side(const py::handle& handler) {
    py::object hname = py::getattr(handler, "__name__", py::str(""));
    return truthy(hname.attr("__contains__")("out_channel")) || truthy(hname.attr("__contains__")("out_feature"));
}

// A module whose children() yields nothing.
inline bool is_leaf(const py::handle& module) {
    py::iterator it = py::iter(module.attr("children")());
    return it == py::iterator::sentinel();
}

// sum(p.numel() for p in model.parameters()), as a Python int.
inline py::object count_params(const py::handle& model) {
    py::object total = py::int_(0);
    for (auto p : model.attr("parameters")()) {
        total = total + p.attr("numel")();
    }
    return total;
}

}  // namespace veltranox::compression
