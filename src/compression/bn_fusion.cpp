// Batch-norm fusion: every Conv2d->BatchNorm2d and Linear->BatchNorm1d pair of
// neighbouring children is folded into one layer followed by an Identity.
#include <cstdint>

#include "compression.hpp"

namespace veltranox::compression {

namespace {

// γ and β of a batch-norm on `device` as float32; a batch-norm without affine
// parameters normalises only, so it folds as γ = 1, β = 0.
std::pair<py::object, py::object> affine_params(const py::object& bn, const py::object& mean,
                                                const py::object& device) {
    // Only the float32 running mean, already on `device`, is passed in, so γ from ones_like and β
    // from zeros_like get its shape, dtype and device with no further conversion.
    auto torch = G("torch");
    py::object weight = bn.attr("weight");
    py::object bias = bn.attr("bias");
    py::object gamma = weight.is_none() ? torch.attr("ones_like")(mean)
                                        : weight.attr("to")(device).attr("float")();
    py::object beta = bias.is_none() ? torch.attr("zeros_like")(mean) : bias.attr("to")(device).attr("float")();
    return {gamma, beta};
}

// The batch-norm's inference map per output channel: y = (x − mean) · scale + beta.
struct Folded {
    py::object scale;  // γ / sqrt(σ² + ε)
    py::object mean;
    py::object beta;
};

// Works in float32 on the source layer's device. For example, γ = 2 and σ² + ε = 4 give std 2 and
// scale 1, so the channel's map becomes y = x − mean + β.
Folded bn_scale(const py::object& bn, const py::object& device) {
    auto torch = G("torch");
    py::object mean = bn.attr("running_mean").attr("to")(device).attr("float")();
    py::object var = bn.attr("running_var").attr("to")(device).attr("float")();
    auto [gamma, beta] = affine_params(bn, mean, device);
    // eps is a plain Python float added to every channel's variance before the root, so a zero
    // variance still gives a finite scale.
    py::object std_ = torch.attr("sqrt")(var + bn.attr("eps"));
    return Folded{gamma / std_, mean, beta};
}

// (source bias − μ) · scale + β in the source weight's dtype; a missing source
// bias counts as zeros of the default dtype.
py::object folded_bias(const py::object& layer, const Folded& f, const py::object& device,
                       const py::object& out_count) {
    auto torch = G("torch");
    py::object bias = layer.attr("bias");
    py::object source = bias.is_none() ? torch.attr("zeros")(out_count, "device"_a = device)
                                       : bias.attr("to")(device).attr("float")();
    // Example: a source bias of 1, mean 3, scale 0.5 and β 2 give (1 − 3) · 0.5 + 2 = 1. The
    // result is cast to the source weight's dtype, so a float16 layer stays float16.
    return ((source - f.mean) * f.scale + f.beta).attr("to")(layer.attr("weight").attr("dtype"));
}

// Builds a new Conv2d with the old conv's geometry and overwrites its freshly initialised
// parameters. The original conv and batch-norm are left as they were.
py::object fuse_conv_bn_pair(py::object conv, py::object bn) {
    auto nn = G("nn");
    py::object weight = conv.attr("weight");
    py::object device = weight.attr("device");
    Folded f = bn_scale(bn, device);

    py::dict kw;
    kw["in_channels"] = conv.attr("in_channels");
    kw["out_channels"] = conv.attr("out_channels");
    kw["kernel_size"] = conv.attr("kernel_size");
    kw["stride"] = conv.attr("stride");
    kw["padding"] = conv.attr("padding");
    kw["dilation"] = conv.attr("dilation");
    kw["groups"] = conv.attr("groups");
    // The fused layer always has a bias, because the fold gives a per-channel offset even when the
    // conv had none.
    kw["bias"] = true;
    // A conv that pads by reflection, replication or wrapping keeps doing so,
    // otherwise the folded output would differ at the borders.
    py::object padding_mode = conv.attr("padding_mode");
    if (!padding_mode.equal(py::str("zeros"))) {
        kw["padding_mode"] = padding_mode;
    }
    // Built in the default dtype; assigning `.data` below replaces both tensors with ones in the
    // source weight's dtype.
    py::object fused = nn.attr("Conv2d")(**kw).attr("to")(device);

    // A conv weight is (out, in/groups, kh, kw), so view(-1, 1, 1, 1) multiplies each output
    // channel's whole filter by that channel's scale.
    py::object w = weight.attr("float")() * f.scale.attr("view")(-1, 1, 1, 1);
    fused.attr("weight").attr("data") = w.attr("to")(weight.attr("dtype"));
    fused.attr("bias").attr("data") = folded_bias(conv, f, device, conv.attr("out_channels"));
    return fused;
}

py::object fuse_linear_bn_pair(py::object linear, py::object bn) {
    auto nn = G("nn");
    py::object weight = linear.attr("weight");
    py::object device = weight.attr("device");
    Folded f = bn_scale(bn, device);

    py::object fused = nn.attr("Linear")(linear.attr("in_features"), linear.attr("out_features"), "bias"_a = true)
                           .attr("to")(device);
    // A linear weight is (out, in), so view(-1, 1) scales each row, one per output feature.
    py::object w = weight.attr("to")(device).attr("float")() * f.scale.attr("view")(-1, 1);
    fused.attr("weight").attr("data") = w.attr("to")(weight.attr("dtype"));
    fused.attr("bias").attr("data") = folded_bias(linear, f, device, linear.attr("out_features"));
    return fused;
}

// A batch-norm without affine parameters has weight and bias of None, and these add nothing to the
// count.
std::int64_t numel_or_zero(const py::object& tensor) {
    return tensor.is_none() ? 0 : tensor.attr("numel")().cast<std::int64_t>();
}

struct FusionCounts {
    std::int64_t pairs_fused = 0;
    std::int64_t bn_params_removed = 0;
};

// Settles every pair among `module`'s children, then visits the children
// (placeholders excepted) depth-first in registration order.
void fuse_children(const py::object& module, FusionCounts& counts) {
    RecursionGuard depth(" while fusing batch-norm layers");
    auto nn = G("nn");
    auto builtins = py::module_::import("builtins");
    // A list snapshot, since setattr below replaces children while the loop runs; i and i + 1 are
    // neighbours in registration order.
    py::list children = builtins.attr("list")(module.attr("named_children")());
    py::set fused_names;
    const auto n = static_cast<std::size_t>(py::len(children));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        auto [name_a, layer_a] = children[i].cast<std::pair<py::object, py::object>>();
        auto [name_b, layer_b] = children[i + 1].cast<std::pair<py::object, py::object>>();
        // The batch-norm just folded (now an Identity) never starts a new pair.
        if (fused_names.contains(name_a)) continue;

        py::object fused;
        // A batch-norm with running_mean of None keeps no running statistics, so there is nothing
        // to fold. The channel counts must also match for the per-channel scale to line up.
        if (py::isinstance(layer_a, nn.attr("Conv2d")) && py::isinstance(layer_b, nn.attr("BatchNorm2d")) &&
            !layer_b.attr("running_mean").is_none() &&
            layer_a.attr("out_channels").equal(layer_b.attr("num_features"))) {
            fused = G("_fuse_conv_bn_pair")(layer_a, layer_b);
        } else if (py::isinstance(layer_a, nn.attr("Linear")) && py::isinstance(layer_b, nn.attr("BatchNorm1d")) &&
                   !layer_b.attr("running_mean").is_none() &&
                   layer_a.attr("out_features").equal(layer_b.attr("num_features"))) {
            fused = G("_fuse_linear_bn_pair")(layer_a, layer_b);
        } else {
            continue;
        }
        // Each replacement keeps its attribute name and position, and the slot of the batch-norm
        // stays filled by an Identity.
        py::setattr(module, name_a, fused);
        py::setattr(module, name_b, nn.attr("Identity")());
        fused_names.add(name_b);
        counts.pairs_fused += 1;
        // Counted from the removed batch-norm object. For example, an affine BatchNorm2d(64) adds
        // 4 × 64 = 256.
        counts.bn_params_removed += numel_or_zero(layer_b.attr("weight")) + numel_or_zero(layer_b.attr("bias")) +
                                    numel_or_zero(layer_b.attr("running_mean")) +
                                    numel_or_zero(layer_b.attr("running_var"));
    }
    // Listed afresh, so the fused layers are what get visited; each Identity is skipped by name.
    for (auto item : module.attr("named_children")()) {
        auto [name, child] = item.cast<std::pair<py::object, py::object>>();
        if (!fused_names.contains(name)) fuse_children(child, counts);
    }
}

py::object apply_bn_fusion(py::object model) {
    // The caller's model is never changed. The copy is put in eval mode, where the batch-norm uses
    // the running statistics the fold was built from.
    py::object model_copy = G("copy").attr("deepcopy")(model);
    model_copy.attr("eval")();
    FusionCounts counts;
    py::print("\n[BN Fusion] Scanning for Conv→BN and Linear→BN pairs...");
    fuse_children(model_copy, counts);
    // Formatting with "," groups digits, so 1234567 prints as 1,234,567.
    py::int_ removed(counts.bn_params_removed);
    py::print("[BN Fusion] Done.  Pairs fused: " + std::to_string(counts.pairs_fused) +
              "  BN params eliminated: " + pyformat(removed, ",") + "\n");
    py::dict report;
    report["pairs_fused"] = py::int_(counts.pairs_fused);
    report["bn_params_removed"] = removed;
    // The report is attached to the returned copy, where callers read the counts.
    model_copy.attr("_bn_fusion_report") = report;
    return model_copy;
}

}  // namespace

// Both pair folders are registered under the names fuse_children looks up, each with its argument
// types, return type and docstring.
void register_bn_fusion(ModuleBuilder& b) {
    b.add(def("_fuse_conv_bn_pair", fuse_conv_bn_pair,
              {arg("conv", "nn.Conv2d"), arg("bn", "nn.BatchNorm2d")}, "nn.Conv2d",
              "Fold a BatchNorm2d into the Conv2d that feeds it; returns a new Conv2d."));
    b.add(def("_fuse_linear_bn_pair", fuse_linear_bn_pair,
              {arg("linear", "nn.Linear"), arg("bn", "nn.BatchNorm1d")}, "nn.Linear",
              "Fold a BatchNorm1d into the Linear that feeds it; returns a new Linear."));
    b.add(def("apply_bn_fusion", apply_bn_fusion, {arg("model", "nn.Module")}, "nn.Module",
              "Fold every Conv2d->BatchNorm2d and Linear->BatchNorm1d pair of neighbouring children.\n\n"
              "Works on a deep copy in eval mode; the folded batch-norms become nn.Identity.\n"
              "The copy carries _bn_fusion_report = {'pairs_fused', 'bn_params_removed'}."));
}

}  // namespace veltranox::compression
