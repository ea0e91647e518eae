// Start-up of veltranox.visualization: imports, the non-interactive "Agg"
// backend, then the report functions bound in a fixed order. Nothing is drawn,
// printed or written at import.
#include "../common/module.hpp"
#include "visualization.hpp"

namespace {

// This text becomes the module's docstring at the `m.doc()` assignment below; its "Public API"
// names only the three public report functions, while the underscore helpers bound later are left
// out.
constexpr const char* kDoc = R"doc(
visualization
================
All visualization and reporting logic for the veltranox.

Public API
----------
  generate_compression_report(original_model, compressed_model,
                               metrics_dict, save_path)    -> dict
  plot_epsilon_landscape(results, search_history,
                         optimal_epsilon, ...)             -> None
  plot_pruning_report(pruning_report, save_path)           -> None

Design rules:
  - Imports helper_functions for get_model_size_mb, count_parameters,
    measure_latency, measure_accuracy (no re-implementation).
  - Never runs models or search algorithms — only renders data it receives.
  - All matplotlib figures are closed after saving to prevent resource leaks.
  - Every metric panel gracefully shows 'N/A' when the metric is absent from
    metrics_dict (e.g. latency/accuracy were not computed by the caller).
  - No global state, no hidden side-effects.
)doc";

}  // namespace

VELTRANOX_MODULE_ONCE(visualization, m) {
    using namespace veltranox;
    namespace py = pybind11;
    // `starting.keep()` runs only as the last step, so it is reached only when every import, the
    // backend switch and all bindings above have completed without throwing.
    ModuleHome::StartUp starting(visualization::home, m);

    m.doc() = kDoc;

    // The imported names, in order.
    auto typing = py::module_::import("typing");
    // The typing names are set as attributes of the module itself, so they resolve as module
    // globals exactly as a Python module's own imports would.
    for (const char* name : {"Any", "Dict", "List", "Optional"}) {
        m.attr(name) = typing.attr(name);
    }
    m.attr("CubicSpline") = py::module_::import("scipy.interpolate").attr("CubicSpline");
    m.attr("GridSpec") = py::module_::import("matplotlib.gridspec").attr("GridSpec");
    m.attr("matplotlib") = py::module_::import("matplotlib");
    m.attr("plt") = py::module_::import("matplotlib.pyplot");
    m.attr("mpatches") = py::module_::import("matplotlib.patches");
    m.attr("np") = py::module_::import("numpy");
    m.attr("torch") = py::module_::import("torch");
    m.attr("nn") = py::module_::import("torch").attr("nn");
    m.attr("DataLoader") = py::module_::import("torch.utils.data").attr("DataLoader");
    auto helpers = py::module_::import("veltranox.helper_functions");
    // The measuring helpers are re-exported from helper_functions under their own names rather
    // than reimplemented here.
    for (const char* name : {"count_parameters", "get_model_size_mb", "measure_accuracy", "measure_latency"}) {
        m.attr(name) = helpers.attr(name);
    }

    // Reports are drawn without a display; the choice is process-wide.
    m.attr("matplotlib").attr("use")("Agg");

    init_function_type(m);

    // Each register_* call hands its functions to the builder; nothing is bound to the module
    // until bind_in_order.
    ModuleBuilder builder(m);
    visualization::register_report(builder);
    visualization::register_epsilon_landscape(builder);
    visualization::register_pruning_plot(builder);
    visualization::register_techniques(builder);
    // Binding follows this list, so the underscore helpers precede the public functions and
    // generate_compression_report is bound last.
    builder.bind_in_order({
        "_safe_get",
        "_fmt",
        "_bar_pair",
        "_ensure_model_metrics",
        "plot_epsilon_landscape",
        "plot_pruning_report",
        "_parse_techniques",
        "_draw_technique_panel",
        "generate_compression_report",
    });

    // doctest reads a module's `__test__` dict for extra tests; an empty dict adds none.
    m.attr("__test__") = py::dict();
    starting.keep();
}
