// The automatic search: measures the baseline, runs the epsilon search and then
// the pruning-parameter search with one shared budget and fixed cache files,
// and returns (epsilon, ratio, steps), keeping the caller's values wherever a
// search is off, fails or finds nothing.
#include <string>

#include "../common/model_kind.hpp"
#include "search.hpp"

namespace veltranox::search {

namespace {

constexpr const char* kEpsCache = "veltranox_eps_cache.json";
constexpr const char* kPruneCache = "veltranox_prune_cache.json";

// Mean latency in ms of `model` on a dummy input of `input_shape`; 1.0 with a
// warning when the measurement fails, so that the searches still get a figure.
py::object baseline_latency_ms(const py::object& model, const py::object& input_shape, const py::object& device) {
    py::object latency = py::float_(1.0);
    try_except(
        [&] {
            py::object measure_latency = module_global("veltranox.helper_functions", "measure_latency");
            py::object result = measure_latency(model, input_shape, device, "num_iterations"_a = 10, "warmup"_a = 3,
                                                **dummy_input_kwargs(model));
            latency = result[py::str("mean_ms")];
        },
        [&](const std::string& message) {
            py::print("[Auto Search] Latency measurement failed (" + message + ") — using 1.0 ms.");
        });
    return latency;
}

// The lines one search prints of its own.
struct SearchLines {
    const char* head;         // before the search
    const char* none;         // the search found nothing
    const char* failed_lead;  // the search failed: these two around its message
    const char* failed_tail;
};

constexpr SearchLines kEpsLines{
    "\n[Auto Search] Searching for optimal LRF epsilon...",
    "[Auto Search] LRF search found no improvement — keeping default epsilon.",
    "[Auto Search] LRF search failed (",
    ") — keeping default epsilon.",
};

constexpr SearchLines kPruneLines{
    "\n[Auto Search] Searching for optimal pruning ratio...",
    "[Auto Search] Pruning search found no viable config — keeping defaults.",
    "[Auto Search] Pruning search failed (",
    ") — keeping defaults.",
};

// Looks the search `name` up on the search module and calls it with `kw`; the
// first of its three results goes to `found` unless it is None. Whatever
// raises an Exception on the way (the lookup, the search, the unpacking,
// `found` itself) is printed and changes nothing, so `found` assigns last.
template <typename Found>
void run_search(const py::object& opt, const char* name, const py::dict& kw, const SearchLines& lines,
                Found&& found) {
    py::print(lines.head);
    try_except(
        [&] {
            py::object first = unpack<3>(opt.attr(name)(**kw))[0];
            if (!first.is_none()) {
                found(first);
            } else {
                py::print(lines.none);
            }
        },
        [&](const std::string& message) {
            py::print(std::string(lines.failed_lead) + message + lines.failed_tail);
        });
}

py::object run_auto_search(py::object model, py::object dataloader, py::object device, py::object use_lrf,
                           py::object use_pruning, py::object lrf_epsilon, py::object pruning_ratio,
                           py::object pruning_max_ratio, py::object pruning_model_type,
                           py::object pruning_num_classes, py::object pruning_cal_batches,
                           py::object lrf_min_layer_size, py::object input_shape, py::object num_trials,
                           py::object baseline_accuracy, py::object baseline_size,
                           py::object accuracy_drop_threshold, py::object /*kwargs: accepted, never read*/) {
    // Loaded by their package names on every call: a stand-in placed in
    // sys.modules is honoured, and no same-named file in the working folder
    // can take their place. Import errors reach the caller.
    auto importlib = py::module_::import("importlib");
    py::object opt = importlib.attr("import_module")("veltranox.optimization");
    py::object hf = importlib.attr("import_module")("veltranox.helper_functions");

    if (baseline_accuracy.is_none()) {
        baseline_accuracy = hf.attr("measure_accuracy")(model, dataloader, device);
    }
    py::object baseline_latency = baseline_latency_ms(model, input_shape, device);

    py::object best_lrf_eps = lrf_epsilon;
    py::object best_prune_ratio = pruning_ratio;
    py::object best_prune_steps = py::int_(1);

    // Each search gets half of the budget, at least 5.
    py::object half = builtin("max")(5, py::module_::import("operator").attr("floordiv")(num_trials, 2));

    if (truthy(use_lrf)) {
        py::dict kw;
        kw["model"] = model;
        kw["test_loader"] = dataloader;
        kw["device"] = device;
        kw["baseline_accuracy"] = baseline_accuracy;
        kw["baseline_size"] = baseline_size;
        kw["baseline_latency_ms"] = baseline_latency;
        kw["num_trials"] = half;
        kw["cache_path"] = kEpsCache;
        kw["min_layer_size"] = lrf_min_layer_size;
        kw["accuracy_drop_threshold"] = accuracy_drop_threshold;
        run_search(opt, "find_optimal_epsilon_smart", kw, kEpsLines, [&](const py::object& optimal_eps) {
            // The line first: a value that does not format is kept out.
            py::print("[Auto Search] Best LRF epsilon: " + pyformat(optimal_eps, ".4f"));
            best_lrf_eps = optimal_eps;
        });
    }

    if (truthy(use_pruning)) {
        py::dict kw;
        kw["model"] = model;
        kw["dataloader"] = dataloader;
        kw["test_loader"] = dataloader;
        kw["device"] = device;
        kw["baseline_accuracy"] = baseline_accuracy;
        kw["baseline_size"] = baseline_size;
        kw["baseline_latency_ms"] = baseline_latency;
        kw["num_trials"] = half;
        kw["cache_path"] = kPruneCache;
        kw["model_type"] = pruning_model_type;
        kw["num_classes"] = pruning_num_classes;
        kw["num_calibration_batches"] = pruning_cal_batches;
        kw["max_pruning_ratio"] = pruning_max_ratio;
        kw["accuracy_drop_threshold"] = accuracy_drop_threshold;
        run_search(opt, "find_optimal_pruning_params", kw, kPruneLines, [&](const py::object& optimal_params) {
            py::object get = optimal_params.attr("get");
            py::object ratio = get("pruning_ratio", best_prune_ratio);
            py::object steps = get("iterative_steps", 1);
            // Not returned, but the caller needs it to rebuild the chosen configuration.
            py::object max_ratio = get("pruning_max_ratio");
            std::string line =
                "[Auto Search] Best pruning ratio: " + pyformat(ratio, ".4f") + ", steps: " + pystr(steps);
            if (!max_ratio.is_none()) {
                line += ", max ratio: " + pyformat(max_ratio, ".2f");
            }
            py::print(line);
            best_prune_ratio = ratio;
            best_prune_steps = steps;
        });
    }

    return py::make_tuple(best_lrf_eps, best_prune_ratio, best_prune_steps);
}

}  // namespace

void register_auto_search(ModuleBuilder& builder) {
    builder.add(def("run_auto_search", &run_auto_search,
                    {
                        arg("model", "nn.Module"),
                        arg("dataloader", "DataLoader"),
                        arg("device", "str"),
                        arg("use_lrf", "bool"),
                        arg("use_pruning", "bool"),
                        arg("lrf_epsilon", "float"),
                        arg("pruning_ratio", "float"),
                        arg("pruning_max_ratio", "float"),
                        arg("pruning_model_type", "str"),
                        arg("pruning_num_classes", "int"),
                        arg("pruning_cal_batches", "int"),
                        arg("lrf_min_layer_size", "int"),
                        arg("input_shape", "tuple"),
                        arg("num_trials", "int"),
                        arg("baseline_accuracy", "Optional[float]"),
                        arg("baseline_size", "float"),
                        arg("accuracy_drop_threshold", "float"),
                    },
                    "Tuple[float, float, int]",
                    "\n    Run hyperparameter search and return (lrf_epsilon, pruning_ratio, pruning_steps).\n    ",
                    /*var_keyword=*/true));
}

}  // namespace veltranox::search
