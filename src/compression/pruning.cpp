// Structured pruning through Torch-Pruning, its importance, probe, fine-tune and layer sensitivity.
#include "pruning.hpp"
#include "training.hpp"

#include <vector>

namespace veltranox::compression {

namespace {

const char* const kWarn = "⚠️";

// Returns the name of the object's own class alone, without its module, for use in error messages.
std::string type_name(const py::handle& obj) { return pystr(py::type::handle_of(obj).attr("__name__")); }

// Architectures whose graph Torch-Pruning cannot build soundly: the reason
// the model cannot be pruned, or an empty text.
std::string unprunable_reason(const py::object& model) {
    py::tuple shuffle = optional_classes("torchvision.models.shufflenetv2", {"InvertedResidual"});
    py::tuple swin = optional_classes("torchvision.models.swin_transformer",
                                      {"ShiftedWindowAttention", "ShiftedWindowAttentionV2"});
    // The first matching module decides the reason. A model that holds both kinds gets whichever
    // reason modules() order meets first. Each check runs only when its tuple is not empty.
    for (auto m : model.attr("modules")()) {
        if (!shuffle.empty() && py::isinstance(m, shuffle)) {
            return "its channel shuffle is a reshape Torch-Pruning cannot map";
        }
        if (!swin.empty() && py::isinstance(m, swin)) {
            return "its shifted-window attention makes Torch-Pruning's dependency graph grow without bound";
        }
    }
    // An empty string means the model can be pruned. The caller tests reason.empty().
    return "";
}

// Parameters Torch-Pruning must prune along with the channels they follow:
// Swin's relative-position bias tables (on dim 1), announced, then a vision
// transformer's class token and position embedding (on their last dim),
// which follow the embedding width.
py::list unwrapped_parameters(const py::object& pruned) {
    // Each entry is a (parameter, dim to prune) tuple. Bias tables are matched by substring of the
    // dotted parameter name, so any parameter in any submodule whose name contains the phrase is
    // registered. The printed count covers only these, before the vision-transformer entries are
    // added.
    py::list unwrapped;
    for (auto item : pruned.attr("named_parameters")()) {
        auto [name, param] = unpack_pair(item);
        if (truthy(name.attr("__contains__")("relative_position_bias_table"))) {
            unwrapped.append(py::make_tuple(param, 1));
        }
    }
    if (!unwrapped.empty()) {
        py::print("  Swin bias tables : " + std::to_string(py::len(unwrapped)) +
                  " relative_position_bias_table params registered (dim=1)");
    }
    for (auto m : pruned.attr("modules")()) {
        // The vision-transformer test checks attributes only: any module with class_token and an
        // encoder that has pos_embedding qualifies. The dim registered is the tensor's last dim,
        // e.g. 2 for a 3-D (1, 1, 768) class token.
        if (!py::hasattr(m, "class_token") || !py::hasattr(m, "encoder") ||
            !py::hasattr(m.attr("encoder"), "pos_embedding")) {
            continue;
        }
        py::object class_token = m.attr("class_token");
        py::object pos_embedding = m.attr("encoder").attr("pos_embedding");
        for (const py::object& param : {class_token, pos_embedding}) {
            unwrapped.append(py::make_tuple(param, param.attr("dim")() - py::int_(1)));
        }
    }
    return unwrapped;
}

// Head counts of the attention modules, so that Torch-Pruning prunes the
// same channels in every head and keeps each head whole.
py::dict attention_heads(const py::object& pruned) {
    // Keys are the attention module objects themselves and values are their num_heads. Only
    // nn.MultiheadAttention instances are counted.
    py::dict heads;
    for (auto m : pruned.attr("modules")()) {
        if (py::isinstance(m, G("nn").attr("MultiheadAttention"))) heads[m] = m.attr("num_heads");
    }
    if (!heads.empty()) {
        py::print("  Attention heads  : " + std::to_string(py::len(heads)) +
                  " MultiheadAttention modules registered (heads kept whole)");
    }
    return heads;
}

// torchvision's VisionTransformer reshapes its patch embedding with its own
// `hidden_dim`; after the embedding width is pruned it must follow.
void sync_hidden_dim(const py::object& pruned) {
    for (auto m : pruned.attr("modules")()) {
        // This runs once, after all pruning steps. It matches any module that has both hidden_dim
        // and conv_proj and sets hidden_dim to conv_proj's current out_channels.
        if (py::hasattr(m, "hidden_dim") && py::hasattr(m, "conv_proj")) {
            py::setattr(m, "hidden_dim", m.attr("conv_proj").attr("out_channels"));
        }
    }
}

// ---------------------------------------------------------------------------
// Fine-tune after pruning

py::object fine_tune_after_pruning(py::object model, py::object dataloader, py::object fine_tune_epochs,
                                   py::object fine_tune_lr, py::object device, py::object num_classes) {
    py::list history = supervised_fine_tune(model, dataloader, fine_tune_epochs, fine_tune_lr, device, num_classes,
                                            /*skip_shape_errors=*/true);
    // The same model object is returned with its per-epoch history, as the (model, history) tuple
    // that apply_structured_pruning unpacks.
    return py::make_tuple(model, history);
}

// ---------------------------------------------------------------------------
// Structured pruning driver

py::object import_torch_pruning() {
    try {
        py::object tp = py::module_::import("torch_pruning");
        // The assignment changes a module-level setting of the library. It applies to every later
        // use of torch_pruning in the process, not only to this call.
        py::module_::import("torch_pruning.dependency.constants").attr("MAX_RECURSION_DEPTH") = 100000;
        return tp;
    } catch (py::error_already_set& e) {
        // Only ImportError is replaced by the install hint. Any other error raised while importing
        // propagates as it is.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    PyErr_SetString(PyExc_ImportError,
                    "torch-pruning is required for structured pruning.\nInstall with: pip install torch-pruning");
    throw py::error_already_set();
}

// The first sample of the first batch, batch dimension kept, on `device`.
py::object derive_example_input(const py::object& dataloader, const py::object& device) {
    auto builtins = py::module_::import("builtins");
    try {
        // A fresh iterator is opened, so with a re-iterable loader this batch is read again later.
        // slice(1) takes [:1], keeping the batch dimension: a (32, 3, 224, 224) batch gives (1, 3,
        // 224, 224).
        py::object batch = builtins.attr("next")(builtins.attr("iter")(dataloader));
        py::object first = unpack_pair(batch).first;
        return first.attr("__getitem__")(builtins.attr("slice")(1)).attr("to")(device);
    } catch (py::error_already_set& e) {
        // Any Exception becomes a RuntimeError chained to it. This includes StopIteration from an
        // empty loader and an unpack failure on an odd batch.
        if (!e.matches(PyExc_Exception)) throw;
        const std::string msg = "Could not derive example_input from dataloader: " + error_message(e);
        py::raise_from(e, PyExc_RuntimeError, msg.c_str());
        throw py::error_already_set();
    }
}

// The output head kept out of pruning: the last nn.Linear, or, for a model
// without one (a convolutional classifier), the last nn.Conv2d, so that the
// number of classes never changes.
py::list protect_output_head(const py::object& pruned) {
    // Each scan overwrites head, so the last Linear or Conv2d in modules() order wins. That order
    // is registration order, not forward order. A model with neither layer type returns an empty
    // list, and then no layer is protected.
    auto nn = G("nn");
    py::list ignored_layers;
    py::object head = py::none();
    for (auto m : pruned.attr("modules")()) {
        if (py::isinstance(m, nn.attr("Linear"))) head = py::reinterpret_borrow<py::object>(m);
    }
    if (!head.is_none()) {
        ignored_layers.append(head);
        py::print("  Protected — output head   : Linear(" + pystr(head.attr("in_features")) + ", " +
                  pystr(head.attr("out_features")) + ")");
        return ignored_layers;
    }
    for (auto m : pruned.attr("modules")()) {
        if (py::isinstance(m, nn.attr("Conv2d"))) head = py::reinterpret_borrow<py::object>(m);
    }
    if (!head.is_none()) {
        ignored_layers.append(head);
        py::print("  Protected — output head   : Conv2d(" + pystr(head.attr("in_channels")) + ", " +
                  pystr(head.attr("out_channels")) + ")");
    }
    return ignored_layers;
}

// Squeeze-and-excitation contents at 0.0, "block.3" convolutions at
// max_pruning_ratio, then the sensitivity-guided ratios of the other layers.
py::dict build_ratio_plan(const py::object& pruned, const py::object& max_pruning_ratio,
                          const py::object& sensitivity_map) {
    // Keys are module objects and values are ratios. A module counts as squeeze-and-excitation
    // when its lowercased class name contains both "squeeze" and "excit", e.g. SqueezeExcitation.
    // Every conv or linear inside it, itself included, gets 0.0.
    auto nn = G("nn");
    auto builtins = py::module_::import("builtins");
    py::dict plan;
    long se_count = 0;
    long project_count = 0;
    for (auto item : pruned.attr("named_modules")()) {
        auto [name, module] = unpack_pair(item);
        py::str cls_name = builtins.attr("type")(module).attr("__name__").attr("lower")();
        if (truthy(cls_name.attr("__contains__")("squeeze")) && truthy(cls_name.attr("__contains__")("excit"))) {
            ++se_count;
            for (auto sub : module.attr("modules")()) {
                if (is_conv_or_linear(sub)) plan[sub] = py::float_(0.0);
            }
        }
        // The contains check keeps an SE convolution at 0.0 even when its name has "block.3".
        // named_modules visits a parent before its children, so SE contents are already in the
        // plan. The name test is a substring, so "a.block.3.0" and "a.block.30" both match.
        if (py::isinstance(module, nn.attr("Conv2d")) && truthy(name.attr("__contains__")("block.3")) &&
            !plan.contains(module)) {
            plan[module] = max_pruning_ratio;
            ++project_count;
        }
    }
    py::print("  Protected — SE attention  : " + std::to_string(se_count) + " modules (ratio=0.0)");
    py::print("  Capped    — project convs : " + std::to_string(project_count) + " block.3 layers (ratio≤" +
              pystr(max_pruning_ratio) + ")");

    // Without a sensitivity map (None or empty), the plan holds only the SE and block.3 entries.
    if (!truthy(sensitivity_map)) return plan;
    py::print("  [Sensitivity-guided] Converting " + pystr(builtins.attr("len")(sensitivity_map)) +
              " layer scores to pruning ratios...");
    py::object ratios =
        G("sensitivity_to_pruning_ratios")(sensitivity_map, "max_pruning_ratio"_a = max_pruning_ratio,
                                           "min_pruning_ratio"_a = 0.0);
    py::dict name_to_module;
    for (auto item : pruned.attr("named_modules")()) {
        auto [name, module] = unpack_pair(item);
        // Only leaf conv and linear layers get a name entry. A ratio keyed by any other name goes
        // unmatched.
        if (is_conv_or_linear(module) && is_leaf(module)) name_to_module[name] = module;
    }
    long matched = 0;
    for (auto item : ratios.attr("items")()) {
        auto [layer_name, ratio] = unpack_pair(item);
        if (!name_to_module.contains(layer_name)) continue;
        py::object module = name_to_module[layer_name];
        // Layers already in the plan keep their SE 0.0 or block.3 cap, so a sensitivity ratio
        // never overrides them. matched counts only new entries.
        if (plan.contains(module)) continue;
        plan[module] = ratio;
        ++matched;
    }
    py::print("  [Sensitivity-guided] Matched and applied ratios to " + std::to_string(matched) + "/" +
              pystr(builtins.attr("len")(ratios)) + " layers.");
    return plan;
}

// Runs the calibration batches through `pruned` with the importance's hooks
// in place; a batch whose move or forward pass raises is skipped.
void calibrate(const py::object& importance, const py::object& pruned, const py::object& dataloader,
               const py::object& device, const py::object& num_calibration_batches) {
    importance.attr("register_hooks")(pruned);
    // remove_hooks runs when the function leaves, also when an exception escapes. Destruction runs
    // in reverse order, so no_grad is released first.
    Finally remove_hooks(importance.attr("remove_hooks"));
    ContextGuard no_grad(G("torch").attr("no_grad")());
    long batch_idx = 0;
    for (auto batch : dataloader) {
        py::object X = unpack_pair(batch).first;
        // The order is fetch, then check, as in the probe. The batch at index
        // num_calibration_batches is read and dropped, and a batch that fails still counts.
        if (py_compare(py::int_(batch_idx), num_calibration_batches, Py_GE)) break;
        ++batch_idx;
        run_catching_exception([&] { pruned(X.attr("to")(device)); });
    }
}

// Removes `idxs` (positions among the layer's current channels) from the
// channels the importance still maps onto its statistics.
void drop_channels(const py::object& importance, const py::object& module, const py::list& idxs) {
    auto torch = G("torch");
    // _kept maps id(module) to the original channel indices still alive. The first removal for a
    // module starts from arange(len(scores)). For example, with 8 scores and idxs [1, 5], kept
    // becomes [0, 2, 3, 4, 6, 7]. A later idxs [2] then removes original channel 3.
    py::object scores = importance.attr("_scores")(module);
    if (scores.is_none()) return;
    py::dict kept = importance.attr("_kept");
    py::object mod_id = builtin("id")(module);
    py::object current = kept.contains(mod_id) ? py::object(kept[mod_id])
                                               : torch.attr("arange")(builtin("len")(scores));
    const auto n = py::len(current);
    py::list valid;
    for (auto i : idxs) {
        const auto k = i.cast<long>();
        // Positions outside the surviving channels are ignored rather than raising, e.g. 9 when 6
        // channels remain.
        if (k >= 0 && static_cast<std::size_t>(k) < n) valid.append(i);
    }
    py::object mask = torch.attr("ones")(n, "dtype"_a = torch.attr("bool"));
    mask.attr("__setitem__")(valid, false);
    kept[mod_id] = current.attr("__getitem__")(mask);
}

// One pruning step through the pruner's interactive mode, so that the
// importance learns which channels each group removed before the next step
// ranks the survivors.
void step_tracking_removals(const py::object& pruner, const py::object& importance) {
    auto builtins = py::module_::import("builtins");
    // step(interactive=True) yields groups without pruning them, and each group is pruned here.
    // Removed indices are read from the group as plain ints before group.prune() and applied to
    // the importance after it. Only dependencies whose handler names_output_side accepts are
    // recorded.
    for (auto group : pruner.attr("step")("interactive"_a = true)) {
        std::vector<std::pair<py::object, py::list>> removed;
        for (auto item : group) {
            auto [dep, idxs] = unpack_pair(item);
            if (!names_output_side(dep.attr("handler"))) continue;
            py::list plain;
            for (auto i : idxs) plain.append(builtins.attr("int")(i));
            removed.emplace_back(dep.attr("target").attr("module"), plain);
        }
        group.attr("prune")();
        for (const auto& [module, idxs] : removed) drop_channels(importance, module, idxs);
    }
}

// Builds the pruner, which traces the model. Whatever the library raises
// while tracing is reported as a tracing failure of this model, with the
// library's error as the cause.
py::object build_pruner(const py::object& tp, const py::object& model, py::dict kwargs) {
    auto sys = py::module_::import("sys");
    py::object old_limit = sys.attr("getrecursionlimit")();
    // Tracing deep models recurses far; the raised limit covers the
    // pruner's construction only and is set back on every path.
    sys.attr("setrecursionlimit")(builtin("max")(old_limit, 5000));
    Finally restore(py::cpp_function([sys, old_limit] { sys.attr("setrecursionlimit")(old_limit); }));
    try {
        return tp.attr("pruner").attr("MetaPruner")(**kwargs);
    } catch (py::error_already_set& e) {
        // Only Exception subclasses are rewrapped, and BaseExceptions such as KeyboardInterrupt
        // pass through. A rewrapped message reads like "Torch-Pruning could not trace ResNet:
        // KeyError: ...".
        if (!e.matches(PyExc_Exception)) throw;
        const std::string msg = "Torch-Pruning could not trace " + type_name(model) + ": " +
                                type_name(e.value()) + ": " + error_message(e);
        py::raise_from(e, PyExc_RuntimeError, msg.c_str());
        throw py::error_already_set();
    }
}

// layers_pruned holds one dict per convolution that lost channels. layers_skipped holds the names
// of convolutions whose count did not drop.
struct ChannelReport {
    py::list layers_pruned;
    py::list layers_skipped;
};

// Channel counts are compared by module name against the counts recorded before any step. A
// convolution missing from original_ch is listed in neither list. Worked example: 64 → 45 filters
// gives fraction_removed (64−45)/64 = 0.296875, printed as "30% removed".
ChannelReport report_channels(const py::object& pruned, const py::dict& original_ch) {
    auto nn = G("nn");
    ChannelReport r;
    for (auto item : pruned.attr("named_modules")()) {
        auto [name, m] = unpack_pair(item);
        if (!py::isinstance(m, nn.attr("Conv2d")) || !original_ch.contains(name)) continue;
        py::object orig_ch = original_ch[name];
        py::object new_ch = m.attr("out_channels");
        if (py_compare(new_ch, orig_ch, Py_LT)) {
            py::object fraction = (orig_ch - new_ch) / orig_ch;
            py::dict entry;
            entry["name"] = name;
            entry["original_channels"] = orig_ch;
            entry["remaining_channels"] = new_ch;
            entry["fraction_removed"] = fraction;
            r.layers_pruned.append(entry);
            py::print("  ✓ " + pystr(name) + ": " + pystr(orig_ch) + " → " + pystr(new_ch) + " filters (" +
                      pyformat(fraction * py::int_(100), ".0f") + "% removed)");
        } else {
            r.layers_skipped.append(name);
        }
    }
    py::print("\n  Pruned: " + std::to_string(py::len(r.layers_pruned)) +
              "  Skipped: " + std::to_string(py::len(r.layers_skipped)));
    return r;
}

// Scores of every channel of the groups-1 convolutions, as gathered before
// pruning, and the score of the last channel the removal count reaches.
std::pair<py::list, py::object> scores_and_threshold(const py::object& pruned, const py::object& importance,
                                                     const py::list& layers_pruned) {
    // Scores are looked up by id() of each groups-1 Conv2d still in the model. The threshold is
    // the n-th smallest score, where n is the total number of channels removed. For example,
    // sorted scores [0.1, 0.2, 0.4, 0.9] with 2 removed give 0.2. When none were removed, or n is
    // not below the number of scores, the threshold stays 0.0.
    auto nn = G("nn");
    auto builtins = py::module_::import("builtins");
    py::dict all_scores_map = importance.attr("get_all_scores")();
    py::list all_scores;
    for (auto m : pruned.attr("modules")()) {
        if (!py::isinstance(m, nn.attr("Conv2d")) || !py::object(m.attr("groups")).equal(py::int_(1))) continue;
        py::object mod_id = builtins.attr("id")(m);
        if (all_scores_map.contains(mod_id)) all_scores.attr("extend")(all_scores_map[mod_id].attr("tolist")());
    }
    py::object threshold = py::float_(0.0);
    if (!layers_pruned.empty() && !all_scores.empty()) {
        py::list sorted_scores = builtins.attr("sorted")(all_scores);
        py::object n_removed = py::int_(0);
        for (auto entry : layers_pruned) {
            n_removed = n_removed + (entry["original_channels"] - entry["remaining_channels"]);
        }
        py::object total = py::int_(py::len(sorted_scores));
        if (py_compare(n_removed, py::int_(0), Py_GT) && py_compare(n_removed, total, Py_LT)) {
            threshold = sorted_scores[n_removed - py::int_(1)];
        }
    }
    return {all_scores, threshold};
}

// The steps run in a fixed order: refusal, copy, example input, head protection and ratio plan,
// calibration, then pruner build (which traces) and steps. Channel counts are recorded after the
// build but before any step. The report therefore measures only what the steps removed.
py::object apply_structured_pruning(py::object model, py::object dataloader, py::object device,
                                    py::object pruning_ratio, py::object model_type, py::object num_classes,
                                    py::object fine_tune_epochs, py::object fine_tune_lr,
                                    py::object num_calibration_batches, py::object iterative_steps,
                                    py::object round_to, py::object isomorphic, py::object max_pruning_ratio,
                                    py::object sensitivity_map) {
    // The ratio is checked here as well as in the pipeline, because this function is also
    // registered to be called directly.
    check_pruning_ratio(pruning_ratio);
    auto nn = G("nn");
    auto builtins = py::module_::import("builtins");
    py::object tp = import_torch_pruning();

    py::print("\n[Structured Pruning] Starting  ratio=" + pyformat(pruning_ratio, ".2f") + "  model_type='" +
              pystr(model_type) + "'  device=" + pystr(device) + "  iterative_steps=" + pystr(iterative_steps) +
              "  round_to=" + pystr(round_to) + "  isomorphic=" + pystr(isomorphic) +
              "  max_pruning_ratio=" + pystr(max_pruning_ratio));

    // Refused before any copy or calibration: the pruner could not be built
    // for these, or not within any memory.
    const std::string reason = unprunable_reason(model);
    if (!reason.empty()) {
        const std::string msg = "Structured pruning cannot handle " + type_name(model) + ": " + reason +
                                ". Leave pruning off for this model.";
        PyErr_SetString(PyExc_RuntimeError, msg.c_str());
        throw py::error_already_set();
    }

    py::object pruned = G("copy").attr("deepcopy")(model);
    // nn.Module.to moves the copy in place, so the return value is not needed.
    pruned.attr("to")(device);
    pruned.attr("eval")();

    py::object example_input = derive_example_input(dataloader, device);
    py::list ignored_layers = protect_output_head(pruned);
    py::dict pruning_ratio_dict = build_ratio_plan(pruned, max_pruning_ratio, sensitivity_map);

    py::print("  Collecting activation statistics (" + pystr(num_calibration_batches) + " batches)...");
    py::object importance = G("_ActivationImportance")();
    calibrate(importance, pruned, dataloader, device, num_calibration_batches);
    const auto n_scored = py::len(importance.attr("get_all_scores")());
    py::print("  Activation statistics collected for " + std::to_string(n_scored) + " layers.");

    py::dict original_ch;
    auto record_channels = [&] {
        for (auto item : pruned.attr("named_modules")()) {
            auto [name, m] = unpack_pair(item);
            if (py::isinstance(m, nn.attr("Conv2d"))) original_ch[name] = m.attr("out_channels");
        }
    };

    if (n_scored == 0) {
        // Every group would rank as unknown and the pruner would remove
        // nothing; say so instead of reporting a pruning run.
        py::print(std::string("  [Pruning] ") + kWarn +
                  "  No activation statistics were collected; the model is returned unpruned.");
        // Counts are still recorded, so report_channels lists every convolution as skipped.
        record_channels();
    } else {
        py::list unwrapped = unwrapped_parameters(pruned);
        py::dict heads = attention_heads(pruned);

        py::dict kwargs;
        kwargs["model"] = pruned;
        kwargs["example_inputs"] = example_input;
        kwargs["importance"] = importance;
        kwargs["global_pruning"] = true;
        kwargs["pruning_ratio"] = pruning_ratio;
        kwargs["pruning_ratio_dict"] = pruning_ratio_dict;
        // The library's own cap is 1.0. The caller's max_pruning_ratio only reaches pruning
        // through the block.3 caps and the sensitivity ratios in pruning_ratio_dict.
        kwargs["max_pruning_ratio"] = 1.0;
        kwargs["ignored_layers"] = ignored_layers;
        kwargs["iterative_steps"] = iterative_steps;
        kwargs["isomorphic"] = isomorphic;
        // round_to is passed only when it is given, which leaves the library's default otherwise.
        if (!round_to.is_none()) kwargs["round_to"] = round_to;
        if (!heads.empty()) {
            kwargs["num_heads"] = heads;
            // The library adds the heads to its default for this argument, a
            // dict shared by every pruner, which would keep each call's
            // attention modules alive; a fresh one per call avoids that.
            kwargs["out_channel_groups"] = py::dict();
        }
        if (!unwrapped.empty()) kwargs["unwrapped_parameters"] = unwrapped;
        py::object pruner = build_pruner(tp, model, kwargs);

        record_channels();
        py::print("  Pruning (" + pystr(iterative_steps) + " iterative step(s))...");
        // With iterative_steps of 1 the plain step is enough. With 0, range yields nothing and no
        // channel is removed, though the pruner is still built.
        const bool several = py_compare(iterative_steps, py::int_(1), Py_GT);
        long k = 0;
        for (auto step_idx : builtins.attr("range")(iterative_steps)) {
            (void)step_idx;
            ++k;
            if (several) {
                step_tracking_removals(pruner, importance);
                py::print("    Step " + std::to_string(k) + "/" + pystr(iterative_steps) + " done");
            } else {
                pruner.attr("step")();
            }
        }
        sync_hidden_dim(pruned);
        py::print("  [Pruning] Torch-Pruning step(s) complete.");
    }

    ChannelReport channels = report_channels(pruned, original_ch);
    auto [all_scores, threshold] = scores_and_threshold(pruned, importance, channels.layers_pruned);

    // A model pruned only in its Linear layers lists no pruned convolution
    // but has still lost parameters: it is fine-tuned too.
    py::object original_params = count_params(model);
    py::object fine_tune_history = py::list();
    // Fine-tuning needs positive epochs and some loss, shown by either a listed pruned convolution
    // or fewer parameters than the original. Otherwise fine_tune_history stays an empty list.
    if (py_compare(fine_tune_epochs, py::int_(0), Py_GT) &&
        (!channels.layers_pruned.empty() || py_compare(count_params(pruned), original_params, Py_LT))) {
        py::object result = G("_fine_tune_after_pruning")(pruned, dataloader, fine_tune_epochs, fine_tune_lr,
                                                          device, num_classes);
        auto [tuned, history] = unpack_pair(result);
        pruned = tuned;
        fine_tune_history = history;
    }

    py::print("\n  [Pruning] Running behavioral probe...");
    // The probe gets its own copy of the original on device, so the caller's model is neither
    // moved nor set to eval. It covers at most 10 batches, and fewer when calibration used fewer.
    py::object probe_model = G("copy").attr("deepcopy")(model).attr("to")(device);
    py::object probe = G("_run_behavioral_probe")(probe_model, pruned, dataloader, device,
                                                  "num_batches"_a = builtins.attr("min")(num_calibration_batches, 10));

    py::dict report;
    report["pruning_ratio"] = pruning_ratio;
    report["model_type"] = model_type;
    report["layers_pruned"] = channels.layers_pruned;
    report["layers_skipped"] = channels.layers_skipped;
    report["all_importance_scores"] = all_scores;
    report["importance_threshold"] = threshold;
    report["behavioral_probe"] = probe;
    report["fine_tune_epochs"] = fine_tune_epochs;
    report["fine_tune_history"] = fine_tune_history;
    report["iterative_steps"] = iterative_steps;
    report["round_to"] = round_to;
    report["isomorphic"] = isomorphic;
    report["original_params"] = original_params;
    report["pruned_params"] = count_params(pruned);
    // The report is set only on the returned copy, replacing any report that deepcopy carried over
    // from the input model.
    pruned.attr("_pruning_report") = report;
    return pruned;
}

}  // namespace

// Registers the importance and probe functions first, then the two functions defined here, then
// sensitivity. The default max_pruning_ratio registered here is 1.0, while the pipeline passes its
// own pruning_max_ratio default of 0.5.
void register_pruning(ModuleBuilder& b) {
    register_importance(b);
    register_probe(b);
    b.add(def("_fine_tune_after_pruning", fine_tune_after_pruning,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("fine_tune_epochs", "int"),
               arg("fine_tune_lr", "float"), arg("device", "str"), arg("num_classes", "int")},
              "tuple",
              "Fine-tune a pruned model in place with Adam and cross-entropy.\n\n"
              "Returns (model, history), one {'epoch', 'loss', 'acc'} entry per epoch. A float16 or\n"
              "bfloat16 model trains through float32 and keeps its dtype; the accuracy metric counts\n"
              "max(num_classes, width of the logits) classes."));
    b.add(def("apply_structured_pruning", apply_structured_pruning,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("device", "str"),
               arg("pruning_ratio", "float", 0.3), arg("model_type", "str", "unknown"),
               arg("num_classes", "int", 10), arg("fine_tune_epochs", "int", 3),
               arg("fine_tune_lr", "float", 0.0001), arg("num_calibration_batches", "int", 50),
               arg("iterative_steps", "int", 1), arg("round_to", "Optional[int]", py::none()),
               arg("isomorphic", "bool", false), arg("max_pruning_ratio", "float", 1.0),
               arg("sensitivity_map", "Optional[dict]", py::none())},
              "nn.Module",
              "Remove whole output channels from a copy of model with Torch-Pruning.\n\n"
              "Channels are ranked globally by their mean absolute activation on calibration\n"
              "batches; the output head and squeeze-and-excitation layers are kept. The copy is\n"
              "fine-tuned when it lost parameters, probed against the original and returned\n"
              "with _pruning_report attached."));
    register_sensitivity(b);
}

}  // namespace veltranox::compression
