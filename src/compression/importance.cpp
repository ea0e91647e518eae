// Activation-statistics importance for structured pruning: forward hooks
// gather the mean absolute activation of every output channel during
// calibration, and the object then ranks the channels of Torch-Pruning's
// dependency groups by those measurements.
#include "pruning.hpp"

namespace veltranox::compression {

namespace {

// Used both as the class name and in the qualified names of its methods and hooks.
constexpr const char* kClass = "_ActivationImportance";

py::object importance_init(py::object self) {
    // id(layer) → running sum of per-call channel means.
    self.attr("_act_sum") = py::dict();
    // id(layer) → number of recorded forward calls.
    self.attr("_counts") = py::dict();
    self.attr("_hooks") = py::list();
    // Holding the hooked modules keeps their id() values from being reused while the ids serve as
    // keys.
    self.attr("_mod_refs") = py::list();
    // Original channel positions that still exist, per layer, once a pruning
    // step has removed some: queries between steps index the pre-pruning
    // statistics through it. Empty until the driver records a removal.
    self.attr("_kept") = py::dict();
    return py::none();
}

// Adds one recorded forward call of layer `mod_id` to the statistics.
void record_output(const py::object& self, const py::object& mod_id, const py::object& output, bool is_linear) {
    auto torch = G("torch");
    ContextGuard no_grad(torch.attr("no_grad")());
    // Statistics are taken in float32 without autograd history.
    py::object out = output.attr("detach")().attr("float")();
    const auto ndim = out.attr("ndim").cast<long>();
    py::object imp;
    // Every dimension but the channel one is averaged: a conv output (8, 64, 14, 14) gives 64
    // values.
    if (ndim == 4) {
        // A Linear applied to N,H,W,C tensors (ConvNeXt, Swin) has its
        // features last; a convolution has its channels second.
        py::tuple dims = is_linear ? py::make_tuple(0, 1, 2) : py::make_tuple(0, 2, 3);
        imp = out.attr("abs")().attr("mean")("dim"_a = dims);
    } else if (ndim == 2) {
        imp = out.attr("abs")().attr("mean")("dim"_a = 0);
    } else {
        // Outputs of any other rank, such as (B, T, C), record nothing.
        return;
    }
    py::object imp_cpu = imp.attr("cpu")();
    py::dict act_sum = self.attr("_act_sum");
    py::dict counts = self.attr("_counts");
    // The count is of forward calls, not samples, so the final score is the mean of per-call
    // means.
    if (act_sum.contains(mod_id)) {
        act_sum[mod_id] = py::object(act_sum[mod_id]) + imp_cpu;
        counts[mod_id] = py::object(counts[mod_id]) + py::int_(1);
    } else {
        // The first call stores a copy; later calls add with +, which makes a new tensor, so no
        // stored tensor is changed in place.
        act_sum[mod_id] = imp_cpu.attr("clone")();
        counts[mod_id] = py::int_(1);
    }
}

// The forward hook of one layer. It refers to the importance object weakly:
// the model owns the hook, and the object must not be kept alive (or form an
// uncollectable cycle) through the model.
py::object make_hook(const py::object& self, const py::object& mod_id, bool is_linear) {
    py::object self_ref = py::module_::import("weakref").attr("ref")(self);
    // The qualified name mirrors a nested Python function, as the hook's repr shows.
    FunctionDef d{"_hook",
                  std::string(kClass) + ".register_hooks.<locals>._make_hook.<locals>._hook",
                  {arg("module", "nn.Module"), arg("inp"), arg("output", "torch.Tensor")},
                  false,
                  std::string("None"),
                  "",
                  Body()};
    d.body = [self_ref, mod_id, is_linear](std::vector<py::object>& a) -> py::object {
        // Once the importance object is gone, the hook does nothing.
        py::object owner = self_ref();
        // a[2] is the layer's output; the inputs are not used.
        if (!owner.is_none()) record_output(owner, mod_id, a[2], is_linear);
        return py::none();
    };
    return make_function(d, home.module());
}

py::object importance_register_hooks(py::object self, py::object model) {
    auto nn = G("nn");
    auto builtins = py::module_::import("builtins");
    py::list hooks = self.attr("_hooks");
    py::list refs = self.attr("_mod_refs");
    for (auto module : model.attr("modules")()) {
        // Only modules that pass both checks get a hook.
        if (!is_conv_or_linear(module) || !is_leaf(module)) continue;
        // The key is the object's id, matching what _scores and __call__ look up.
        py::object mod_id = builtins.attr("id")(module);
        bool is_linear = py::isinstance(module, nn.attr("Linear"));
        py::object hook = make_hook(self, mod_id, is_linear);
        hooks.append(module.attr("register_forward_hook")(hook));
        refs.append(module);
    }
    return py::none();
}

// The statistics stay, so scoring after calibration still works.
py::object importance_remove_hooks(py::object self) {
    py::list hooks = self.attr("_hooks");
    for (auto handle : hooks) {
        handle.attr("remove")();
    }
    self.attr("_hooks") = py::list();
    // Drops the references that kept the hooked modules alive.
    self.attr("_mod_refs") = py::list();
    return py::none();
}

// The mean is sum / count; None when the layer was never recorded.
py::object importance_scores(py::object self, py::object module) {
    py::object mod_id = builtin("id")(module);
    py::dict act_sum = self.attr("_act_sum");
    py::dict counts = self.attr("_counts");
    if (!act_sum.contains(mod_id)) return py::none();
    // counts.get(..., 0) guards a key missing from _counts.
    py::object count = counts.attr("get")(mod_id, 0);
    if (count.equal(py::int_(0))) return py::none();
    return py::object(act_sum[mod_id]) / count;
}

// Layers with a zero count are left out.
py::object importance_get_all_scores(py::object self) {
    py::dict act_sum = self.attr("_act_sum");
    py::dict counts = self.attr("_counts");
    py::dict result;
    for (auto item : act_sum) {
        py::object count = counts.attr("get")(item.first, 0);
        if (py_compare(count, py::int_(0), Py_GT)) {
            result[item.first] = py::reinterpret_borrow<py::object>(item.second) / count;
        }
    }
    return result;
}

// Each group item unpacks to (dependency, channel indices); only dependencies whose handler is on
// the output side contribute.
py::object importance_call(py::object self, py::object group, py::object /*kwargs*/) {
    auto torch = G("torch");
    auto builtins = py::module_::import("builtins");
    py::list group_imp;
    for (auto item : group) {
        auto [dep, idxs] = unpack_pair(item);
        py::object module = dep.attr("target").attr("module");
        if (!names_output_side(dep.attr("handler"))) continue;
        py::object scores = self.attr("_scores")(module);
        if (scores.is_none()) continue;
        // After a pruning step the pruner numbers the surviving channels
        // from 0 again; map them back onto the statistics.
        py::dict kept = self.attr("_kept");
        py::object mod_id = builtins.attr("id")(module);
        // _kept maps new positions to old ones: kept = [0, 2, 5] makes new channels 0, 1, 2 read
        // the old statistics 0, 2 and 5.
        if (kept.contains(mod_id)) scores = scores.attr("__getitem__")(kept[mod_id]);
        py::object n = builtins.attr("len")(scores);
        py::list idx_list;
        for (auto i : idxs) {
            py::object index = builtins.attr("int")(i);
            // Indices past the end of the scores are dropped.
            if (py_compare(index, n, Py_LT)) idx_list.append(index);
        }
        if (idx_list.empty()) continue;
        group_imp.append(scores.attr("__getitem__")(idx_list));
    }
    // None when no layer of the group has statistics.
    if (group_imp.empty()) return py::none();
    // Layers may score different channel counts; all are cut to the shortest, so lengths 10 and 8
    // keep the first 8 of each, and stack receives equal lengths.
    py::object min_len = py::none();
    for (auto v : group_imp) {
        py::object len = builtins.attr("len")(v);
        if (min_len.is_none() || py_compare(len, min_len, Py_LT)) min_len = len;
    }
    py::list cut;
    py::object first = builtins.attr("slice")(min_len);
    for (auto v : group_imp) {
        cut.append(v.attr("__getitem__")(first));
    }
    py::object stacked = torch.attr("stack")(cut, "dim"_a = 0);
    // The channel-wise mean across the group's layers.
    return stacked.attr("mean")("dim"_a = 0);
}

constexpr const char* kDoc =
    "Activation-statistics importance for Torch-Pruning.\n\n"
    "Collects the mean absolute activation per output channel of every leaf\n"
    "nn.Conv2d and nn.Linear through forward hooks during calibration batches,\n"
    "and ranks the channels of a dependency group by those statistics.\n\n"
    "Use: register_hooks(model); run the calibration batches under no-grad;\n"
    "remove_hooks() in a finally; then hand the object to the pruner as its\n"
    "importance.";

}  // namespace

void register_importance(ModuleBuilder& b) {
    b.add_object(kClass, [](const py::module_& m) {
        auto fn = [&m](FunctionDef d) { return make_function(d, m); };
        py::object call = fn(method(kClass, "__call__", importance_call, {arg("self"), arg("group")},
                                    "Optional[torch.Tensor]",
                                    "Importance of the channels of one dependency group: the mean over its\n"
                                    "output-side layers of their statistics at the group's indices, or None.",
                                    true));
        // Looked up once, when the class is made.
        py::object no_grad = m.attr("torch").attr("no_grad")();
        // No base classes; the methods are bound under their Python names.
        return make_class(
            kClass, py::tuple(), m, kDoc,
            {{"__init__", fn(method(kClass, "__init__", importance_init, {arg("self")}, "None",
                                    "Empty statistics and no hooks."))},
             {"register_hooks",
              fn(method(kClass, "register_hooks", importance_register_hooks, {arg("self"), arg("model", "nn.Module")},
                        "None", "Hook every leaf nn.Conv2d and nn.Linear of model."))},
             {"remove_hooks", fn(method(kClass, "remove_hooks", importance_remove_hooks, {arg("self")}, "None",
                                        "Remove every hook; the statistics stay."))},
             {"_scores", fn(method(kClass, "_scores", importance_scores, {arg("self"), arg("module", "nn.Module")},
                                   "Optional[torch.Tensor]",
                                   "Mean statistics of one layer, or None when it saw no batch."))},
             {"get_all_scores", fn(method(kClass, "get_all_scores", importance_get_all_scores, {arg("self")}, "dict",
                                          "Mean statistics of every scored layer, keyed by id(layer)."))},
             {"__call__", no_grad(call)}});
    });
}

}  // namespace veltranox::compression
