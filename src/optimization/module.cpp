// Start-up of veltranox.optimization: imports, then every function bound in a
// fixed order. Nothing is printed, read, written or kept at import. The
// start-up runs once per process: every later import, under this name or the
// bare `optimization`, gets the module of the first successful start-up.
#include "../common/module.hpp"
#include "optimization.hpp"

namespace {

// Text given to m.doc() below; its pruning example matches the split the search computes: 16
// trials give ratio max(5, int(9.6)) = 9, grid max(2, int(5.6)) = 5, plus a leftover of 16 - 9 - 5
// - 1 = 1, so the grid gets 6.
constexpr const char* kDoc = R"doc(optimization
============

Hyperparameter search for compression settings, ranked by the Compression
Quality Index.

Public API
----------
  find_optimal_epsilon_smart(model, test_loader, device, baseline_accuracy,
                             baseline_size, baseline_latency_ms=None, ...)
      -> (optimal_epsilon, all_results, search_history)
      Low-rank factorization epsilon: five anchors (1/6 ... 5/6), ternary
      refinement around the best anchor within the accuracy-drop limit, then
      the best CQI within accuracy_drop_threshold. optimal_epsilon is None
      when the winner scores below 1.0. num_trials must be at least 1.

  find_optimal_pruning_params(model, dataloader, test_loader, device,
                              baseline_accuracy, baseline_size,
                              baseline_latency_ms=None, ...)
      -> (optimal_params, all_results, search_history)
      Structured pruning: ratio anchors and ternary refinement of the ratio,
      a grid over max_pruning_ratio, one versus two iterative steps, and a
      final validation. optimal_params {pruning_ratio, pruning_max_ratio,
      iterative_steps} is None when the winner scores below 1.0 or drops
      more accuracy than accuracy_drop_threshold.

  compression_quality_index(accuracy, size_mb, baseline_accuracy,
                            baseline_size, latency_ms=None,
                            baseline_latency_ms=None, kl_divergence=None,
                            w_accuracy=1.0, w_size=1.0, w_latency=1.0,
                            w_kl=1.0) -> float

  all_results maps each cache key to its evaluation record; search_history
  lists every evaluation in order (anchors first, then refinement points).
  A cache file records the model and settings it was written for; a search
  with another model or other settings starts from an empty cache.

Compression Quality Index (CQI)
-------------------------------
  CQI = (accuracy / baseline_accuracy) ** w_accuracy
      x (baseline_size / size_mb) ** w_size
      x (baseline_latency_ms / latency_ms) ** w_latency   [both latencies > 0]
      x (1 / (1 + kl_divergence)) ** w_kl                 [kl_divergence >= 0]

  1.0 is as good as the baseline on the weighted product, above 1.0 better,
  below worse: 3.5 means 3.5 times better on accuracy x compression x
  speed-up. A baseline accuracy or compressed size of 0 or below scores 0.0.
  Weights are exponents: 0 removes a factor, larger values amplify it
  (w_latency=3 cubes the speed-up).

Proxy Model Infrastructure
--------------------------
  _build_proxy_model(model) -> (proxy, "cpu")
      A deep copy with dynamic INT8 Linear layers, in eval mode on the CPU.
  _validate_proxy_correlation(real_model, proxy_model, proxy_device,
                              real_device, correlation_eval_fns) -> bool
      True when proxy and real model pick the same best configuration.

  The searches evaluate the real model on the caller's device: on a GPU,
  float32 is faster than an INT8 proxy on the CPU. The proxy helpers stay
  available for callers that want a cheaper stand-in.

num_trials Budget Allocation
----------------------------
  num_trials is the number of configurations a search visits; one that is
  already in the cache costs no evaluation.

  Epsilon search (default 15): min(5, num_trials) anchors; the rest goes to
  the ternary refinement, two evaluations per iteration.
      15 -> 5 anchors + 5 iterations (10 evaluations)

  Pruning search (default 16):
      ratio      max(5, int(0.60 x num_trials)): 5 anchors, the rest for
                 the ternary refinement of the ratio
      grid       max(2, int(0.35 x num_trials)) plus whatever is left
      iter_steps 1 (two steps against the best one-step configuration)
      16 -> ratio 9, grid 6, iter_steps 1

Design rules
------------
  - The searches never draw: they return data, and veltranox.visualization
    renders it.
  - The input model is never modified.
  - Evaluations are written to the cache file as a search goes.
  - Each search returns its optimum, all results and the history.
  - num_trials sets the total number of evaluations.
  - There is no module-level state.
)doc";

}  // namespace

// Body of the start-up, where m is the module being filled; an exception from any import or
// registration below leaves the body before keep() is reached.
VELTRANOX_MODULE_ONCE(optimization, m) {
    using namespace veltranox;
    using namespace veltranox::optimization;
    // Created before anything is bound, so optimization::home refers to this module while the
    // registered function bodies are built; G() in every file of the module resolves names through
    // that home.
    ModuleHome::StartUp starting(optimization::home, m);

    m.doc() = kDoc;

    // The imported names, in order; siblings by the package's full name.
    m.attr("copy") = py::module_::import("copy");
    m.attr("json") = py::module_::import("json");
    m.attr("os") = py::module_::import("os");
    // Each typing name becomes a plain attribute of the module, as `from typing import ...` would
    // make it.
    for (const char* name : {"Callable", "Dict", "List", "Optional", "Tuple"}) {
        m.attr(name) = import_from("typing", name);
    }
    // torch, nn and DataLoader are module globals like any other: a body that reads a name through
    // G() finds it here at call time, and a name deleted from the module afterwards raises
    // NameError then.
    m.attr("torch") = py::module_::import("torch");
    m.attr("nn") = import_from("torch", "nn");
    m.attr("DataLoader") = import_from("torch.utils.data", "DataLoader");
    // The proxy builder looks up _manual_dynamic_quantize here at each call, so replacing this
    // attribute changes what the proxy is built with.
    for (const char* name : {"_manual_dynamic_quantize", "apply_low_rank_factorization", "apply_structured_pruning"}) {
        m.attr(name) = import_from("veltranox.compression", name);
    }
    // measure_latency is read by the pruning search when the caller gives no baseline latency.
    for (const char* name : {"get_model_size_mb", "measure_accuracy", "measure_latency"}) {
        m.attr(name) = import_from("veltranox.helper_functions", name);
    }

    init_function_type(m);

    // Every `input_shape` default of the module is this one tuple.
    const py::tuple input_shape = py::make_tuple(1, 3, 224, 224);

    // The builder collects what each register_* call contributes; bind_in_order decides the order
    // in which the functions become module attributes.
    ModuleBuilder builder(m);
    register_cache(builder);
    register_cqi(builder);
    // The lambda receives the module and returns its compression_quality_index attribute, so
    // _efficiency_score names that same function; the bind list below places
    // compression_quality_index before it.
    builder.add_object("_efficiency_score",
                       [](const py::module_& mod) { return mod.attr("compression_quality_index"); });
    register_proxy(builder);
    register_ternary(builder);
    // The evaluators and both searches take this one input_shape tuple as their default, so every
    // such default in the module is the same object.
    register_evaluators(builder, input_shape);
    register_epsilon_search(builder, input_shape);
    register_pruning_search(builder, input_shape);
    // This list, not the order of the register_* calls, fixes the order in which the names are
    // bound.
    builder.bind_in_order({
        "_load_cache",
        "_save_cache",
        "compression_quality_index",
        "_efficiency_score",
        "_build_proxy_model",
        "_validate_proxy_correlation",
        "_ternary_search",
        "_evaluate_epsilon",
        "_evaluate_pruning_config",
        "find_optimal_epsilon_smart",
        "find_optimal_pruning_params",
    });
    // Reached only when every step above returned normally; an exception anywhere earlier skips
    // it.
    starting.keep();
}
