// The two single-configuration evaluators of the searches: one low-rank
// epsilon and one structured-pruning configuration. Each memoizes its result
// in the caller's cache under a text key and hands back the cache's own dict,
// so a search that relabels the result relabels the cache entry.
#include "optimization.hpp"

namespace veltranox::optimization {

namespace {

// Uses Python's round, so keys and stored values match what Python code gets from the same call.
py::object round_to(const py::object& value, int digits) { return builtin("round")(value, digits); }

// Python's format(value, spec); e.g. format(0.16666, ".4f") gives "0.1667".
py::str format_value(const py::object& value, const char* format_spec) { return builtin("format")(value, format_spec); }

// What one evaluation measured. A failed evaluation scores 0.0 for this run,
// at the baseline size and latency, and is marked so that a later run that
// loads the saved cache evaluates it again instead of taking the failure for
// a measurement.
struct Measured {
    // Set by the body on success, or all four by the failure handler.
    py::object accuracy, size_mb, latency_ms, score;
    // Written into the entry by store.
    bool failed = false;

    // `try: body() except Exception as exc: print(warning() + str(exc))`, then
    // the failure values.
    template <typename Body, typename Warning>
    void run(Body&& body, Warning&& warning, const py::object& baseline_size, const py::object& baseline_latency_ms) {
        // The warning prefix is built only when the body throws. Every field is then overwritten,
        // so values set by a partly finished body do not mix with the failure values.
        try_except(std::forward<Body>(body), [&](const std::string& message) {
            print_line(std::forward<Warning>(warning)() + py::str(message));
            failed = true;
            accuracy = py::float_(0.0);
            size_mb = baseline_size;
            latency_ms = baseline_latency_ms;
            score = py::float_(0.0);
        });
    }

    // cache[key] = entry, the failure marker last; returns the stored dict.
    py::dict store(const py::object& cache, const py::str& key, py::dict entry) const {
        // Added after the other keys, so "failed" is the entry's last key.
        if (failed) entry["failed"] = true;
        // The same dict object is stored and returned, so a caller's edits to the result reach the
        // cache.
        cache[key] = entry;
        return entry;
    }
};

py::object evaluate_epsilon(py::object model, py::object test_loader, py::object device, py::object epsilon,
                            py::object baseline_accuracy, py::object baseline_size, py::object baseline_latency_ms,
                            py::object min_layer_size, py::object cache, py::object /*input_shape*/,
                            py::object /*latency_iters*/, py::object w_accuracy, py::object w_size,
                            py::object /*w_latency*/) {
    // The key is the text of the rounded epsilon: 0.16666 rounds to 0.1667 and is keyed as
    // "0.1667".
    py::object rounded = round_to(epsilon, 4);
    py::str cache_key(rounded);
    // A hit returns the stored dict as it is, with whatever phase label a search gave it.
    if (py_contains(cache, cache_key)) return cache[cache_key];

    Measured m;
    // Set before the body, which never measures latency, so both success and failure record the
    // baseline latency.
    m.latency_ms = baseline_latency_ms;
    m.run(
        [&] {
            // Factorizes with the epsilon as passed; only the key and the stored value are
            // rounded.
            py::object compressed =
                G("apply_low_rank_factorization")(model, "epsilon"_a = epsilon, "min_layer_size"_a = min_layer_size);
            m.size_mb = G("get_model_size_mb")(compressed);
            m.accuracy = G("measure_accuracy")(compressed, test_loader, device);
            // Scored on accuracy and size against the baselines, using only the accuracy and size
            // weights.
            m.score = G("compression_quality_index")(m.accuracy, m.size_mb, baseline_accuracy, baseline_size,
                                                      "w_accuracy"_a = w_accuracy, "w_size"_a = w_size);
        },
        [&] { return py::str("  ⚠️  Failed to evaluate ε={}: ").format(format_value(epsilon, ".4f")); },
        baseline_size, baseline_latency_ms);

    // Phase is "uncached" until a search relabels it, and real_score stays None here.
    return m.store(cache, cache_key,
                   py::dict("epsilon"_a = rounded, "accuracy"_a = m.accuracy, "size_mb"_a = m.size_mb,
                            "latency_ms"_a = m.latency_ms, "score"_a = m.score, "phase"_a = "uncached",
                            "proxy_score"_a = py::none(), "real_score"_a = py::none()));
}

// The pruned model's KL divergence from its behavioural probe, or None when
// the probe measured something else (or nothing).
py::object probe_kl_divergence(const py::object& pruned) {
    // A model without _pruning_report, or a report without a probe, yields an empty dict and so
    // None.
    py::object report = builtin("getattr")(pruned, "_pruning_report", py::dict());
    py::object probe = report.attr("get")("behavioral_probe", py::dict());
    py::object kl_value = probe.attr("get")("value", py::none());
    // Only a KL-divergence probe with a value counts: {"metric": "kl_divergence", "value": 0.02}
    // gives 0.02, and any other metric gives None.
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
    // The key holds the rounded ratio, max ratio and learning rate. For example, ratio 0.3, max
    // 1.0, 2 epochs, lr 1e-4 and 3 steps give the key "0.3|1.0|2|0.0001|3".
    py::object ratio_rounded = round_to(pruning_ratio, 4);
    py::object max_ratio_rounded = round_to(max_pruning_ratio, 2);
    py::object lr_rounded = round_to(fine_tune_lr, 8);
    py::str cache_key = py::str("|").attr("join")(py::make_tuple(py::str(ratio_rounded), py::str(max_ratio_rounded),
                                                                 py::str(fine_tune_epochs), py::str(lr_rounded),
                                                                 py::str(iterative_steps)));
    // A hit returns the cached dict without pruning or saving.
    if (py_contains(cache, cache_key)) return cache[cache_key];

    Measured m;
    // Remains None when the body fails before the probe is read, or when the probe did not measure
    // KL divergence.
    py::object kl_divergence = py::none();
    m.run(
        [&] {
            py::object pruned = G("apply_structured_pruning")(
                model, "dataloader"_a = dataloader, "device"_a = device, "pruning_ratio"_a = pruning_ratio,
                "model_type"_a = model_type, "num_classes"_a = num_classes, "fine_tune_epochs"_a = fine_tune_epochs,
                "fine_tune_lr"_a = fine_tune_lr, "num_calibration_batches"_a = num_calibration_batches,
                "iterative_steps"_a = iterative_steps, "round_to"_a = round_to_, "isomorphic"_a = isomorphic,
                "max_pruning_ratio"_a = max_pruning_ratio);
            m.size_mb = G("get_model_size_mb")(pruned);
            m.accuracy = G("measure_accuracy")(pruned, test_loader, device);
            // With latency_iters 0 or less, the pruned model is not timed and the baseline latency
            // is recorded.
            if (py_compare(latency_iters, py::int_(0), Py_GT)) {
                py::object latency = G("measure_latency")(pruned, input_shape, device,
                                                          "num_iterations"_a = latency_iters, "warmup"_a = 3);
                m.latency_ms = latency[py::str("mean_ms")];
            } else {
                m.latency_ms = baseline_latency_ms;
            }
            // Read before scoring because the CQI takes it as an input.
            kl_divergence = probe_kl_divergence(pruned);
            // Full CQI: accuracy, size and latency against their baselines plus the KL term, each
            // with its weight.
            m.score = G("compression_quality_index")(m.accuracy, m.size_mb, baseline_accuracy, baseline_size,
                                                      m.latency_ms, baseline_latency_ms,
                                                      "kl_divergence"_a = kl_divergence, "w_accuracy"_a = w_accuracy,
                                                      "w_size"_a = w_size, "w_latency"_a = w_latency, "w_kl"_a = w_kl);
        },
        [&] {
            return py::str("  ⚠️  Pruning eval failed (ratio={}, max_ratio={}, steps={}): ")
                .format(format_value(pruning_ratio, ".3f"), format_value(max_pruning_ratio, ".2f"),
                        py::str(iterative_steps));
        },
        baseline_size, baseline_latency_ms);

    // real_score is the measured score, unlike the epsilon evaluator, which stores None.
    py::dict entry = m.store(
        cache, cache_key,
        py::dict("pruning_ratio"_a = ratio_rounded, "max_pruning_ratio"_a = max_ratio_rounded,
                 "fine_tune_epochs"_a = fine_tune_epochs, "fine_tune_lr"_a = fine_tune_lr,
                 "iterative_steps"_a = iterative_steps, "accuracy"_a = m.accuracy, "kl_divergence"_a = kl_divergence,
                 "size_mb"_a = m.size_mb, "latency_ms"_a = m.latency_ms, "score"_a = m.score, "phase"_a = "uncached",
                 "proxy_score"_a = py::none(), "real_score"_a = m.score));
    // Saved after every new configuration, so an interrupted search keeps each one. The epsilon
    // evaluator leaves saving to its caller.
    G("_save_cache")(cache, cache_path);
    return entry;
}

}  // namespace

void register_evaluators(ModuleBuilder& b, const py::tuple& input_shape) {
    // Registered as _evaluate_epsilon, the name EpsContext::evaluate looks up.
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
    // Registered with the defaults listed; input_shape supplies the default input shape.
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
