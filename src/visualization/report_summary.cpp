// The console summary of a compression report and its one-line verdict.
#include "report.hpp"

namespace veltranox::visualization::report {

namespace {

// Prints the console report between 80-character "=" rules: the technique chain, then size,
// parameter, accuracy and latency lines. CQI and pruning lines follow when those values exist. A
// verdict is printed only when the accuracy drop is known.
const std::string kRule(80, '=');

// The verdict rows are tested in order; an accuracy gain counts as no drop.
const char* verdict(const py::object& acc_drop, const py::object& size_ratio) {
    // A gain such as -0.4 counts as drop 0. A missing ratio counts as 0 and fails both ratio
    // tests, so a drop of 0.5 with no ratio reaches "Minimal compression".
    py::object drop = builtin("max")(acc_drop, 0);
    auto ratio = [&] { return truthy(size_ratio) ? size_ratio : py::object(py::int_(0)); };
    if (py_compare(drop, py::float_(1.0), Py_LT) && gt(ratio(), py::float_(1.5))) {
        return "\n  ✅  Excellent compression! Ready to deploy.";
    }
    // A drop of 1.5 with ratio 3 gives "Good". A drop of 1.5 with ratio 1.8 falls through to the
    // last verdict, since the drop is not below 1.
    if (py_compare(drop, py::float_(2.0), Py_LT) && gt(ratio(), py::float_(2.0))) {
        return "\n  ✅  Good compression with acceptable accuracy loss.";
    }
    if (py_compare(drop, py::float_(1.0), Py_LT)) {
        return "\n  ⚠️   Minimal compression. Consider more aggressive settings.";
    }
    return "\n  ❌  Accuracy drop too high. Raise epsilon or reduce k.";
}

}  // namespace

void print_summary(const Values& v) {
    print_line("\n" + kRule);
    print_line("COMPRESSION REPORT");
    if (truthy(v.techniques)) {
        print_line("  Techniques: " + pystr(py::str(" → ").attr("join")(v.techniques)));
    }
    print_line(kRule);

    print_line(cat({"  Size       : ", fmt(v.orig_size), " MB  →  ", fmt(v.comp_size), " MB  (",
                    fmt(v.size_reduction), "% smaller,  ", fmt(v.size_ratio), "×)"}));
    print_line(cat({"  Parameters : ", fmt(v.orig_params, ",.0f"), "  →  ", fmt(v.comp_params, ",.0f"), "  (",
                    fmt(v.param_reduction), "% fewer)"}));
    print_line(cat({"  Accuracy   : ", fmt(v.orig_acc), "%  →  ", fmt(v.comp_acc), "%  (drop: ", fmt(v.acc_drop),
                    "%)"}));
    print_line(cat({"  Latency    : ", fmt(v.orig_lat, ".3f"), " ms  →  ", fmt(v.comp_lat, ".3f"), " ms  (",
                    fmt(v.speedup), "×)"}));

    if (!v.cqi_val.is_none()) {
        print_line("  CQI        : " + pyformat(v.cqi_val, ".3f") + "  (CQI > 1.0 = better than original tradeoff)");
    }
    if (!v.pruning_rep.is_none()) {
        PruningCounts c = pruning_counts(v.pruning_rep);
        const std::string pct = c.pct.is_none() ? "N/A" : pyformat(c.pct, ".1f");
        print_line("  Pruning    : " + pystr(c.layers) + " layers  " + pct + "% params removed");
    }
    if (!v.acc_drop.is_none()) {
        print_line(verdict(v.acc_drop, v.size_ratio));
    }
    print_line(kRule + "\n");
}

}  // namespace veltranox::visualization::report
