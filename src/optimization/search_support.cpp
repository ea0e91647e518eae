#include "search_support.hpp"

namespace veltranox::optimization::search {

void banner(const char* title, bool blank_before, bool blank_after) {
    const std::string rule(70, '=');
    say(blank_before ? "\n" + rule : rule);
    say(title);
    say(blank_after ? rule + "\n" : rule);
}

void baseline_line(const char* tag, const py::object& accuracy, const py::object& size_mb,
                   const py::object& latency_ms) {
    say(std::string("  [") + tag + "] Baseline: " + fmt(accuracy, ".2f") + "%  " + fmt(size_mb, ".2f") + " MB  " +
        fmt(latency_ms, ".2f") + " ms");
}

void budget_line(const char* tag, const py::object& num_trials, const py::object& device, const char* tail) {
    say(std::string("  [") + tag + "] Budget: " + fmt(num_trials) + " trials on " + fmt(device.attr("upper")()) +
        tail);
}

py::dict model_fingerprint(const py::object& model, const py::object& baseline_accuracy,
                           const py::object& baseline_size) {
    py::object cls = builtin("type")(model);
    py::object num_parameters = py::int_(0);
    for (py::handle p : model.attr("parameters")()) num_parameters = num_parameters + p.attr("numel")();
    py::dict fingerprint;
    fingerprint["model_class"] = py::str("{}.{}").format(cls.attr("__module__"), cls.attr("__qualname__"));
    fingerprint["num_parameters"] = num_parameters;
    fingerprint["baseline_accuracy"] = builtin("float")(baseline_accuracy);
    fingerprint["baseline_size"] = builtin("float")(baseline_size);
    return fingerprint;
}

py::dict load_search_cache(const py::object& cache_path, const py::dict& fingerprint, const char* tag) {
    py::object loaded = G("_load_cache")(cache_path);
    py::dict cache = is_dict(loaded) ? py::reinterpret_borrow<py::dict>(loaded) : py::dict();
    const py::str key(kFingerprintKey);
    if (py_contains(cache, key) && py_compare(cache[key], fingerprint, Py_NE)) {
        say(std::string("  [") + tag + "] \u26a0\ufe0f  Cache file " + fmt(cache_path) +
            " was written for another model or other settings \u2014 starting with an empty cache.");
        cache = py::dict();
    }
    cache[key] = fingerprint;
    return cache;
}

bool unlabelled(const py::object& result) {
    py::object phase = result.attr("get")("phase");
    return phase.is_none() || py_compare(phase, py::str("uncached"), Py_EQ);
}

void relabel(const py::object& result, const char* label) {
    if (unlabelled(result)) result[py::str("phase")] = py::str(label);
}

std::string kl_suffix(const py::object& result, const char* format_spec) {
    py::object kl = result.attr("get")("kl_divergence");
    return kl.is_none() ? std::string() : "  KL=" + fmt(kl, format_spec);
}

py::object local_function(const char* search, const char* name, std::vector<Param> params, const char* returns,
                          Body body) {
    FunctionDef def{name, std::string(search) + ".<locals>." + name, std::move(params), false, std::string(returns),
                    "", std::move(body)};
    return make_function(def, home.module());
}

}  // namespace veltranox::optimization::search
