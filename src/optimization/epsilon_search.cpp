// The epsilon search of low-rank factorization: five anchor epsilons, a
// ternary refinement around the best anchor within a relaxed accuracy limit,
// then the best CQI of the whole cache under the accuracy-drop threshold.
#include <memory>

#include "../common/thread_memo.hpp"
#include "search_support.hpp"

namespace veltranox::optimization {

namespace {

using namespace search;

// Tag passed to the cache loader and to the baseline and budget lines, so that their messages name
// this search.
constexpr const char* kTag = "\u03b5-search";
// Separator used by both result tables: a two-space indent followed by 72 box-drawing characters,
// built once when the file's statics are initialized.
const std::string kTableRule = "  " + [] {
    std::string rule;
    for (int i = 0; i < 72; ++i) rule += "\u2500";
    return rule;
}();

// The values of one call that its phases and its score function read when
// they run; `cache` is the call's one cache dict.
struct EpsContext {
    // These three values go positionally to _evaluate_epsilon. latency_iters is the same 10 that
    // the entry function uses to time the baseline.
    py::object latency_iters, baseline_accuracy, baseline_size;
    // Anchors, ternary points and the final selection all read and write this one dict, so phase 3
    // sees every point that phases 1 and 2 evaluated.
    py::dict cache;
    // The eval_* fields are the model, device and baseline latency handed to the evaluator. The
    // entry function sets use_proxy to false.
    py::object cache_path, eval_bl_lat, eval_device, eval_model, input_shape, min_layer_size, test_loader,
        use_proxy, w_accuracy, w_latency, w_size;

    // The positional order must match _evaluate_epsilon's parameters (model, test_loader, device,
    // epsilon, the baselines, min_layer_size, cache, input_shape, latency_iters). On a miss that
    // evaluator stores the result in `cache` under the key epsilon_key gives. On a hit it returns
    // the cache's own dict, so editing the result edits the entry.
    py::object evaluate(const py::object& epsilon) const {
        return G("_evaluate_epsilon")(eval_model, test_loader, eval_device, epsilon, baseline_accuracy, baseline_size,
                                      eval_bl_lat, min_layer_size, cache, input_shape, latency_iters,
                                      "w_accuracy"_a = w_accuracy, "w_size"_a = w_size, "w_latency"_a = w_latency);
    }
    // Writes the whole cache dict to cache_path. It is called after each new entry, so an
    // interrupted search keeps everything it measured.
    void save() const { G("_save_cache")(cache, cache_path); }
};

// str(round(epsilon, 4)): the cache key of an epsilon.
py::str epsilon_key(const py::handle& epsilon) { return py::str(builtin("round")(epsilon, 4)); }

// `_eps_score_fn(eps)`: evaluates through the cache; a point that was not
// cached is labelled "ternary" and written to the cache file at once.
py::object make_score_fn(const std::shared_ptr<EpsContext>& ctx) {
    // Builds a Python callable named as the local _eps_score_fn of find_optimal_epsilon_smart,
    // taking (eps: float) and returning Tuple[float, dict]. The lambda holds the shared context,
    // so the context lives as long as the callable.
    return local_function(
        "find_optimal_epsilon_smart", "_eps_score_fn", {arg("eps", "float")}, "Tuple[float, dict]",
        [ctx](std::vector<py::object>& args) -> py::object {
            const py::object& eps = args[0];
            py::str ck = epsilon_key(eps);
            // Checked before evaluating, because evaluate inserts the key on a miss. Tested
            // afterwards, the key would always be present, and no new point would be labelled or
            // saved.
            const bool was_cached = py_contains(ctx->cache, ck);
            py::object result = ctx->evaluate(eps);
            if (!was_cached) {
                // Only new points are marked, so an anchor that the ternary search lands on again
                // keeps its "anchor" label.
                result[py::str("phase")] = py::str("ternary");
                result[py::str("proxy_score")] = py::none();
                ctx->cache[ck] = result;
                ctx->save();
            }
            // The ternary search gets the score to compare and the full entry for its history.
            return py::make_tuple(result[py::str("score")], result);
        });
}

// The float of a cache key, or a null handle for a key that does not read
// as a number (an entry another search wrote).
py::object key_epsilon(const py::handle& key) {
    // float("0.1667") gives 0.1667. A key that does not read as a number raises ValueError and
    // yields the null handle, which tests false where callers check it. Any other exception
    // propagates.
    try {
        return builtin("float")(key);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::object();
    }
}

// baseline_accuracy - entry.get("accuracy", 0)
py::object drop_of(const py::object& baseline_accuracy, const py::object& entry) {
    // An entry without "accuracy" counts as 0, so its drop is the whole baseline accuracy.
    return baseline_accuracy - entry.attr("get")("accuracy", 0);
}

class EpsilonSearch {
public:
    // The threshold is in accuracy percentage points, compared against baseline accuracy minus
    // entry accuracy.
    EpsilonSearch(std::shared_ptr<EpsContext> ctx, py::object threshold)
        : ctx_(std::move(ctx)), threshold_(std::move(threshold)) {}

    // Holds the anchor entries first, then the ternary search's entries; it is returned as the
    // third element of the result.
    py::list history;

    // Phase 1: every anchor the budget allows, through the cache; returns the anchor to refine around.
    py::object sample_anchors(const py::list& run_anchors, const py::object& ternary_budget,
                              const py::object& max_iter) {
        EpsContext& c = *ctx_;
        banner("EPSILON SEARCH \u2014 PHASE 1: ANCHOR SAMPLING", true, false);
        say("  Baseline : " + fmt(c.baseline_accuracy, ".2f") + "%  |  " + fmt(c.baseline_size, ".2f") +
            " MB  |  " + fmt(c.eval_bl_lat, ".2f") + " ms");
        say("  Anchors  : " + fmt(run_anchors) + "  (ternary budget: " + fmt(ternary_budget) + " evals \u2192 " +
            fmt(max_iter) + " iterations)\n");

        // Anchors run in order. One already in a loaded cache is not measured again by the
        // evaluator, but it is still relabelled and saved.
        for (py::handle item : run_anchors) {
            py::object anchor = py::reinterpret_borrow<py::object>(item);
            py::object result = c.evaluate(anchor);
            relabel(result, "anchor");
            result[py::str("proxy_score")] = py::none();
            // Stored back under the same key and saved at once, so every anchor survives an
            // interruption.
            c.cache[epsilon_key(anchor)] = result;
            c.save();
            say("  \u03b5=" + fmt(anchor, ".2f") + "  acc=" + fmt(result["accuracy"], ".1f") + "%  size=" +
                fmt(result["size_mb"], ".2f") + " MB  lat=" + fmt(result["latency_ms"], ".1f") + " ms  score=" +
                fmt(result["score"], ".3f"));
            py::dict entry;
            entry["phase"] = "anchor";
            // Rounded like the cache key, so 1/6 is recorded as 0.1667.
            entry["epsilon"] = builtin("round")(anchor, 4);
            entry["score"] = result["score"];
            entry["accuracy"] = result["accuracy"];
            entry["size_mb"] = result["size_mb"];
            entry["latency_ms"] = result["latency_ms"];
            // Iteration 0 sets anchors apart from the refinement's entries.
            entry["iteration"] = 0;
            history.append(entry);
        }

        say("\n" + kTableRule);
        say("  " + fmt(py::str("\u03b5"), ">6") + "  " + fmt(py::str("accuracy"), ">9") + "  " +
            fmt(py::str("size"), ">8") + "  " + fmt(py::str("latency"), ">9") + "  " + fmt(py::str("score"), ">8"));
        say(kTableRule);

        py::dict anchor_scores;
        // Maps each anchor to its cached score. max with key=get returns the highest-scoring
        // anchor, and the first in run order when scores tie.
        for (py::handle a : run_anchors) anchor_scores[a] = cached(a)["score"];
        py::object best_anchor = builtin("max")(anchor_scores, "key"_a = anchor_scores.attr("get"));

        for (py::handle a : run_anchors) {
            py::object r = cached(a);
            // Marks the CQI-best row in the table.
            const bool best = py_compare(a, best_anchor, Py_EQ);
            say("  \u03b5=" + fmt(a, ".2f") + "  " + fmt(r["accuracy"], ">7.1f") + "%  " + fmt(r["size_mb"], ">6.2f") +
                " MB  " + fmt(r["latency_ms"], ">7.1f") + " ms  " + fmt(r["score"], ">8.3f") +
                (best ? "  \u2190 best" : ""));
        }
        say(kTableRule + "\n");

        // The anchor to refine around: the best score among the anchors whose
        // drop stays within a relaxed limit, so a much less accurate anchor
        // cannot pull the refinement away.
        py::object relax = threshold_ + py::float_(10.0);
        // Collects anchors whose accuracy drop is within threshold + 10 points. With the default
        // threshold of 5.0 the limit is 15, so an anchor with a 12-point drop stays and one with
        // an 18-point drop is left out.
        py::list viable;
        for (py::handle a : run_anchors) {
            if (py_compare(drop_of(c.baseline_accuracy, cached(a)), relax, Py_LE)) viable.append(a);
        }
        // If no anchor is inside the relaxed limit, refinement falls back to the CQI-best anchor.
        py::object refine_anchor = best_anchor;
        if (!viable.empty()) {
            auto ctx = ctx_;
            // Scores come straight from the cache, where phase 1 has just stored every anchor.
            refine_anchor = max_by(viable, [ctx](py::object a) {
                return py::object(ctx->cache[epsilon_key(a)][py::str("score")]);
            });
        }
        // Tells the user why refinement does not start at the CQI-best anchor.
        if (py_compare(refine_anchor, best_anchor, Py_NE)) {
            say("  \u2139\ufe0f  CQI-best \u03b5=" + fmt(best_anchor, ".2f") + " has " +
                fmt(drop_of(c.baseline_accuracy, cached(best_anchor)), ".1f") + "pp drop (>" + fmt(relax, ".0f") +
                "pp relaxed limit). Refining \u03b5=" + fmt(refine_anchor, ".2f") + " instead.\n");
        }
        // At either end of the run anchors, the interval reaches one step outward instead of to a
        // neighbour, clamped as below.
        if (py_compare(refine_anchor, run_anchors[0], Py_EQ) ||
            py_compare(refine_anchor, run_anchors[run_anchors.size() - 1], Py_EQ)) {
            say("  \u26a0  Refine anchor at boundary \u03b5=" + fmt(refine_anchor, ".2f") + ".\n");
        }
        return refine_anchor;
    }

    // Phase 2: ternary search between the anchors around `refine_anchor`.
    void refine(const py::list& run_anchors, const py::object& refine_anchor, const py::object& max_iter) {
        banner("EPSILON SEARCH \u2014 PHASE 2: BINARY SEARCH REFINEMENT", false, false);
        const py::ssize_t n = static_cast<py::ssize_t>(run_anchors.size());
        // The anchors are distinct rounded values, so the refine anchor is found at its exact
        // position.
        const py::ssize_t best_idx = run_anchors.attr("index")(refine_anchor).cast<py::ssize_t>();
        // Anchor spacing: with the default anchors it is 0.3333 - 0.1667 = 0.1666. A lone anchor
        // (num_trials 1) has no spacing and uses 0.15.
        py::object step = n > 1 ? py::object(run_anchors[1] - run_anchors[0]) : py::object(py::float_(0.15));
        const py::float_ floor(0.01), ceiling(1.0);
        py::object low, high;
        // Lower end: one step below the anchor, but not below 0.01. For 0.1667 that gives 0.0001,
        // so low becomes 0.01 and high 0.3333. A lone anchor also takes this branch, giving
        // [0.0167, 0.1667].
        if (best_idx == 0) {
            py::object below = refine_anchor - step;
            low = py_compare(below, floor, Py_GT) ? below : py::object(floor);
            high = n > 1 ? run_anchors[1] : run_anchors[0];
        } else if (best_idx == n - 1) {
            low = run_anchors[best_idx - 1];
            py::object above = refine_anchor + step;
            high = py_compare(above, ceiling, Py_LT) ? above : py::object(ceiling);
        } else {
            low = run_anchors[best_idx - 1];
            high = run_anchors[best_idx + 1];
        }
        say("  Refining \u03b5=" + fmt(refine_anchor, ".2f") + " \u2192 [" + fmt(low, ".4f") + ", " +
            fmt(high, ".4f") + "]  budget=" + fmt(max_iter) + " evals\n");

        // Each point the score function evaluates lands in the shared cache, where phase 3 can
        // pick it.
        py::object score_fn = make_score_fn(ctx_);
        // Tolerance is 0.001 and max_iter caps the iterations. The entry function sets max_iter to
        // half the evaluations left after the anchors.
        auto [midpoint, ternary_hist] =
            unpack_pair(G("_ternary_search")("score_fn"_a = score_fn, "low"_a = low, "high"_a = high,
                                             "tolerance"_a = 0.001, "max_iterations"_a = max_iter,
                                             "phase_label"_a = "ternary"));
        // Ternary entries are appended after the anchor entries in the history.
        history.attr("extend")(ternary_hist);
        say("\n  Ternary search done.  " + fmt(builtin("len")(ternary_hist)) + " evaluation(s).\n");
    }

    // Phase 3: the best-scoring cache entry within the threshold, the CQI floor and the returned triple.
    py::object select() {
        EpsContext& c = *ctx_;
        banner("EPSILON SEARCH \u2014 PHASE 3: FINAL SELECTION", false, true);
        // Pairs within the threshold. When there are none, every scored numeric entry competes.
        // num_trials is at least 1 and every evaluation stores a score, so at least one anchor
        // pair exists and valid[0] below is safe to read.
        py::list valid = candidates(true);
        if (valid.empty()) {
            say("  \u26a0\ufe0f  No epsilon within " + fmt(threshold_, ".1f") + "pp \u2014 returning best available.");
            valid = candidates(false);
        }
        // Highest score first. Python's sort is stable, so equal scores keep cache order.
        valid.attr("sort")("key"_a = py::cpp_function([](py::object pair) {
                               return py::object(pair[py::int_(1)][py::str("score")]);
                           }),
                           "reverse"_a = true);

        say("  " + fmt(py::str("Rank"), ">4") + "  " + fmt(py::str("\u03b5"), ">8") + "  " +
            fmt(py::str("Accuracy"), ">9") + "  " + fmt(py::str("Size"), ">8") + "  " + fmt(py::str("Latency"), ">9") +
            "  " + fmt(py::str("Score"), ">8") + "  Phase");
        say(kTableRule);
        // Shows at most the top three.
        const std::size_t shown = std::min<std::size_t>(3, valid.size());
        for (std::size_t i = 0; i < shown; ++i) {
            auto [eps, r] = unpack_pair(valid[i]);
            say("  #" + fmt(py::int_(i + 1), ">3") + "   \u03b5=" + fmt(eps, ".4f") + "  " + fmt(r["accuracy"], ">7.2f") +
                "%  " + fmt(r["size_mb"], ">6.2f") + " MB  " + fmt(r["latency_ms"], ">7.1f") + " ms  " +
                fmt(r["score"], ">8.3f") + "  " + fmt(r.attr("get")("phase", "?")));
        }
        say("");

        auto [optimal_value, winner] = unpack_pair(valid[0]);
        py::object optimal = optimal_value;
        // Stays None unless the winner fails the score test below.
        py::object warning = py::none();
        // A NaN score is not viable either.
        if (!py_compare(winner["score"], py::float_(1.0), Py_GE)) {
            // Reached for a score below 1.0 and for NaN. The winner's drop in points is quoted in
            // the warning.
            py::object accuracy_drop = c.baseline_accuracy - winner["accuracy"];
            warning = py::str("Best \u03b5=" + fmt(optimal_value, ".4f") + " scores " + fmt(winner["score"], ".3f") +
                              " < 1.0. Accuracy drop: " + fmt(accuracy_drop, ".2f") +
                              "%. LRF makes this model worse overall \u2014 skipping LRF.");
            // No epsilon is returned when the best candidate scores under 1.0.
            optimal = py::none();
            say("  \u274c  " + pystr(warning) + "\n");
        }
        if (warning.is_none()) {
            py::object drop = c.baseline_accuracy - winner["accuracy"];
            say("\n  \u2705 Optimal epsilon : " + fmt(optimal, ".4f") + "\n     Accuracy       : " +
                fmt(winner["accuracy"], ".2f") + "%  (drop: " + fmt(drop, ".2f") + "%)\n     Size           : " +
                fmt(winner["size_mb"], ".2f") + " MB\n     Latency        : " + fmt(winner["latency_ms"], ".2f") +
                " ms\n     Score          : " + fmt(winner["score"], ".3f") + "\n");
        }

        // Includes every scored entry with a numeric key, whether within the threshold or not.
        // Keys that do not read as numbers are left out.
        py::dict all_results;
        for (auto item : c.cache) {
            if (!scored(item.second) || !key_epsilon(item.first)) continue;
            // A shallow copy, so the defaults filled in below change the returned dict and not the
            // cache entry.
            py::dict copy = builtin("dict")(item.second);
            copy.attr("setdefault")("proxy_score", py::none());
            copy.attr("setdefault")("real_score", py::none());
            all_results[item.first] = copy;
        }
        // Only a non-empty warning adds the "warning" key.
        if (truthy(warning)) all_results["warning"] = warning;
        // Returns (optimal epsilon or None, all results, history).
        return py::make_tuple(optimal, all_results, history);
    }

private:
    std::shared_ptr<EpsContext> ctx_;
    py::object threshold_;

    // Indexes the cache directly. It is used only for run anchors, which phase 1 has stored.
    py::object cached(const py::handle& anchor) const { return ctx_->cache[epsilon_key(anchor)]; }

    // Values that are not dicts, or dicts without a score, are skipped by both the selection and
    // the returned results.
    static bool scored(const py::handle& value) { return is_dict(value) && py_contains(value, py::str("score")); }

    // (float(key), entry) of every scored entry whose key reads as a number,
    // in cache order; with `within`, only those within the threshold.
    py::list candidates(bool within) const {
        py::list pairs;
        for (auto item : ctx_->cache) {
            py::object entry = py::reinterpret_borrow<py::object>(item.second);
            if (!scored(entry)) continue;
            // An entry whose drop is NaN fails the comparison and is left out of the
            // within-threshold set.
            if (within && !py_compare(drop_of(ctx_->baseline_accuracy, entry), threshold_, Py_LE)) continue;
            py::object eps = key_epsilon(item.first);
            if (eps) pairs.append(py::make_tuple(eps, entry));
        }
        return pairs;
    }
};

// Runs the three phases in order on one shared context and returns what phase 3 selects.
py::object find_optimal_epsilon_smart(py::object model, py::object test_loader, py::object device,
                                      py::object baseline_accuracy, py::object baseline_size,
                                      py::object baseline_latency_ms, py::object /*tolerance*/,
                                      py::object num_trials, py::object cache_path, py::object min_layer_size,
                                      py::object input_shape, py::object w_accuracy, py::object w_size,
                                      py::object w_latency, py::object accuracy_drop_threshold) {
    // With no anchor to run the search has nothing to select from.
    if (py_compare(num_trials, py::int_(1), Py_LT)) {
        // Rejected before the cache is loaded or anything is measured.
        throw py::value_error("num_trials must be at least 1, got " + pystr(builtin("repr")(num_trials)));
    }
    // The results carry the baselines and the cache file is JSON: plain
    // floats only, and a score against a baseline that is not finite means nothing.
    Baselines baselines = checked_baselines(baseline_accuracy, baseline_size, baseline_latency_ms);
    // From here on, the checked floats replace the caller's values in the fingerprint, the context
    // and the messages.
    baseline_accuracy = baselines.accuracy;
    baseline_size = baselines.size;
    baseline_latency_ms = baselines.latency_ms;

    // Every candidate factorizes a new copy of the same model: the walk
    // computes each layer's SVD once per search and reuses it.
    ThreadMemoScope svd_memo(kSvdMemoKey);

    // Timing iterations for the baseline measurement, also forwarded to each evaluation.
    const py::int_ latency_iters(10);
    const py::int_ n_eps_anchors(5);
    py::list anchors;
    // i / 6 for i = 1..5, rounded to four places: 0.1667, 0.3333, 0.5, 0.6667, 0.8333.
    for (int i = 1; i <= 5; ++i) anchors.append(builtin("round")(py::int_(i) / (n_eps_anchors + py::int_(1)), 4));

    // Results measured for another model or under other settings must not answer for this one.
    py::dict fingerprint = model_fingerprint(model, baseline_accuracy, baseline_size);
    // These settings are added as a plain int and floats to the fingerprint that the loaded cache
    // is matched against.
    fingerprint["min_layer_size"] = builtin("int")(min_layer_size);
    fingerprint["w_accuracy"] = builtin("float")(w_accuracy);
    fingerprint["w_size"] = builtin("float")(w_size);
    // The loaded dict becomes the cache shared by the context, the score function and all phases.
    py::dict cache = load_search_cache(cache_path, fingerprint, kTag);

    // Latency is measured only when the caller passes no baseline latency.
    if (baseline_latency_ms.is_none()) {
        say("  [\u03b5-search] Measuring baseline latency (10 iterations)...");
        try_except(
            [&] {
                py::object name = builtin("type")(model).attr("__name__").attr("lower")();
                py::object input_dtype = py::none();
                // Models whose lower-cased class name contains "bert" or "roberta" are timed with
                // torch.long inputs; all others pass None as the dtype.
                if (py_contains(name, py::str("bert")) || py_contains(name, py::str("roberta"))) {
                    input_dtype = G("torch").attr("long");
                }
                // Ten timed iterations after three warm-up runs; the mean in milliseconds becomes
                // the baseline.
                py::object measured = G("measure_latency")(model, input_shape, device,
                                                           "num_iterations"_a = latency_iters, "warmup"_a = 3,
                                                           "input_dtype"_a = input_dtype);
                baseline_latency_ms = measured[py::str("mean_ms")];
                say("  [\u03b5-search] Baseline latency measured: " + fmt(baseline_latency_ms, ".2f") + " ms");
            },
            [&](const std::string& message) {
                say("  [\u03b5-search] \u26a0\ufe0f  Latency measurement failed: " + message);
                say("  [\u03b5-search] Falling back to 1.0 ms (this disables latency-based ranking)");
                // Any failure falls back to 1.0 ms, so the search still runs.
                baseline_latency_ms = py::float_(1.0);
            });
    }
    baseline_line(kTag, baseline_accuracy, baseline_size, baseline_latency_ms);

    // Aggregate initialization is positional, so the values must follow the field declaration
    // order, which ends w_accuracy, w_latency, w_size.
    auto ctx = std::make_shared<EpsContext>(EpsContext{latency_iters, baseline_accuracy, baseline_size, cache,
                                                       cache_path, baseline_latency_ms, device, model, input_shape,
                                                       min_layer_size, test_loader, py::bool_(false), w_accuracy,
                                                       w_latency, w_size});
    EpsilonSearch phases(ctx, accuracy_drop_threshold);

    py::object remaining = num_trials;
    budget_line(kTag, num_trials, device, " (no proxy \u2014 GPU float32 faster than CPU INT8).");
    // Budget split: num_trials 15 gives 5 anchors, 10 evaluations left and max_iter 5. num_trials
    // 3 runs the first 3 anchors with a budget of 0. num_trials 6 leaves 1 evaluation, which floor
    // division turns into max_iter 0.
    py::object n_anchors = builtin("min")(builtin("len")(anchors), remaining);
    py::object ternary_budget = builtin("max")(0, remaining - n_anchors);
    py::object max_iter = floor_divide(ternary_budget, py::int_(2));
    // Takes the first n_anchors anchors, lowest epsilons first.
    py::list run_anchors = anchors[builtin("slice")(py::none(), n_anchors)];

    // The order is required: refine looks the anchor up in run_anchors, and select ranks whatever
    // the first two phases put in the cache.
    py::object refine_anchor = phases.sample_anchors(run_anchors, ternary_budget, max_iter);
    phases.refine(run_anchors, refine_anchor, max_iter);
    return phases.select();
}

}  // namespace

// Exposes the search to Python with the defaults listed. input_shape supplies the default input
// shape.
void register_epsilon_search(ModuleBuilder& b, const py::tuple& input_shape) {
    b.add(def("find_optimal_epsilon_smart", find_optimal_epsilon_smart,
              {arg("model", "nn.Module"), arg("test_loader", "DataLoader"), arg("device", "str"),
               arg("baseline_accuracy", "float"), arg("baseline_size", "float"),
               arg("baseline_latency_ms", "Optional[float]", py::none()), arg("tolerance", "float", 0.05),
               arg("num_trials", "int", 15), arg("cache_path", "str", "epsilon_cache.json"),
               arg("min_layer_size", "int", 64), arg("input_shape", "tuple", input_shape),
               arg("w_accuracy", "float", 1.0), arg("w_size", "float", 1.0), arg("w_latency", "float", 1.0),
               arg("accuracy_drop_threshold", "float", 5.0)},
              "Tuple[Optional[float], dict, list]",
              "Search the low-rank factorization epsilon with the best CQI within a budget.\n\n"
              "Evaluates up to five anchor epsilons (1/6 ... 5/6; fewer when num_trials < 5),\n"
              "refines by ternary search around the best anchor whose accuracy drop stays\n"
              "within accuracy_drop_threshold + 10 points ((num_trials - 5) // 2 iterations of\n"
              "two evaluations), then picks the best-scoring cache entry within\n"
              "accuracy_drop_threshold (the best overall, with a warning, when none is).\n"
              "Every evaluation is kept in cache_path, so a rerun on the same file evaluates\n"
              "nothing twice; the file is tied to the model (its weights included) and settings\n"
              "it was written for, and a file there that is no search cache is moved aside to\n"
              "<cache_path>.corrupt (.corrupt.1, ...) unused. num_trials must be at least 1;\n"
              "tolerance is accepted and not used. The baselines are taken as float(); one that\n"
              "is not finite raises ValueError before anything runs.\n\n"
              "Returns (optimal_epsilon, all_results, search_history); optimal_epsilon is None\n"
              "when the winner scores below 1.0 (or NaN), and all_results then carries 'warning'."));
}

}  // namespace veltranox::optimization
