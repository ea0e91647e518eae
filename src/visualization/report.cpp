// The compression report: its entry, the lookup and number-format helpers, the
// derived metrics and the Compression Quality Index.
#include "report.hpp"

namespace veltranox::visualization {

namespace report {

// Goes through the module global _fmt (fmt_value below), so None becomes "N/A" and the default
// spec is ".2f". pyformat with an empty spec then returns that text as is.
std::string fmt(const py::handle& value) { return pyformat(G("_fmt")(value), ""); }
std::string fmt(const py::handle& value, const char* format_spec) { return pyformat(G("_fmt")(value, format_spec), ""); }

// layers counts entries, with None counted as 0. The counts default to 0 when absent but stay None
// when stored as None. pct: 1,000,000 before and 600,000 after gives 40; an original count of 0 or
// less gives 0, not a division.
PruningCounts pruning_counts(const py::object& pruning_rep) {
    PruningCounts c;
    py::object layers = pruning_rep.attr("get")("layers_pruned", py::list());
    c.layers = py::int_(layers.is_none() ? 0 : py::len(layers));
    c.original = pruning_rep.attr("get")("original_params", 0);
    c.pruned = pruning_rep.attr("get")("pruned_params", 0);
    if (c.original.is_none() || c.pruned.is_none()) {
        c.pct = py::none();
    } else if (gt(c.original, py::int_(0))) {
        c.pct = (py::int_(1) - c.pruned / c.original) * py::int_(100);
    } else {
        c.pct = py::int_(0);
    }
    return c;
}

namespace {

// A key stored as None is treated like an absent one, so callers get `default` in both cases.
py::object safe_get(py::object d, py::object key, py::object default_value) {
    py::object value = d.attr("get")(key);
    return value.is_none() ? default_value : value;
}

// For example, value 12.345 with spec ".1f" and suffix " MB" gives "12.3 MB".
py::object fmt_value(py::object value, py::object format_spec, py::object suffix) {
    if (value.is_none()) return py::str("N/A");
    return builtin("format")(value, py::str(format_spec)) + py::str(suffix);
}

// Eight metrics, the technique labels, the pruning record and a caller's CQI.
void read_metrics(Values& v) {
    // Each read goes through _safe_get with its default of None, so an absent or None metric is
    // None from here on.
    auto safe = [&](const char* key) { return G("_safe_get")(v.m, key); };
    v.orig_size = safe("original_size_mb");
    v.comp_size = safe("compressed_size_mb");
    v.orig_params = safe("original_params");
    v.comp_params = safe("compressed_params");
    v.orig_acc = safe("original_accuracy");
    v.comp_acc = safe("compressed_accuracy");
    v.orig_lat = safe("original_latency_ms");
    v.comp_lat = safe("compressed_latency_ms");
    v.techniques = G("_safe_get")(v.m, "techniques_used", py::list());
    v.pruning_rep = safe("pruning_report");
    v.cqi_val = safe("cqi");
}

// numerator / denominator when both are true and `positive` > 0, else None.
py::object ratio_of(const py::object& numerator, const py::object& denominator, const py::object& positive) {
    if (truthy(numerator) && truthy(denominator) && gt(positive, py::int_(0))) return numerator / denominator;
    return py::none();
}

// (1 - part / whole) * 100 when both are true and whole > 0, else None.
py::object reduction_of(const py::object& whole, const py::object& part) {
    // For example, 100 before and 25 after gives 75.0. A zero on either side gives None.
    if (truthy(whole) && truthy(part) && gt(whole, py::int_(0))) {
        return (py::int_(1) - part / whole) * py::int_(100);
    }
    return py::none();
}

void derive_metrics(Values& v) {
    v.size_ratio = ratio_of(v.orig_size, v.comp_size, v.comp_size);
    v.size_reduction = reduction_of(v.orig_size, v.comp_size);
    v.param_reduction = reduction_of(v.orig_params, v.comp_params);
    // Unlike the ratios, zero accuracies are allowed here. A negative drop means the compressed
    // model scored higher.
    v.acc_drop = (v.orig_acc.is_none() || v.comp_acc.is_none()) ? py::object(py::none()) : v.orig_acc - v.comp_acc;
    // Original over compressed latency: 20 ms against 10 ms gives 2.0, twice as fast.
    v.speedup = ratio_of(v.orig_lat, v.comp_lat, v.comp_lat);
}

// The scoring function of the search module; the bare module name is tried
// only when the package's own module does not exist.
py::object import_cqi_function() {
    try {
        return import_from("veltranox.optimization", "compression_quality_index");
    } catch (py::error_already_set& e) {
        // Any other error, or a ModuleNotFoundError for a different module (such as a dependency
        // of the package module), is re-raised.
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        py::object missing = py::getattr(e.value(), "name", py::none());
        if (!missing.equal(py::str("veltranox.optimization"))) throw;
    }
    return import_from("optimization", "compression_quality_index");
}

// A caller's CQI is kept. Without an original accuracy or a compressed one
// there is nothing to score; a failed import or call is reported and leaves
// the CQI unknown.
void compute_cqi(Values& v) {
    if (!v.cqi_val.is_none()) return;
    try_except(
        [&] {
            // A zero original accuracy also skips scoring; a compressed accuracy of 0 is still
            // scored.
            if (!truthy(v.orig_acc) || v.comp_acc.is_none()) return;
            py::object cqi_fn = import_cqi_function();
            // A missing size on either side drops the size factor instead of
            // inventing 1.0 MB for it.
            const bool both_sizes = truthy(v.comp_size) && truthy(v.orig_size);
            py::object comp_size = both_sizes ? v.comp_size : py::float_(1.0);
            py::object orig_size = both_sizes ? v.orig_size : py::float_(1.0);
            // The argument order is compressed, then original, for accuracy and size; the
            // latencies go last and may be None.
            v.cqi_val = cqi_fn(v.comp_acc, comp_size, v.orig_acc, orig_size, v.comp_lat, v.orig_lat);
        },
        [&](const std::string& error) {
            v.cqi_val = py::none();
            print_line("  [Report] Warning: CQI failed: " + error);
        });
}

py::object generate_compression_report(py::object original_model, py::object compressed_model,
                                        py::object metrics_dict, py::object save_path, py::object dataloader,
                                        py::object device, py::object input_shape, py::object latency_iterations,
                                        py::object latency_warmup) {
    Values v;
    // m is the dict every later step reads and the one returned; per the registered docstring it
    // is a new dict, not metrics_dict itself.
    v.m = G("_ensure_model_metrics")(original_model, compressed_model, metrics_dict, "dataloader"_a = dataloader,
                                     "device"_a = device, "input_shape"_a = input_shape,
                                     "latency_iterations"_a = latency_iterations,
                                     "latency_warmup"_a = latency_warmup);
    // The order is required: the derived values must exist before the CQI, the summary and the
    // dashboard read them.
    read_metrics(v);
    derive_metrics(v);
    compute_cqi(v);
    print_summary(v);
    draw_dashboard(v, save_path);

    py::dict derived;
    derived["size_ratio"] = v.size_ratio;
    derived["size_reduction"] = v.size_reduction;
    derived["param_reduction"] = v.param_reduction;
    derived["acc_drop"] = v.acc_drop;
    derived["speedup"] = v.speedup;
    derived["cqi"] = v.cqi_val;
    // Overwrites any caller keys with the same names; cqi keeps the caller's value when one was
    // given.
    v.m.attr("update")(derived);
    return v.m;
}

}  // namespace

}  // namespace report

void register_report(ModuleBuilder& b) {
    using namespace report;
    b.add(def("_safe_get", safe_get, {arg("d", "dict"), arg("key", "str"), arg("default", std::nullopt, py::none())},
              std::nullopt, "d.get(key), or `default` when that is None (absent or stored as None)."));
    b.add(def("_fmt", fmt_value, {arg("value"), arg("fmt", "str", ".2f"), arg("suffix", "str", "")}, "str",
              "format(value, fmt) followed by suffix; 'N/A' for None."));
    b.add(bar_pair_def());
    b.add(ensure_model_metrics_def());
    b.add(def("generate_compression_report", generate_compression_report,
              {arg("original_model", "nn.Module"), arg("compressed_model", "nn.Module"),
               arg("metrics_dict", "Dict[str, Any]"), arg("save_path", "Optional[str]", "compression_report.png"),
               arg("dataloader", std::nullopt, py::none()), arg("device", "Optional[str]", py::none()),
               arg("input_shape", "tuple", py::make_tuple(1, 3, 224, 224)),
               arg("latency_iterations", "int", 100), arg("latency_warmup", "int", 10)},
              "dict",
              "Summarise one compression run on the console and in a dashboard PNG.\n\n"
              "Missing sizes and parameter counts are measured on the models; missing accuracies and\n"
              "latencies too when both `dataloader` and `device` are given. Prints the summary with a\n"
              "verdict, saves the dashboard to `save_path` (shows it when that is empty or None) and\n"
              "returns a new dict: the caller's metrics, the filled-in measurements and size_ratio,\n"
              "size_reduction, param_reduction, acc_drop, speedup and cqi. `metrics_dict` is not changed."));
}

}  // namespace veltranox::visualization
