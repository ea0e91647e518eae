// The two single-configuration evaluators of the searches: one low-rank
// epsilon and one structured-pruning configuration. Each memoizes its result
// in the caller's cache under a text key and hands back the cache's own dict,
// so a search that relabels the result relabels the cache entry.
#include "optimization.hpp"

namespace veltranox::optimization {

namespace {

py::object round_to(const py::object& value, int digits) { return builtin("round")(value, digits); }

// What a failed evaluation scores for this run. The marker makes a later run
// that loads the saved cache evaluate the configuration again instead of
// taking the failure for a measurement.
void mark_failed(py::dict& entry) { entry["failed"] = true; }

py::str format_value(const py::object& value, const char* spec) { return builtin("format")(value, spec); }

// `except Exception as exc: print(warning_prefix() + str(exc))`; returns
// whether the body raised such an exception.
template <typename Body, typename Prefix>
bool evaluate_or_warn(Body&& body, Prefix&& warning_prefix) {
    try {
        std::forward<Body>(body)();
        return false;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        py::object message = py::str(e.value());
        print_line(std::forward<Prefix>(warning_prefix)() + message);
    }
    return true;
}

// `key in cache`, as the interpreter's `in` tests it.
bool contains(const py::object& cache, const py::object& key) {
    int found = PySequence_Contains(cache.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object evaluate_epsilon(py::object model, py::object test_loader, py::object device, py::object epsilon,
                            py::object baseline_accuracy, py::object baseline_size, py::object baseline_latency_ms,
                            py::object min_layer_size, py::object cache, py::object /*input_shape*/,
                            py::object /*latency_iters*/, py::object w_accuracy, py::object w_size,
                            py::object /*w_latency*/) {
    py::object rounded = round_to(epsilon, 4);
    py::str cache_key(rounded);
    if (contains(cache, cache_key)) return cache[cache_key];

    py::object accuracy, size_mb, score;
    py::object latency_ms = baseline_latency_ms;
    const bool failed = evaluate_or_warn(
        [&] {
            py::object compressed =
                G("apply_low_rank_factorization")(model, "epsilon"_a = epsilon, "min_layer_size"_a = min_layer_size);
            size_mb = G("get_model_size_mb")(compressed);
            accuracy = G("measure_accuracy")(compressed, test_loader, device);
            score = G("compression_quality_index")(accuracy, size_mb, baseline_accuracy, baseline_size,
                                                    "w_accuracy"_a = w_accuracy, "w_size"_a = w_size);
        },
        [&] { return py::str("  ⚠️  Failed to evaluate ε={}: ").format(format_value(epsilon, ".4f")); });
    if (failed) {
        accuracy = py::float_(0.0);
        size_mb = baseline_size;
        score = py::float_(0.0);
    }

    py::dict entry;
    entry["epsilon"] = rounded;
    entry["accuracy"] = accuracy;
    entry["size_mb"] = size_mb;
    entry["latency_ms"] = latency_ms;
    entry["score"] = score;
    entry["phase"] = "uncached";
    entry["proxy_score"] = py::none();
    entry["real_score"] = py::none();
    if (failed) mark_failed(entry);
    cache[cache_key] = entry;
    return entry;
}

// The pruned model's KL divergence from its behavioural probe, or None when
// the probe measured something else (or nothing).
py::object probe_kl_divergence(const py::object& pruned) {
    py::object report = builtin("getattr")(pruned, "_pruning_report", py::dict());
    py::object probe = report.attr("get")("behavioral_probe", py::dict());
    py::object kl_value = probe.attr("get")("value", py::none());
    if (py_compare(probe.attr("get")("metric"), py::str("kl_divergence"), Py_EQ) && !kl_value.is_none()) {
        return builtin("float")(kl_value);
    }
    return py::none();
}

py::object evaluate_pruning_config(py::object model, py::object dataloader, py::object test_loader, py::object device,
                                   py::object pruning_ratio, py::object fine_tune_epochs, py::object fine_tune_lr,
                                   py::object iterative_steps, py::object baseline_accuracy, py::object baseline_size,
                                   py::object baseline_latency_ms, py::object cache, py::object cache_path,
                                   py::object model_type, py::object num_classes, py::object num_calibration_batches,
                                   py::object max_pruning_ratio, py::object round_to_, py::object isomorphic,
                                   py::object input_shape, py::object latency_iters, py::object w_accuracy,
                                   py::object w_size, py::object w_latency, py::object w_kl) {
    py::object ratio_rounded = round_to(pruning_ratio, 4);
    py::object max_ratio_rounded = round_to(max_pruning_ratio, 2);
    py::object lr_rounded = round_to(fine_tune_lr, 8);
    py::str cache_key = py::str("|").attr("join")(py::make_tuple(py::str(ratio_rounded), py::str(max_ratio_rounded),
                                                                 py::str(fine_tune_epochs), py::str(lr_rounded),
                                                                 py::str(iterative_steps)));
    if (contains(cache, cache_key)) return cache[cache_key];

    py::object accuracy, size_mb, latency_ms, score;
    py::object kl_divergence = py::none();
    const bool failed = evaluate_or_warn(
        [&] {
            py::object pruned = G("apply_structured_pruning")(
                model, "dataloader"_a = dataloader, "device"_a = device, "pruning_ratio"_a = pruning_ratio,
                "model_type"_a = model_type, "num_classes"_a = num_classes, "fine_tune_epochs"_a = fine_tune_epochs,
                "fine_tune_lr"_a = fine_tune_lr, "num_calibration_batches"_a = num_calibration_batches,
                "iterative_steps"_a = iterative_steps, "round_to"_a = round_to_, "isomorphic"_a = isomorphic,
                "max_pruning_ratio"_a = max_pruning_ratio);
            size_mb = G("get_model_size_mb")(pruned);
            accuracy = G("measure_accuracy")(pruned, test_loader, device);
            if (py_compare(latency_iters, py::int_(0), Py_GT)) {
                py::object latency = G("measure_latency")(pruned, input_shape, device,
                                                          "num_iterations"_a = latency_iters, "warmup"_a = 3);
                latency_ms = latency[py::str("mean_ms")];
            } else {
                latency_ms = baseline_latency_ms;
            }
            kl_divergence = probe_kl_divergence(pruned);
            score = G("compression_quality_index")(accuracy, size_mb, baseline_accuracy, baseline_size, latency_ms,
                                                    baseline_latency_ms, "kl_divergence"_a = kl_divergence,
                                                    "w_accuracy"_a = w_accuracy, "w_size"_a = w_size,
                                                    "w_latency"_a = w_latency, "w_kl"_a = w_kl);
        },
        [&] {
            return py::str("  ⚠️  Pruning eval failed (ratio={}, max_ratio={}, steps={}): ")
                .format(format_value(pruning_ratio, ".3f"), format_value(max_pruning_ratio, ".2f"),
                        py::str(iterative_steps));
        });
    if (failed) {
        accuracy = py::float_(0.0);
        size_mb = baseline_size;
        latency_ms = baseline_latency_ms;
        score = py::float_(0.0);
    }

    py::dict entry;
    entry["pruning_ratio"] = ratio_rounded;
    entry["max_pruning_ratio"] = max_ratio_rounded;
    entry["fine_tune_epochs"] = fine_tune_epochs;
    entry["fine_tune_lr"] = fine_tune_lr;
    entry["iterative_steps"] = iterative_steps;
    entry["accuracy"] = accuracy;
    entry["kl_divergence"] = kl_divergence;
    entry["size_mb"] = size_mb;
    entry["latency_ms"] = latency_ms;
    entry["score"] = score;
    entry["phase"] = "uncached";
    entry["proxy_score"] = py::none();
    entry["real_score"] = score;
    if (failed) mark_failed(entry);
    cache[cache_key] = entry;
    G("_save_cache")(cache, cache_path);
    return entry;
}

}  // namespace

void register_evaluators(ModuleBuilder& b, const py::tuple& input_shape) {
    b.add(def("_evaluate_epsilon", evaluate_epsilon,
              {arg("model", "nn.Module"), arg("test_loader", "DataLoader"), arg("device", "str"),
               arg("epsilon", "float"), arg("baseline_accuracy", "float"), arg("baseline_size", "float"),
               arg("baseline_latency_ms", "float"), arg("min_layer_size", "int"), arg("cache", "dict"),
               arg("input_shape", "tuple", input_shape), arg("latency_iters", "int", 10),
               arg("w_accuracy", "float", 1.0), arg("w_size", "float", 1.0), arg("w_latency", "float", 1.0)},
              "dict",
              "Evaluate one low-rank epsilon, memoized in `cache` under str(round(epsilon, 4)).\n\n"
              "On a miss: factorize the model, measure size and accuracy, score with the CQI\n"
              "(accuracy and size only; the baseline latency is recorded, not measured) and\n"
              "store the entry {epsilon, accuracy, size_mb, latency_ms, score, phase,\n"
              "proxy_score, real_score}. A failure prints one warning line and stores accuracy\n"
              "0.0, the baseline size and score 0.0. On a hit the cached dict itself is\n"
              "returned. The cache file is not written here."));
    b.add(def("_evaluate_pruning_config", evaluate_pruning_config,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("test_loader", "DataLoader"),
               arg("device", "str"), arg("pruning_ratio", "float"), arg("fine_tune_epochs", "int"),
               arg("fine_tune_lr", "float"), arg("iterative_steps", "int"), arg("baseline_accuracy", "float"),
               arg("baseline_size", "float"), arg("baseline_latency_ms", "float"), arg("cache", "dict"),
               arg("cache_path", "str"), arg("model_type", "str", "classifier"), arg("num_classes", "int", 10),
               arg("num_calibration_batches", "int", 50), arg("max_pruning_ratio", "float", 1.0),
               arg("round_to", "Optional[int]", py::none()), arg("isomorphic", "bool", false),
               arg("input_shape", "tuple", input_shape), arg("latency_iters", "int", 10),
               arg("w_accuracy", "float", 1.0), arg("w_size", "float", 1.0), arg("w_latency", "float", 1.0),
               arg("w_kl", "float", 1.0)},
              "dict",
              "Evaluate one structured-pruning configuration, memoized in `cache`.\n\n"
              "The key joins round(pruning_ratio, 4), round(max_pruning_ratio, 2),\n"
              "fine_tune_epochs, round(fine_tune_lr, 8) and iterative_steps with '|'. On a\n"
              "miss: prune, measure size, accuracy and (when latency_iters > 0) latency, read\n"
              "the probe's KL divergence, score with the CQI, store the entry and save the\n"
              "whole cache to cache_path. A failure prints one warning line and stores\n"
              "accuracy 0.0, the baseline size and latency and score 0.0. On a hit the\n"
              "cached dict itself is returned and nothing is written."));
}

}  // namespace veltranox::optimization
