// Layer sensitivity: the accuracy a classifier loses when one layer is zeroed,
// and the per-layer pruning ratios derived from it.
#include "pruning.hpp"

namespace veltranox::compression {

namespace {

// The baseline accuracy shares one dict with the per-layer drops under this key, and both
// functions below filter it out before they read layer values.
constexpr const char* kBaselineKey = "_baseline_accuracy";

// The accuracy helper comes from the package; a bare top-level
// `helper_functions` is used only when the package module does not exist.
py::object import_measure_accuracy() {
    // Imports the module and checks that it has `measure_accuracy`. If it does not, it raises an
    // ImportError in the interpreter's own wording, naming the module and its `__file__` or
    // "unknown location".
    auto import_from = [](const char* module_name) {
        py::module_ mod = py::module_::import(module_name);
        if (!py::hasattr(mod, "measure_accuracy")) {
            py::object file = py::getattr(mod, "__file__", py::none());
            std::string where = file.is_none() ? "unknown location" : pystr(file);
            PyErr_SetString(PyExc_ImportError, ("cannot import name 'measure_accuracy' from '" +
                                                std::string(module_name) + "' (" + where + ")")
                                                   .c_str());
            throw py::error_already_set();
        }
        return mod.attr("measure_accuracy");
    };
    try {
        return import_from("veltranox.helper_functions");
    } catch (py::error_already_set& e) {
        // Only a ModuleNotFoundError for the package itself or its helper module falls through to
        // the top-level fallback. Any other error propagates, including a missing name or a
        // dependency that the package module imports.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (!missing.equal(py::str("veltranox.helper_functions")) && !missing.equal(py::str("veltranox"))) throw;
    }
    return import_from("helper_functions");
}

// Top-1 accuracy in percent of `model` on the loader's first `num_batches`
// batches. With `skip_failures`, a batch whose forward pass or counting raises
// is dropped (the counts it already added stay).
py::object measure(const py::object& model, const py::object& dataloader, const py::object& device,
                   const py::object& num_batches, bool skip_failures) {
    auto torch = G("torch");
    auto builtins = py::module_::import("builtins");
    // Holds torch.no_grad() for the whole loop, so no forward pass builds a graph.
    ContextGuard no_grad(torch.attr("no_grad")());
    py::object correct = py::int_(0);
    py::object total = py::int_(0);
    long i = 0;
    for (auto batch : dataloader) {
        auto [X, y] = unpack_pair(batch);
        // The limit is checked after a batch is fetched. With num_batches=2, batches 0 and 1 are
        // measured, then a third is fetched and the loop breaks.
        if (py_compare(py::int_(i), num_batches, Py_GE)) break;
        ++i;
        X = X.attr("to")(device);
        y = y.attr("to")(device);
        if (X.attr("is_floating_point")().cast<bool>()) {
            // Inputs follow the model's dtype (float32 batches into a float16 copy).
            try {
                // Takes the dtype of the model's first parameter. A model with no parameters makes
                // next() raise StopIteration, which is caught so the inputs keep their dtype.
                py::object first = builtins.attr("next")(builtins.attr("iter")(model.attr("parameters")()));
                X = X.attr("to")("dtype"_a = first.attr("dtype"));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_StopIteration)) throw;
            }
        }
        auto count = [&] {
            py::object preds = model(X).attr("argmax")(1);
            correct = correct + preds.attr("__eq__")(y).attr("sum")().attr("item")();
            total = total + y.attr("size")(0);
        };
        if (skip_failures) {
            run_catching_exception(count);
        } else {
            count();
        }
    }
    // correct and total are Python ints, so `/` is true division. For example, 45 of 60 gives 0.75
    // * 100 = 75.0. Without any counted sample, the result is 0.0 instead of a division by zero.
    if (py_compare(total, py::int_(0), Py_GT)) return correct / total * py::int_(100);
    return py::float_(0.0);
}

py::object compute_layer_sensitivity(py::object model, py::object dataloader, py::object device,
                                     py::object num_batches, py::object target_layers) {
    auto nn = G("nn");
    auto builtins = py::module_::import("builtins");
    // The result is not kept. The call raises ImportError before the copy and the measurements
    // when neither module provides `measure_accuracy`.
    import_measure_accuracy();

    // Zeroing happens on this deep copy, so the caller's model is never changed. eval() gives
    // dropout and batch norm their inference behaviour for every measurement.
    model = G("copy").attr("deepcopy")(model).attr("to")(device);
    model.attr("eval")();
    // The baseline runs with skip_failures false, so a failing batch raises here. The zeroed runs
    // below drop such batches instead.
    py::object baseline_acc = measure(model, dataloader, device, num_batches, false);
    py::print("\n[Sensitivity] Baseline accuracy on " + pystr(num_batches) +
              " batches: " + pyformat(baseline_acc, ".1f") + "%");

    if (target_layers.is_none()) {
        py::list names;
        for (auto item : model.attr("named_modules")()) {
            auto [name, module] = unpack_pair(item);
            // Default targets are the dotted names of leaf conv and linear modules, in
            // named_modules order. resolve_layer maps them back to modules.
            if (is_conv_or_linear(module) && is_leaf(module)) names.append(name);
        }
        target_layers = names;
    }
    py::dict sensitivities;
    sensitivities[kBaselineKey] = baseline_acc;
    py::object n = builtins.attr("len")(target_layers);
    py::print("[Sensitivity] Testing " + pystr(n) + " layers (" + pystr(num_batches) + " batches each)...");

    const auto n_layers = n.cast<long>();
    long idx = 0;
    for (auto name_handle : target_layers) {
        py::object layer_name = py::reinterpret_borrow<py::object>(name_handle);
        const long position = idx++;
        py::object layer = resolve_layer(model, layer_name);
        // Sequential containers and modules without a weight get sensitivity 0.0 without any
        // measurement.
        if (py::isinstance(layer, nn.attr("Sequential")) || !py::hasattr(layer, "weight")) {
            sensitivities[layer_name] = py::float_(0.0);
            continue;
        }
        py::object orig_weight;
        py::object orig_bias = py::none();
        try {
            orig_weight = layer.attr("weight").attr("data").attr("clone")();
            if (py::hasattr(layer, "bias") && !layer.attr("bias").is_none()) {
                orig_bias = layer.attr("bias").attr("data").attr("clone")();
            }
        } catch (py::error_already_set& e) {
            // A layer whose weight or bias cannot be cloned (AttributeError or RuntimeError) is
            // recorded as 0.0 and left unzeroed. Any other error propagates.
            if (!e.matches(PyExc_AttributeError) && !e.matches(PyExc_RuntimeError)) throw;
            sensitivities[layer_name] = py::float_(0.0);
            continue;
        }
        // Zeroing goes through .data, in place, so the layer object and its parameters stay the
        // same. With the bias zeroed too, the layer outputs zeros.
        layer.attr("weight").attr("data").attr("zero_")();
        if (!orig_bias.is_none()) layer.attr("bias").attr("data").attr("zero_")();

        py::object zeroed_acc = measure(model, dataloader, device, num_batches, true);
        py::object diff = baseline_acc - zeroed_acc;
        // A drop is clamped at 0. Baseline 72.5 and zeroed 10.0 give 62.5, while zeroed 73.0 gives
        // 0.0 rather than -0.5.
        py::object sensitivity = py_compare(diff, py::float_(0.0), Py_GT) ? diff : py::object(py::float_(0.0));
        sensitivities[layer_name] = sensitivity;

        // The clones go back before the next layer is zeroed, so each measurement has exactly one
        // layer zeroed.
        layer.attr("weight").attr("data") = orig_weight;
        if (!orig_bias.is_none()) layer.attr("bias").attr("data") = orig_bias;

        // Progress is printed every tenth layer and at the last one. With 23 layers, it prints at
        // 10, 20 and 23.
        if ((position + 1) % 10 == 0 || position == n_layers - 1) {
            py::print("  [" + std::to_string(position + 1) + "/" + pystr(n) + "] " + pystr(layer_name) +
                      ": sensitivity=" + pyformat(sensitivity, ".2f") + "%  (zeroed acc=" +
                      pyformat(zeroed_acc, ".1f") + "%)");
        }
    }

    py::dict layer_sens;
    for (auto item : sensitivities) {
        if (item.first.not_equal(py::str(kBaselineKey))) layer_sens[item.first] = item.second;
    }
    if (!layer_sens.empty()) {
        py::object values = layer_sens.attr("values")();
        py::object max_s = builtins.attr("max")(values);
        py::object min_s = builtins.attr("min")(values);
        // max and min with key=get return the layer name itself. On a tie, the first such name in
        // dict order wins.
        py::object most_critical = builtins.attr("max")(layer_sens, "key"_a = layer_sens.attr("get"));
        py::object most_redundant = builtins.attr("min")(layer_sens, "key"_a = layer_sens.attr("get"));
        py::print("\n[Sensitivity] Range: " + pyformat(min_s, ".1f") + "% – " + pyformat(max_s, ".1f") + "%");
        py::print("  Most critical  : " + pystr(most_critical) + " (sensitivity=" + pyformat(max_s, ".1f") + "%)");
        py::print("  Most redundant : " + pystr(most_redundant) + " (sensitivity=" + pyformat(min_s, ".1f") +
                  "%)");
    }
    return sensitivities;
}

py::object sensitivity_to_pruning_ratios(py::object sensitivities, py::object max_pruning_ratio,
                                         py::object min_pruning_ratio) {
    auto builtins = py::module_::import("builtins");
    py::dict layer_sens;
    for (auto item : sensitivities.attr("items")()) {
        auto [name, s] = unpack_pair(item);
        if (name.not_equal(py::str(kBaselineKey))) layer_sens[name] = s;
    }
    py::dict ratios;
    if (layer_sens.empty()) return ratios;
    py::object max_s = builtins.attr("max")(layer_sens.attr("values")());
    // When no layer lost accuracy (max 0 or 0.0), every layer gets half the maximum ratio. For
    // example, max_pruning_ratio 0.8 gives 0.4 each.
    if (max_s.equal(py::int_(0))) {
        for (auto item : layer_sens) {
            ratios[item.first] = max_pruning_ratio * py::float_(0.5);
        }
        return ratios;
    }
    for (auto item : layer_sens) {
        py::object s = py::reinterpret_borrow<py::object>(item.second);
        // Sensitivity scales the ratio down linearly. With max_pruning_ratio 0.8 and max_s 20, s=5
        // gives 0.8 * 0.75 = 0.6, and s=20 gives 0.0, which the clip raises to min_pruning_ratio.
        py::object r = max_pruning_ratio * (py::float_(1.0) - s / max_s);
        py::object clipped = builtins.attr("max")(min_pruning_ratio, builtins.attr("min")(max_pruning_ratio, r));
        // float() turns the clipped value into a plain float, whatever number types the inputs
        // were.
        ratios[item.first] = builtins.attr("float")(clipped);
    }
    return ratios;
}

}  // namespace

void register_sensitivity(ModuleBuilder& b) {
    // num_batches defaults to 10 and target_layers to None, meaning every leaf conv and linear
    // layer.
    b.add(def("compute_layer_sensitivity", compute_layer_sensitivity,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("device", "str"),
               arg("num_batches", "int", 10), arg("target_layers", "Optional[List[str]]", py::none())},
              "dict",
              "Accuracy points lost when each layer is zeroed in turn.\n\n"
              "Works on a deep copy; returns {'_baseline_accuracy': acc, layer_name: drop, ...}.\n"
              "target_layers=None tests every leaf nn.Conv2d and nn.Linear."));
    b.add(def("sensitivity_to_pruning_ratios", sensitivity_to_pruning_ratios,
              {arg("sensitivities", "dict"), arg("max_pruning_ratio", "float", 1.0),
               arg("min_pruning_ratio", "float", 0.0)},
              "dict",
              "Map layer sensitivities to pruning ratios: the most sensitive layer gets the lowest.\n\n"
              "ratio = max_pruning_ratio * (1 - s / max(s)), clipped to [min, max];\n"
              "every layer gets max_pruning_ratio * 0.5 when no layer lost accuracy."));
}

}  // namespace veltranox::compression
