// The structured-pruning search: ratio anchors and a ternary refinement of
// the global ratio, a grid over the per-group maximum ratio, one against two
// iterative steps, and a final validation of the winner.
#include <memory>

#include "search_support.hpp"

namespace veltranox::optimization {

namespace {

using namespace search;

// Passed to the cache loader and to the baseline and budget lines, so this search's messages and
// cache handling carry it.
constexpr const char* kTag = "prune-search";
// Passed as the enclosing function's name to every local_function created below.
constexpr const char* kSearch = "find_optimal_pruning_params";

// The values of one call that `_run_eval` reads when it runs; `cache` is the
// call's one cache dict.
struct PruneContext {
    // Fields are in the order that the aggregate initialiser in find_optimal_pruning_params fills
    // them; reordering them would assign values to the wrong names without any error.
    py::object model, dataloader, test_loader, device, baseline_accuracy, baseline_size, baseline_latency_ms;
    // Every evaluation of the call gets this dict, and the refinement phase and the final tally
    // read back what the evaluations stored in it.
    py::dict cache;
    py::object cache_path, model_type, num_classes, round_to, isomorphic, input_shape, w_accuracy, w_size,
        w_latency, w_kl;
    // The fixed settings of every evaluation: cheap enough to try many configurations.
    py::object ft_epochs = py::int_(1), ft_lr = py::float_(1e-4), cal_batches = py::int_(10);
};

// `_run_eval(ratio, it_steps, max_ratio=<max_pruning_ratio>)`: one
// configuration through the core's evaluator with the fixed search settings.
py::object make_run_eval(const std::shared_ptr<PruneContext>& ctx, const py::object& max_pruning_ratio) {
    // The closure holds the shared_ptr, so the context lives as long as the returned Python
    // function does, even after the search has returned.
    return local_function(
        kSearch, "_run_eval",
        {arg("ratio", "float"), arg("it_steps", "int"), arg("max_ratio", "float", max_pruning_ratio)}, "dict",
        [ctx](std::vector<py::object>& args) -> py::object {
            const PruneContext& c = *ctx;
            // args arrive in order ratio, it_steps, max_ratio, where max_ratio defaults to the
            // max_pruning_ratio given when the function was made; everything else comes from the
            // context, with latency_iters fixed at 0.
            return G("_evaluate_pruning_config")(
                c.model, c.dataloader, c.test_loader, c.device, "pruning_ratio"_a = args[0],
                "fine_tune_epochs"_a = c.ft_epochs, "fine_tune_lr"_a = c.ft_lr, "iterative_steps"_a = args[1],
                "baseline_accuracy"_a = c.baseline_accuracy, "baseline_size"_a = c.baseline_size,
                "baseline_latency_ms"_a = c.baseline_latency_ms, "cache"_a = c.cache, "cache_path"_a = c.cache_path,
                "model_type"_a = c.model_type, "num_classes"_a = c.num_classes,
                "num_calibration_batches"_a = c.cal_batches, "max_pruning_ratio"_a = args[2],
                "round_to"_a = c.round_to, "isomorphic"_a = c.isomorphic, "input_shape"_a = c.input_shape,
                "latency_iters"_a = 0, "w_accuracy"_a = c.w_accuracy, "w_size"_a = c.w_size,
                "w_latency"_a = c.w_latency, "w_kl"_a = c.w_kl);
        });
}

// `_build_max_ratio_candidates(upper, n)`: n maximum ratios from 0.2 up to
// max(0.25, upper), each rounded to two places, repeats kept.
py::object make_build_candidates() {
    // Example: upper 1.0 and n 6 give a step of 0.8 / 5 = 0.16 and [0.2, 0.36, 0.52, 0.68, 0.84,
    // 1.0]; upper 0.1 and n 2 are lifted to 0.25 and give [0.2, 0.25].
    return local_function(kSearch, "_build_max_ratio_candidates", {arg("upper", "float"), arg("n", "int")}, "list",
                          [](std::vector<py::object>& args) -> py::object {
                              const py::object& n = args[1];
                              py::object hi = builtin("max")(0.25, args[0]);
                              const py::float_ lo(0.2);
                              // An n of 1 would divide by zero; the search only passes its grid
                              // budget, which is at least 2.
                              py::object step = (hi - lo) / (n - py::int_(1));
                              py::list candidates;
                              for (py::handle i : builtin("range")(n)) {
                                  candidates.append(builtin("round")(lo + i * step, 2));
                              }
                              return candidates;
                          });
}

// `_ratio_score_fn(ratio)`: one step at the caller's maximum ratio; a result
// no phase has labelled yet becomes "ratio_ternary".
py::object make_ratio_score_fn(const py::object& run_eval) {
    // Returns the (score, result) pair that this search hands to _ternary_search as score_fn;
    // every point is evaluated with one iterative step at the default maximum ratio.
    return local_function(kSearch, "_ratio_score_fn", {arg("ratio", "float")}, "Tuple[float, dict]",
                          [run_eval](std::vector<py::object>& args) -> py::object {
                              py::object result = run_eval(args[0], 1);
                              relabel(result, "ratio_ternary");
                              return py::make_tuple(result[py::str("score")], result);
                          });
}

// A history entry of the pruning form, built from values.
py::dict history_entry(const char* phase, const py::object& ratio, const py::object& max_ratio,
                       const py::object& steps, const py::object& result) {
    // Only kl_divergence is read with get and may be None; a result that lacks accuracy, score,
    // size_mb or latency_ms raises KeyError here. In this form, iteration is always 0.
    py::dict entry;
    entry["phase"] = phase;
    entry["pruning_ratio"] = ratio;
    entry["max_pruning_ratio"] = max_ratio;
    entry["iterative_steps"] = steps;
    entry["accuracy"] = result["accuracy"];
    entry["score"] = result["score"];
    entry["kl_divergence"] = result.attr("get")("kl_divergence");
    entry["size_mb"] = result["size_mb"];
    entry["latency_ms"] = result["latency_ms"];
    entry["iteration"] = 0;
    return entry;
}

// The cache's entries as (key, value), passing over the fingerprint.
template <typename F>
void for_each_entry(const py::dict& cache, F&& f) {
    // The fingerprint entry sits in the same dict as the results; each key is compared to it by
    // Python equality and then skipped.
    const py::str fingerprint_key(kFingerprintKey);
    for (auto item : cache) {
        if (py_compare(item.first, fingerprint_key, Py_EQ)) continue;
        f(item.first, py::reinterpret_borrow<py::object>(item.second));
    }
}

// Holds one call's state across the phases: history collects entries in phase order, and each
// phase returns what the next one takes (anchor, ratio, maximum ratio, then the final triple).
struct PruningSearch {
    std::shared_ptr<PruneContext> ctx;
    py::object run_eval;
    py::object max_pruning_ratio, threshold;
    py::list history;

    const py::object& baseline() const { return ctx->baseline_accuracy; }

    // Phase 1: every ratio anchor at one step; returns the anchor to refine around.
    py::object ratio_anchors_phase(const py::list& ratio_anchors) {
        banner("PRUNING SEARCH \u2014 PHASE 1: RATIO ANCHORS", true, false);
        say("  Anchors  : " + fmt(ratio_anchors) + "  (ft_epochs=" + fmt(ctx->ft_epochs) +
            ", lr=" + fmt(ctx->ft_lr, ".0e") + ")\n");
        // Each anchor is evaluated at one step with the default maximum ratio, and its line is
        // printed as it finishes.
        for (py::handle item : ratio_anchors) {
            py::object ratio = py::reinterpret_borrow<py::object>(item);
            py::object result = run_eval(ratio, 1);
            relabel(result, "ratio_anchor");
            say("  ratio=" + fmt(ratio, ".3f") + "  acc=" + fmt(result["accuracy"], ".1f") + "%  size=" +
                fmt(result["size_mb"], ".2f") + " MB  lat=" + fmt(result["latency_ms"], ".1f") + " ms  score=" +
                fmt(result["score"], ".3f") + kl_suffix(result, ".3f"));
            history.append(history_entry("ratio_anchor", ratio, max_pruning_ratio, py::int_(1), result));
        }

        py::dict scores;
        // The anchors are asked again with the same arguments as in the loop above; the module's
        // docstring counts a configuration already in the cache as no evaluation.
        for (py::handle r : ratio_anchors) scores[r] = run_eval(r, 1)[py::str("score")];
        // Refine around the best anchor whose drop stays within a relaxed limit.
        py::object relax = threshold + py::float_(10.0);
        py::list viable;
        for (py::handle r : ratio_anchors) {
            py::object accuracy = run_eval(r, 1).attr("get")("accuracy", baseline());
            if (py_compare(baseline() - accuracy, relax, Py_LE)) viable.append(r);
        }
        // With no viable anchor, the highest score among all anchors wins; builtin max keeps the
        // first one on a tie, which is anchor order because scores was filled in that order.
        py::object best = viable.empty()
                              ? builtin("max")(scores, "key"_a = scores.attr("get"))
                              : max_by(viable, [scores](py::object r) { return scores.attr("get")(r, 0); });
        say("\n  Best anchor ratio = " + fmt(best, ".4f") + "  (score=" + fmt(scores.attr("get")(best, 0), ".3f") +
            ")\n");
        return best;
    }

    // Phase 1b: ternary search of the ratio; returns the best one-step ratio
    // the cache holds at the caller's maximum ratio, within the relaxed
    // accuracy limit when any is.
    py::object refine_phase(const py::list& ratio_anchors, const py::object& best_anchor,
                            const py::object& max_iter) {
        banner("PRUNING SEARCH \u2014 PHASE 1b: RATIO REFINEMENT", false, true);
        // The caller makes min(5, ratio_budget) anchors with ratio_budget at least 5, so index 1
        // exists and step is the spacing between anchors.
        const py::ssize_t n = static_cast<py::ssize_t>(ratio_anchors.size());
        // index() returns the first anchor equal to best_anchor, which was taken from this same
        // list.
        const py::ssize_t best_idx = ratio_anchors.attr("index")(best_anchor).cast<py::ssize_t>();
        py::object step = ratio_anchors[1] - ratio_anchors[0];
        py::object low, high;
        // Examples with max_pruning_ratio 1.0 and anchors 0.2 to 1.0: best 0.2 gives [0.01, 0.4]
        // (max(0.01, 0.0)), best 1.0 gives [0.8, 1.0] (capped by min), best 0.6 gives [0.4, 0.8].
        if (best_idx == 0) {
            low = builtin("max")(0.01, best_anchor - step);
            high = ratio_anchors[1];
        } else if (best_idx == n - 1) {
            low = ratio_anchors[best_idx - 1];
            high = builtin("min")(max_pruning_ratio, best_anchor + step);
        } else {
            low = ratio_anchors[best_idx - 1];
            high = ratio_anchors[best_idx + 1];
        }
        say("  Binary search in [" + fmt(low, ".3f") + ", " + fmt(high, ".3f") + "]  budget=" + fmt(max_iter) +
            " evals\n");
        // The midpoint that _ternary_search returns is not used; its history entries go straight
        // into this search's history.
        auto [midpoint, ternary_hist] = unpack_pair(G("_ternary_search")(
            "score_fn"_a = make_ratio_score_fn(run_eval), "low"_a = low, "high"_a = high, "tolerance"_a = 0.001,
            "max_iterations"_a = max_iter, "phase_label"_a = "ratio_ternary"));
        history.attr("extend")(ternary_hist);

        // Cache entries are matched against max_pruning_ratio rounded to two places; entries from
        // earlier runs that share the fingerprint qualify just as this run's do.
        py::object max_rounded = builtin("round")(max_pruning_ratio, 2);
        py::list one_step;
        // Only dict entries at one step, with a pruning_ratio, at the current maximum ratio
        // qualify; two-step results and entries at other maximum ratios are left out.
        for_each_entry(ctx->cache, [&](const py::handle&, const py::object& v) {
            if (!is_dict(v)) return;
            if (!py_compare(v.attr("get")("iterative_steps"), py::int_(1), Py_EQ)) return;
            if (!py_contains(v, py::str("pruning_ratio"))) return;
            if (!py_compare(v.attr("get")("max_pruning_ratio"), max_rounded, Py_EQ)) return;
            one_step.append(v);
        });
        // The same relaxed accuracy limit as the anchor this phase refined:
        // a ratio the anchor choice passed over for its drop must not come
        // back here. Only when no entry is within it do all of them compete.
        py::object relax = threshold + py::float_(10.0);
        py::list within;
        for (py::handle v : one_step) {
            py::object accuracy = v.attr("get")("accuracy", baseline());
            if (py_compare(baseline() - accuracy, relax, Py_LE)) within.append(v);
        }
        // The returned ratio can be an anchor, a ternary point or a point cached earlier,
        // whichever scored highest.
        py::object best_entry = max_by(within.empty() ? one_step : within,
                                       [](py::object v) { return py::object(v[py::str("score")]); });
        py::object best_ratio = best_entry[py::str("pruning_ratio")];
        say("\n  Best ratio after refinement: " + fmt(best_ratio, ".4f") + "\n");
        return best_ratio;
    }

    // Phase 2: the maximum ratio from a grid at the best ratio.
    py::object grid_phase(const py::object& best_ratio, const py::object& candidates) {
        banner("PRUNING SEARCH \u2014 PHASE 2: MAX-RATIO GRID", false, false);
        say("  Fixed ratio=" + fmt(best_ratio, ".4f") + "  max_ratio candidates: " + fmt(candidates) + "\n");
        // Keyed by maximum ratio: a candidate listed twice keeps one result here but adds two
        // history entries.
        py::dict results;
        for (py::handle item : candidates) {
            py::object mr = py::reinterpret_borrow<py::object>(item);
            py::object result = run_eval(best_ratio, 1, "max_ratio"_a = mr);
            relabel(result, "max_ratio_grid");
            results[mr] = result;
            say("  max_ratio=" + fmt(mr, ".2f") + "  acc=" + fmt(result["accuracy"], ".1f") + "%  score=" +
                fmt(result["score"], ".3f") + kl_suffix(result, ".3f"));
            history.append(history_entry("max_ratio_grid", best_ratio, mr, py::int_(1), result));
        }
        // Picks the key with the highest stored score; every grid point uses the ratio chosen
        // before, passed in unchanged.
        py::object best = max_by(results, [results](py::object k) { return py::object(results[k][py::str("score")]); });
        say("\n  Best max_ratio = " + fmt(best, ".2f") + "  (score=" + fmt(results[best][py::str("score")], ".3f") +
            ")\n");
        return best;
    }

    // Phases 3 and 4: one against two steps, the winner's validation and the returned triple.
    py::object steps_and_validation(const py::object& best_ratio, const py::object& best_max_ratio) {
        banner("PRUNING SEARCH \u2014 PHASE 3: ITERATIVE STEPS COMPARISON", false, true);
        // Both runs use the chosen ratio and maximum ratio; the one-step configuration is the same
        // one the grid already scored.
        py::object res_it1 = run_eval(best_ratio, 1, "max_ratio"_a = best_max_ratio);
        py::object res_it2 = run_eval(best_ratio, 2, "max_ratio"_a = best_max_ratio);
        relabel(res_it2, "iter_steps");
        for (auto [steps, res] : {std::pair{"1", res_it1}, std::pair{"2", res_it2}}) {
            say(std::string("  steps=") + steps + "  acc=" + fmt(res["accuracy"], ".1f") + "%  score=" +
                fmt(res["score"], ".3f"));
        }
        // Strictly greater, so equal scores keep one step.
        const bool two = py_compare(res_it2["score"], res_it1["score"], Py_GT);
        py::int_ best_steps(two ? 2 : 1);
        py::object best_result = two ? res_it2 : res_it1;
        say("  \u2192 Best: iterative_steps = " + fmt(best_steps) + "\n");
        history.append(history_entry("iter_steps", best_ratio, best_max_ratio, best_steps, best_result));

        banner("PRUNING SEARCH \u2014 PHASE 4: FINAL VALIDATION", false, true);
        // The winner is evaluated again with its settings; proxy_score and real_score both come
        // from the real model, since this search uses no proxy.
        py::object final_result = run_eval(best_ratio, best_steps, "max_ratio"_a = best_max_ratio);
        final_result[py::str("phase")] = py::str("final_validation");
        final_result[py::str("proxy_score")] = best_result[py::str("score")];
        final_result[py::str("real_score")] = final_result[py::str("score")];
        py::object score = final_result["score"];
        py::object drop = baseline() - final_result["accuracy"];
        say("  ratio=" + fmt(best_ratio, ".4f") + "  max_ratio=" + fmt(best_max_ratio, ".2f") +
            "  steps=" + fmt(best_steps));
        say("  Accuracy : " + fmt(final_result["accuracy"], ".2f") + "%  (drop: " + fmt(drop, ".2f") + "%)");
        say("  Size     : " + fmt(final_result["size_mb"], ".2f") + " MB");
        say("  Latency  : " + fmt(final_result["latency_ms"], ".2f") + " ms");
        say("  Score    : " + fmt(score, ".3f") + kl_suffix(final_result, ".4f") + "\n");

        // warning stays None only when the winner passes both checks; otherwise optimal stays None
        // and the text is added to all_results.
        py::object warning = py::none();
        py::object optimal = py::none();
        // A NaN score is not viable either.
        if (!py_compare(score, py::float_(1.0), Py_GE)) {
            // The score is checked first, so a configuration that fails both checks reports only
            // its score.
            warning = py::str("Best config scores " + fmt(score, ".3f") + " < 1.0. Accuracy drop: " + fmt(drop, ".2f") +
                              "%. Pruning makes this model worse overall \u2014 skipping pruning.");
        } else if (py_compare(drop, threshold, Py_GT)) {
            // Example: baseline 92.0 and accuracy 86.5 with a threshold of 5.0 give a drop of 5.5
            // > 5.0, which rejects it; a drop of exactly 5.0 passes.
            warning = py::str("Best config drops accuracy " + fmt(drop, ".2f") + "% (threshold: " +
                              fmt(threshold, ".1f") + "pp). Skipping pruning.");
        }
        if (!warning.is_none()) {
            say("  \u274c  " + pystr(warning) + "\n");
        } else {
            py::dict params;
            params["pruning_ratio"] = best_ratio;
            params["pruning_max_ratio"] = best_max_ratio;
            params["iterative_steps"] = best_steps;
            optimal = params;
            say("  \u2705 Optimal pruning params: " + pystr(params) + "\n");
        }

        py::dict all_results;
        // Every scored dict entry in the cache is copied with dict(), including those from earlier
        // runs under the same fingerprint, so a caller changing the returned records does not
        // change the cache's top-level entries.
        for_each_entry(ctx->cache, [&](const py::handle& key, const py::object& v) {
            if (is_dict(v) && py_contains(v, py::str("score"))) all_results[key] = builtin("dict")(v);
        });
        // warning is a non-empty str whenever it is set, so it is added exactly when optimal is
        // None.
        if (truthy(warning)) all_results["warning"] = warning;
        return py::make_tuple(optimal, all_results, history);
    }
};

// num_calibration_batches is received unnamed and never read; every evaluation uses the context's
// 10 calibration batches.
py::object find_optimal_pruning_params(py::object model, py::object dataloader, py::object test_loader,
                                       py::object device, py::object baseline_accuracy, py::object baseline_size,
                                       py::object baseline_latency_ms, py::object num_trials, py::object cache_path,
                                       py::object model_type, py::object num_classes,
                                       py::object /*num_calibration_batches*/, py::object max_pruning_ratio,
                                       py::object round_to, py::object isomorphic, py::object input_shape,
                                       py::object w_accuracy, py::object w_size, py::object w_latency,
                                       py::object w_kl, py::object accuracy_drop_threshold) {
    // The results carry the baselines and the cache file is JSON: plain
    // floats only, and a score against a baseline that is not finite means nothing.
    Baselines baselines = checked_baselines(baseline_accuracy, baseline_size, baseline_latency_ms);
    // The checked values replace the caller's from here on, so the fingerprint, the evaluations
    // and the printed lines all see them.
    baseline_accuracy = baselines.accuracy;
    baseline_size = baselines.size;
    baseline_latency_ms = baselines.latency_ms;

    // Made once per call and used only for the grid phase.
    py::object build_candidates = make_build_candidates();

    // The automatic search keeps this file under one name for every model:
    // results measured for another model or under other settings must not answer for this one.
    py::dict fingerprint = model_fingerprint(model, baseline_accuracy, baseline_size);
    // Settings are added to the model's fingerprint and normalised with str, int, bool and float,
    // so equal settings given in different Python types match.
    fingerprint["model_type"] = py::str(model_type);
    fingerprint["num_classes"] = builtin("int")(num_classes);
    // A round_to of None stays None rather than going through int(None), which would raise
    // TypeError.
    fingerprint["round_to"] = round_to.is_none() ? py::object(py::none()) : builtin("int")(round_to);
    fingerprint["isomorphic"] = py::bool_(truthy(isomorphic));
    fingerprint["w_accuracy"] = builtin("float")(w_accuracy);
    fingerprint["w_size"] = builtin("float")(w_size);
    fingerprint["w_kl"] = builtin("float")(w_kl);
    // This one dict is shared by every evaluation of the call through the context.
    py::dict cache = load_search_cache(cache_path, fingerprint, kTag);

    // If the measurement raises an exception, the baseline latency stays 1.0 and the search
    // carries on.
    if (baseline_latency_ms.is_none()) {
        say("  [prune-search] Measuring baseline latency (10 iterations)...");
        py::object measured = py::float_(1.0);
        run_catching_exception([&] {
            measured = G("measure_latency")(model, input_shape, device, "num_iterations"_a = 10,
                                            "warmup"_a = 3)[py::str("mean_ms")];
        });
        baseline_latency_ms = measured;
    }
    baseline_line(kTag, baseline_accuracy, baseline_size, baseline_latency_ms);
    budget_line(kTag, num_trials, device, " (real model, no proxy).");

    auto b = [](const char* name) { return builtin(name); };
    // Example: num_trials 16 gives ratio 9, grid 5 + 1 = 6, 5 anchors, a ternary budget of 4 and
    // two iterations; num_trials 1 gives ratio 5, grid 2, a leftover of 0 and no refinement, so 5
    // + 2 + 1 = 8 evaluations.
    py::object ratio_budget = b("max")(5, b("int")(py::float_(0.60) * num_trials));
    py::object grid_budget = b("max")(2, b("int")(py::float_(0.35) * num_trials));
    const py::int_ iter_budget(1);
    py::object leftover = b("max")(0, num_trials - ratio_budget - grid_budget - iter_budget);
    grid_budget = grid_budget + leftover;
    py::object n_ratio_anchors = b("min")(5, ratio_budget);
    py::object ratio_ternary_b = b("max")(0, ratio_budget - n_ratio_anchors);
    // Each ternary iteration costs two evaluations, so an odd remainder is dropped: a ratio budget
    // of 10 leaves 5 and gives 2 iterations.
    py::object ratio_max_iter = floor_divide(ratio_ternary_b, py::int_(2));
    say("  Budget allocation \u2192 ratio: " + fmt(ratio_budget) + "  grid: " + fmt(grid_budget) +
        "  iter_steps: " + fmt(iter_budget));

    py::list ratio_anchors;
    for (py::handle i : b("range")(1, n_ratio_anchors + py::int_(1))) {
        // Anchors are evenly spaced up to max_pruning_ratio and rounded to four places: 1.0 gives
        // 0.2, 0.4, 0.6, 0.8, 1.0; 0.7 gives 0.14, 0.28, 0.42, 0.56, 0.7.
        ratio_anchors.append(b("round")(max_pruning_ratio * i / n_ratio_anchors, 4));
    }

    // ft_epochs, ft_lr and cal_batches are not listed, so they keep their member defaults.
    auto ctx = std::make_shared<PruneContext>(PruneContext{
        model, dataloader, test_loader, device, baseline_accuracy, baseline_size, baseline_latency_ms, cache,
        cache_path, model_type, num_classes, round_to, isomorphic, input_shape, w_accuracy, w_size, w_latency, w_kl});
    // threshold is accuracy_drop_threshold, and the history starts empty on each call.
    PruningSearch search{ctx, make_run_eval(ctx, max_pruning_ratio), max_pruning_ratio, accuracy_drop_threshold,
                         py::list()};

    py::object best_anchor = search.ratio_anchors_phase(ratio_anchors);
    // Refinement runs only with at least one ternary iteration; for any num_trials up to 11, the
    // best anchor is used as the ratio.
    py::object best_ratio = py_compare(ratio_max_iter, py::int_(0), Py_GT)
                                ? search.refine_phase(ratio_anchors, best_anchor, ratio_max_iter)
                                : best_anchor;
    // The grid gets the refined ratio and the whole grid budget, leftover included.
    py::object best_max_ratio = search.grid_phase(best_ratio, build_candidates(max_pruning_ratio, grid_budget));
    return search.steps_and_validation(best_ratio, best_max_ratio);
}

}  // namespace

void register_pruning_search(ModuleBuilder& b, const py::tuple& input_shape) {
    // The input_shape default is the shared tuple from module.cpp; num_calibration_batches stays
    // in the signature even though the search never reads it.
    b.add(def("find_optimal_pruning_params", find_optimal_pruning_params,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("test_loader", "DataLoader"),
               arg("device", "str"), arg("baseline_accuracy", "float"), arg("baseline_size", "float"),
               arg("baseline_latency_ms", "Optional[float]", py::none()), arg("num_trials", "int", 16),
               arg("cache_path", "str", "pruning_search_cache.json"), arg("model_type", "str", "classifier"),
               arg("num_classes", "int", 10), arg("num_calibration_batches", "int", 50),
               arg("max_pruning_ratio", "float", 1.0), arg("round_to", "Optional[int]", py::none()),
               arg("isomorphic", "bool", false), arg("input_shape", "tuple", input_shape),
               arg("w_accuracy", "float", 1.0), arg("w_size", "float", 1.0), arg("w_latency", "float", 1.0),
               arg("w_kl", "float", 1.0), arg("accuracy_drop_threshold", "float", 5.0)},
              "Tuple[Optional[dict], dict, list]",
              "Search the structured-pruning ratio, maximum ratio and iterative steps with the best CQI.\n\n"
              "Five ratio anchors up to max_pruning_ratio, a ternary refinement of the ratio\n"
              "around the best anchor, the best one-step ratio (anchor and ratio both within\n"
              "accuracy_drop_threshold + 10 points whenever one is), a grid of maximum ratios\n"
              "from 0.2 at that ratio, then one against two iterative steps.\n"
              "Every evaluation prunes with one fine-tune epoch at lr 1e-4 and 10 calibration\n"
              "batches (num_calibration_batches is accepted and not used) and is kept in\n"
              "cache_path, tied to the model (its weights included) and settings it was written\n"
              "for; a file there that is no search cache is moved aside to <cache_path>.corrupt\n"
              "(.corrupt.1, ...) unused. The budget split gives at least 8 evaluations whatever\n"
              "num_trials is. The baselines are taken as float(); one that is not finite raises\n"
              "ValueError before anything runs.\n\n"
              "Returns (optimal_params, all_results, search_history): optimal_params is\n"
              "{pruning_ratio, pruning_max_ratio, iterative_steps}, or None (all_results then\n"
              "carries 'warning') when the winner scores below 1.0 (or NaN) or drops more\n"
              "accuracy than accuracy_drop_threshold."));
}

}  // namespace veltranox::optimization
