// Metric fill-in: a copy of the caller's metrics with every missing size,
// parameter count, accuracy and latency measured on the two models.
#include <functional>

#include "../common/model_kind.hpp"
#include "report.hpp"

namespace veltranox::visualization::report {

namespace {

// Returns a dict copy of the caller's metrics. Sizes and parameter counts that are absent or None
// are computed from the matching model. Only when both a dataloader and a device are given are
// accuracies and mean latencies filled as well. Each of those goes through measure, which skips
// keys already set and turns a failure into a printed warning, leaving the key unset. A compressed
// model holding any module whose lower-cased class name contains "quantized", or whose package
// path has a "quantized" part, is measured on the CPU. The function is exposed as
// _ensure_model_metrics, defaulting to input shape (1, 3, 224, 224), 100 iterations and 10 warmup
// runs.
bool missing(const py::dict& m, const char* key) { return m.attr("get")(key).is_none(); }

bool contains(const py::handle& container, const char* item) {
    int r = PySequence_Contains(container.ptr(), py::str(item).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Quantized kernels run only on the CPU. A class counts by its name (any
// letter case) or by living in a `quantized` package, as PyTorch's own
// quantized Linear, Conv2d and Quantize do.
bool has_quantized_module(const py::object& model) {
    for (auto mod : model.attr("modules")()) {
        py::object cls = py::reinterpret_borrow<py::object>(py::type::handle_of(mod));
        if (contains(cls.attr("__name__").attr("lower")(), "quantized") ||
            contains(cls.attr("__module__").attr("split")("."), "quantized")) {
            return true;
        }
    }
    return false;
}

// One guarded measurement: runs only when `key` is missing; a failure prints
// a warning and leaves the key as it was.
void measure(py::dict& m, const char* key, const std::string& model, const std::string& metric,
             const std::function<py::object()>& run) {
    if (!missing(m, key)) return;
    print_line("  [Report] Computing " + model + " model " + metric + "...");
    try_except([&] { m[key] = run(); },
               [&](const std::string& error) {
                   print_line(cat({"  [Report] Warning: ", model, " ", metric, " failed: ", error}));
               });
}

py::object ensure_model_metrics(py::object original_model, py::object compressed_model, py::object metrics_dict,
                                py::object dataloader, py::object device, py::object input_shape,
                                py::object latency_iterations, py::object latency_warmup) {
    py::dict m = builtin("dict")(metrics_dict);
    const std::pair<const char*, const char*> counts[] = {{"original_size_mb", "get_model_size_mb"},
                                                          {"compressed_size_mb", "get_model_size_mb"},
                                                          {"original_params", "count_parameters"},
                                                          {"compressed_params", "count_parameters"}};
    for (const auto& [key, fn] : counts) {
        if (missing(m, key)) {
            const bool original = std::string(key).rfind("original", 0) == 0;
            m[key] = G(fn)(original ? original_model : compressed_model);
        }
    }
    if (dataloader.is_none() || device.is_none()) return m;

    py::object comp_device = has_quantized_module(compressed_model) ? py::object(py::str("cpu")) : device;
    auto latency = [&](const py::object& model, const py::object& on) {
        py::dict kw = dummy_input_kwargs(model);
        py::object lat = G("measure_latency")(model, input_shape, on, "num_iterations"_a = latency_iterations,
                                              "warmup"_a = latency_warmup, **kw);
        return py::object(lat[py::str("mean_ms")]);
    };
    measure(m, "original_accuracy", "original", "accuracy",
            [&] { return G("measure_accuracy")(original_model, dataloader, device); });
    measure(m, "compressed_accuracy", "compressed", "accuracy",
            [&] { return G("measure_accuracy")(compressed_model, dataloader, comp_device); });
    measure(m, "original_latency_ms", "original", "latency", [&] { return latency(original_model, device); });
    measure(m, "compressed_latency_ms", "compressed", "latency",
            [&] { return latency(compressed_model, comp_device); });
    return m;
}

}  // namespace

FunctionDef ensure_model_metrics_def() {
    return def("_ensure_model_metrics", ensure_model_metrics,
               {arg("original_model", "nn.Module"), arg("compressed_model", "nn.Module"), arg("metrics_dict", "dict"),
                arg("dataloader", std::nullopt, py::none()), arg("device", "Optional[str]", py::none()),
                arg("input_shape", "tuple", py::make_tuple(1, 3, 224, 224)), arg("latency_iterations", "int", 100),
                arg("latency_warmup", "int", 10)},
               "dict",
               "A copy of metrics_dict with the missing measurements filled in.\n\n"
               "Sizes and parameter counts are always filled; accuracies and latencies only when both\n"
               "`dataloader` and `device` are given (a quantized compressed model is measured on the CPU).\n"
               "A failed accuracy or latency measurement prints a warning and leaves its key as it was.");
}

}  // namespace veltranox::visualization::report
