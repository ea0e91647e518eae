// Shared declarations of the compression module's technique files.
#pragma once

#include <initializer_list>

#include "../common/function.hpp"
#include "../common/module_home.hpp"
#include "../common/pyutil.hpp"

namespace veltranox::compression {

// The module's own namespace, held from start-up.
inline ModuleHome home;

// A global of veltranox.compression (an imported package or one of the
// module's own functions), looked up when the caller runs.
inline py::object G(const char* name) { return home.global(name); }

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

// The classes `names` of an optional package module (torchvision's model
// modules), those that exist there; none when the module cannot be imported.
inline py::tuple optional_classes(const char* module, std::initializer_list<const char*> names) {
    py::list found;
    try {
        auto mod = py::module_::import(module);
        for (const char* name : names) {
            if (py::hasattr(mod, name)) found.append(mod.attr(name));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::tuple(found);
}

// The module a dotted layer name leads to, attribute by attribute; the empty
// name (what named_modules() calls the model itself) is the model.
inline py::object resolve_layer(const py::object& model, const py::object& layer_name) {
    if (layer_name.equal(py::str(""))) return model;
    py::object obj = model;
    for (auto part : layer_name.attr("split")(".")) obj = py::getattr(obj, part);
    return obj;
}

// A pruning ratio above 1 would ask for more channels than a layer has.
inline void check_pruning_ratio(const py::object& pruning_ratio) {
    if (py_compare(pruning_ratio, py::int_(1), Py_GT)) {
        throw py::value_error("pruning_ratio must be at most 1, got " + pyformat(pruning_ratio, ""));
    }
}

// Static INT8 quantizes a model's inputs through a QuantStub, so a model that
// takes token ids can never be calibrated: raises ValueError when the inputs
// of `loader`'s first batch are a tensor that is not floating point. A loader
// that iterates anew (a DataLoader, a list) is read from a fresh iterator and
// returned as it is. A one-shot iterator (iter(x) is x) is read only with
// `read_one_shot`, and then an iterator of the batch read followed by the
// rest is returned; without it, it is returned unread. Nothing to read (an
// empty loader, or one that fails to iterate or to unpack) raises nothing
// here: the calibration meets it as before.
py::object check_static_int8_inputs(const py::object& loader, bool read_one_shot);

// Linear children that their parent does not call but reads directly
// (`parent.child.weight`), such as the output projection of
// nn.MultiheadAttention: replacing them by another module breaks the parent.
bool weight_read_by_parent(const py::handle& parent);

}  // namespace veltranox::compression
