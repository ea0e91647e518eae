// Behavioural probe: how far a pruned model's outputs moved away from those of
// the model it was pruned from, on the loader's first batches.
#include "pruning.hpp"

namespace veltranox::compression {

namespace {

// A Verdict pairs a severity word with advice. Both members point to string literals with static
// lifetime, so a Verdict can be returned and stored by value.
struct Verdict {
    const char* severity;
    const char* recommendation;
};

// These are bands on KL divergence, where lower is better, and each bound is exclusive. For
// example, 0.009 is negligible, 0.01 acceptable, 0.05 moderate, and 0.15 or more high. A NaN fails
// every test and lands in high.
Verdict kl_verdict(double kl) {
    if (kl < 0.01) return {"negligible", "Pruning had negligible impact. Safe to deploy as-is."};
    if (kl < 0.05) return {"acceptable", "Small behaviour change. Run evaluation to confirm accuracy."};
    if (kl < 0.15) {
        return {"moderate", "Noticeable behaviour shift. Consider reducing pruning_ratio or adding fine-tuning."};
    }
    return {"high", "Significant behaviour change. Reduce pruning_ratio or increase fine-tuning epochs."};
}

Verdict cosine_verdict(double cos) {
    if (cos > 0.99) return {"negligible", "Outputs nearly identical. Safe to deploy."};
    if (cos > 0.95) return {"acceptable", "Minor output drift. Evaluate on downstream task."};
    if (cos > 0.85) return {"moderate", "Moderate output drift. Consider reducing pruning_ratio."};
    return {"high", "Significant output drift. Reduce pruning_ratio or increase fine-tuning."};
}

// Any severity other than the four that the verdict functions produce is shown as "?".
std::string severity_icon(const std::string& severity) {
    if (severity == "negligible" || severity == "acceptable") return "✅";
    if (severity == "moderate") return "⚠️";
    if (severity == "high") return "❌";
    return "?";
}

py::dict probe_record(py::object metric, py::object value, const char* severity, const char* recommendation) {
    py::dict record;
    record["metric"] = std::move(metric);
    record["value"] = std::move(value);
    record["severity"] = py::str(severity);
    record["recommendation"] = py::str(recommendation);
    return record;
}

// Both models are set to eval mode and run under no_grad on the same input batches. Outputs are
// kept as float32 CPU tensors and concatenated along dim 0. The metric is chosen by the number of
// dimensions of the original model's concatenated output.
py::object run_behavioral_probe(py::object original_model, py::object pruned_model, py::object dataloader,
                                py::object device, py::object num_batches) {
    auto torch = G("torch");
    py::list orig_outputs;
    py::list pruned_outputs;
    original_model.attr("eval")();
    pruned_model.attr("eval")();
    {
        ContextGuard no_grad(torch.attr("no_grad")());
        long batch_idx = 0;
        for (auto batch : dataloader) {
            py::object X = unpack_pair(batch).first;
            // The limit is checked after a batch is fetched. With num_batches=10 the loop reads an
            // 11th batch and discards it, and num_batches=0 reads one batch and runs none. A batch
            // whose forward pass raises still counts toward the limit.
            if (py_compare(py::int_(batch_idx), num_batches, Py_GE)) break;
            ++batch_idx;
            X = X.attr("to")(device);
            run_catching_exception([&] {
                py::object o = original_model(X);
                py::object p = pruned_model(X);
                // Both converted before either is kept: a batch is recorded
                // for both models or for neither, so the rows stay paired.
                py::object o_cpu = o.attr("float")().attr("cpu")();
                py::object p_cpu = p.attr("float")().attr("cpu")();
                orig_outputs.append(o_cpu);
                pruned_outputs.append(p_cpu);
            });
        }
    }
    // Every batch failed, or the loader yielded nothing. A record with severity "unknown" and
    // value None is returned without printing a verdict.
    if (orig_outputs.empty()) {
        return probe_record(py::str("none"), py::none(), "unknown",
                            "Probe could not run — no valid batches completed.");
    }
    py::object orig_cat = torch.attr("cat")(orig_outputs, "dim"_a = 0);
    py::object pruned_cat = torch.attr("cat")(pruned_outputs, "dim"_a = 0);

    std::string metric;
    py::object value;
    Verdict verdict{};
    // A 2-D output is treated as (batch, classes) logits, and the metric is KL(original ‖ pruned)
    // of the softmax distributions, averaged over rows. Clamping at 1e-8 keeps the log ratio
    // finite where a probability underflows to zero.
    if (orig_cat.attr("ndim").cast<long>() == 2) {
        py::object p_orig = torch.attr("softmax")(orig_cat, "dim"_a = -1).attr("clamp")("min"_a = 1e-8);
        py::object p_pruned = torch.attr("softmax")(pruned_cat, "dim"_a = -1).attr("clamp")("min"_a = 1e-8);
        // Worked example: a row with p_orig (0.5, 0.5) and p_pruned (0.9, 0.1) gives
        // 0.5·ln(0.5/0.9) + 0.5·ln(0.5/0.1) ≈ −0.294 + 0.805 = 0.511, which is rated high.
        value = (p_orig * (p_orig / p_pruned).attr("log")()).attr("sum")("dim"_a = -1).attr("mean")().attr("item")();
        metric = "kl_divergence";
        verdict = kl_verdict(value.cast<double>());
    } else {
        // Any other shape is flattened to one row per sample. The rows are compared by cosine
        // similarity along dim 1 and the similarities are averaged.
        py::object orig_flat = orig_cat.attr("view")(orig_cat.attr("size")(0), -1);
        py::object pruned_flat = pruned_cat.attr("view")(pruned_cat.attr("size")(0), -1);
        value = G("nn")
                    .attr("functional")
                    .attr("cosine_similarity")(orig_flat, pruned_flat, "dim"_a = 1)
                    .attr("mean")()
                    .attr("item")();
        metric = "cosine_similarity";
        verdict = cosine_verdict(value.cast<double>());
    }
    // Only the printed severity is upper-cased. The returned record keeps the lowercase word.
    std::string upper = py::str(verdict.severity).attr("upper")().cast<std::string>();
    py::print("\n  [Probe] Metric: " + metric + "  Value: " + pyformat(value, ".4f") + "  Severity: " + upper);
    py::print("  " + severity_icon(verdict.severity) + " " + verdict.recommendation);
    return probe_record(py::str(metric), value, verdict.severity, verdict.recommendation);
}

}  // namespace

void register_probe(ModuleBuilder& b) {
    b.add(def("_run_behavioral_probe", run_behavioral_probe,
              {arg("original_model", "nn.Module"), arg("pruned_model", "nn.Module"), arg("dataloader", "DataLoader"),
               arg("device", "str"), arg("num_batches", "int", 10)},
              "dict",
              "Compare a pruned model with the model it came from on the loader's first batches.\n\n"
              "KL divergence of the softmax outputs for 2-D outputs, mean cosine similarity of the\n"
              "flattened outputs otherwise; returns {'metric', 'value', 'severity', 'recommendation'}."));
}

}  // namespace veltranox::compression
