// Start-up of veltranox.compression: imports, then every function and class
// bound in a fixed order. Nothing is built, printed or touched at import.
#include "../common/module.hpp"
#include "compression.hpp"

namespace {

// Becomes the module's docstring once m.doc() is assigned. It lists the public functions with
// their tier tags, but leaves out bound private helpers such as _decompose_linear_layer and
// _QuantWrapper.
constexpr const char* kDoc = R"doc(compression
===========

Model compression and optimisation techniques for PyTorch models.

Seven techniques, in pipeline order:

  1. Batch-norm fusion        fold BatchNorm into the preceding Conv2d / Linear
                              layer, at no accuracy cost.
  2. Sensitivity analysis     score every layer's sensitivity to guide
                              per-layer pruning ratios.
  3. Structured pruning       remove whole filters ranked by activation
                              statistics, through Torch-Pruning.
  4. Low-rank factorization   per-layer SVD factorization, with epsilons given
                              or computed from singular-value energy.
  5. Weight clustering        k-means quantisation of weight tensors.
  6. Distillation fine-tune   knowledge distillation from the uncompressed
                              model to recover accuracy.
  7. Quantization             dynamic INT8, static INT8, FP16 or GPTQ INT4
                              precision reduction.

Public API:

  apply_bn_fusion(model) -> nn.Module                                   [tier 1]
  compute_layer_sensitivity(model, dataloader, device) -> dict          [tier 2A]
  sensitivity_to_pruning_ratios(sensitivities) -> dict                  [tier 2A]
  fine_tune_with_distillation(student, teacher, dataloader, ...) -> nn.Module
                                                                        [tier 2B]
  compute_adaptive_epsilons(model) -> dict                              [tier 3A]
  apply_adaptive_lrf(model, adaptive_epsilons) -> nn.Module             [tier 3A]
  apply_gptq_quantization(model, dataloader, device) -> nn.Module       [tier 3B]
  apply_structured_pruning(model, dataloader, device) -> nn.Module
  apply_low_rank_factorization(model, epsilon) -> nn.Module
  apply_weight_clustering(model, dataloader) -> nn.Module
  apply_quantization(model, dataloader, mode) -> nn.Module
  apply_compression_pipeline(model, dataloader, device, ...) -> nn.Module

Pipeline order: batch-norm fusion -> sensitivity analysis -> structured
pruning -> adaptive or standard low-rank factorization -> weight clustering
-> distillation fine-tune -> quantization.

Design rules:
  - Input models are never mutated: deep copies are made inside.
  - Every hyperparameter is an explicit function argument.
  - There is no global state.
  - The utilities of helper_functions are not re-implemented here.
)doc";

}  // namespace

VELTRANOX_MODULE(compression, m) {
    using namespace veltranox;
    namespace py = pybind11;
    // The guard is created before any attribute is set, and keep() is called only on the last
    // line. So keep() is reached only when every import, registration and binding above has
    // returned without throwing.
    ModuleHome::StartUp starting(compression::home, m);

    m.doc() = kDoc;

    // The imported names, in order.
    m.attr("copy") = py::module_::import("copy");
    // Each import raises while this module is being imported if its package is missing. So numpy,
    // torch, torchmetrics, scikit-learn and tqdm are all needed just to load the module, even by
    // callers who use none of their functions.
    auto typing = py::module_::import("typing");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("np") = py::module_::import("numpy");
    m.attr("torch") = py::module_::import("torch");
    m.attr("torchmetrics") = py::module_::import("torchmetrics");
    m.attr("KMeans") = py::module_::import("sklearn.cluster").attr("KMeans");
    // torch was already imported two lines above, so this import gets the cached module object,
    // and nn is the same torch.nn the rest of the module sees.
    m.attr("nn") = py::module_::import("torch").attr("nn");
    m.attr("DataLoader") = py::module_::import("torch.utils.data").attr("DataLoader");
    m.attr("tqdm") = py::module_::import("tqdm.auto").attr("tqdm");

    init_function_type(m);

    ModuleBuilder builder(m);
    compression::register_bn_fusion(builder);
    compression::register_low_rank(builder);
    compression::register_pruning(builder);
    compression::register_quantization(builder);
    compression::register_gptq(builder);
    compression::register_clustering(builder);
    compression::register_distillation(builder);
    compression::register_pipeline(builder);
    // The names reach bind_in_order in an order that differs from the order of the register calls
    // above. The five names that register_low_rank adds sit fifth to seventh
    // (_decompose_linear_layer, _decompose_conv_layer, apply_low_rank_factorization) and 23rd to
    // 24th (compute_adaptive_epsilons, apply_adaptive_lrf). The pruning names come first, although
    // register_pruning runs third.
    builder.bind_in_order({
        "_ActivationImportance",
        "_run_behavioral_probe",
        "_fine_tune_after_pruning",
        "apply_structured_pruning",
        "_decompose_linear_layer",
        "_decompose_conv_layer",
        "apply_low_rank_factorization",
        "_get_nested_layer",
        "_cluster_single_layer",
        "_fine_tune_after_clustering",
        "apply_weight_clustering",
        "_manual_dynamic_quantize",
        "_QuantWrapper",
        "_apply_static_quantization",
        "apply_quantization",
        "apply_compression_pipeline",
        "_fuse_conv_bn_pair",
        "_fuse_linear_bn_pair",
        "apply_bn_fusion",
        "compute_layer_sensitivity",
        "sensitivity_to_pruning_ratios",
        "fine_tune_with_distillation",
        "compute_adaptive_epsilons",
        "apply_adaptive_lrf",
        "_collect_input_activations",
        "_gptq_quantize_linear",
        "apply_gptq_quantization",
    });

    // doctest looks up a module's __test__ mapping for extra objects to collect tests from; an
    // empty dict adds none.
    m.attr("__test__") = py::dict();
    starting.keep();
}
