// Technique labels to flags and parameters, and the panel of one technique:
// the common frame of every panel and the dispatch over the technique keys.
#include <functional>
#include <initializer_list>
#include <vector>

#include "figure_utils.hpp"
#include "panels.hpp"

namespace veltranox::visualization {

namespace {

using panels::contains_text;

// Turns technique labels into an info dict of flags and parameters, and draws one technique panel
// on a given axes. Flags come from substring tests on all labels lower-cased and joined by spaces.
// Parameters come from per-technique regex passes over the labels as written. The drawing side
// styles the axes, fills a panels::Frame with sizes, counts and colors (each with a fallback), and
// dispatches on the key to one of six panel drawers; an unknown key gets only the styling. Both
// are registered as _parse_techniques and _draw_technique_panel, the names the dashboard calls.
bool contains_any(const py::handle& haystack, std::initializer_list<const char*> needles) {
    for (const char* needle : needles) {
        if (contains_text(haystack, needle)) return true;
    }
    return false;
}

enum class Convert { Float, Int, Text };

// One parameter read from the labels: the first capture group of `regex`,
// converted.
struct Pattern {
    const char* key;
    const char* regex;
    Convert convert;
    bool ignore_case = false;
};

// Walks every label (the last matching label wins) and, for each label whose
// lower-cased form passes `label_test`, searches the label as written with each
// pattern in turn. A capture that is no number (a run such as "0.3." or ".")
// leaves the key as it was, so one malformed label does not end the report.
void parameter_pass(const py::object& techniques, py::dict& info,
                    const std::function<bool(const py::object&)>& label_test,
                    const std::vector<Pattern>& patterns) {
    // Every pattern key is preset to None, so a key with no matching label ends up None rather
    // than absent.
    for (const Pattern& p : patterns) {
        info[p.key] = py::none();
    }
    for (auto label : py::iter(techniques)) {
        if (!label_test(label.attr("lower")())) continue;
        auto re = py::module_::import("re");
        for (const Pattern& p : patterns) {
            // Only the GPTQ pattern sets ignore_case, so "int4" matches "INT([0-9]+)" as well as
            // "INT4".
            py::object match = p.ignore_case ? re.attr("search")(p.regex, label, re.attr("IGNORECASE"))
                                             : re.attr("search")(p.regex, label);
            if (match.is_none()) continue;
            py::object captured = match.attr("group")(1);
            if (p.convert == Convert::Text) {
                info[p.key] = captured;
                continue;
            }
            try {
                info[p.key] = builtin(p.convert == Convert::Float ? "float" : "int")(captured);
            } catch (py::error_already_set& e) {
                // Only a failed numeric conversion is swallowed; any other Python error
                // propagates.
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
}

py::object parse_techniques(py::object techniques) {
    py::list lowered;
    for (auto label : py::iter(techniques)) {
        lowered.append(label.attr("lower")());
    }
    py::object joined = py::str(" ").attr("join")(lowered);

    py::dict info;
    info["bn_fusion"] = py::bool_(contains_text(joined, "bn fusion"));
    info["pruning"] = py::bool_(contains_text(joined, "pruning"));
    info["lrf"] = py::bool_(contains_any(joined, {"low-rank", "factorization"}));
    info["clustering"] = py::bool_(contains_any(joined, {"clustering", "cluster"}));
    info["kd"] = py::bool_(contains_any(joined, {"kd fine-tune", "distillation"}));
    // A GPTQ label ahead of the first "quantization" makes that one GPTQ's.
    bool quantization = false;
    // Only the text before the first "quantization" is checked. "GPTQ (INT4) Quantization" gives
    // false, and so does ["GPTQ quantization", "static quantization"]. "Dynamic Quantization →
    // GPTQ" gives true.
    if (contains_text(joined, "quantization")) {
        py::object before = joined.attr("split")("quantization")[py::int_(0)];
        quantization = !contains_text(before, "gptq");
    }
    info["quantization"] = py::bool_(quantization);
    info["gptq"] = py::bool_(contains_text(joined, "gptq"));
    info["lrf_epsilon"] = py::none();
    // Set by "adaptive" in any label, not only in low-rank ones.
    info["lrf_adaptive"] = py::bool_(contains_text(joined, "adaptive"));

    // Runs of digits and points, taken greedily; ε is U+03B5 and α U+03B1.
    parameter_pass(techniques, info,
                   [](const py::object& l) { return contains_any(l, {"factorization", "low-rank"}); },
                   {{"lrf_epsilon", "ε=([0-9.]+)", Convert::Float}});
    // The flag also accepts "cluster", but k is read only from labels containing "clustering", so
    // such a label sets the flag and leaves cluster_k None.
    parameter_pass(techniques, info, [](const py::object& l) { return contains_text(l, "clustering"); },
                   {{"cluster_k", "k=([0-9]+)", Convert::Int}});
    parameter_pass(techniques, info, [](const py::object& l) { return contains_text(l, "pruning"); },
                   {{"pruning_ratio", "ratio=([0-9.]+)", Convert::Float}});
    parameter_pass(techniques, info,
                   [](const py::object& l) { return contains_text(l, "quantization") && !contains_text(l, "gptq"); },
                   {{"quant_mode", R"(\(([^)]+)\))", Convert::Text}});
    parameter_pass(techniques, info, [](const py::object& l) { return contains_text(l, "gptq"); },
                   {{"gptq_bits", "INT([0-9]+)", Convert::Int, true}});
    // The gate tests "kd" as a plain substring of the lower-cased label, which is wider than the
    // flag's "kd fine-tune".
    parameter_pass(techniques, info, [](const py::object& l) { return contains_any(l, {"kd", "distillation"}); },
                   {{"kd_temperature", "T=([0-9.]+)", Convert::Float}, {"kd_alpha", "α=([0-9.]+)", Convert::Float}});
    return std::move(info);
}

// `metrics.get(key) or fallback`
py::object get_or(const py::object& metrics, const char* key, py::object fallback) {
    // Any falsy value (0, an empty dict, None) is replaced, so a recorded compressed size of 0
    // falls back to the original size.
    py::object value = metrics.attr("get")(key);
    return truthy(value) ? value : fallback;
}

bool is_key(const py::object& tech_key, const char* name) { return py_compare(tech_key, py::str(name), Py_EQ); }

py::object draw_technique_panel(py::object ax, py::object tech_key, py::object tech_info, py::object metrics,
                                py::object colors) {
    ax.attr("set_facecolor")("#f8f9fa");
    for (auto spine : ax.attr("spines").attr("values")()) {
        spine.attr("set_edgecolor")("#dee2e6");
    }

    panels::Frame f;
    f.pruning_rep = get_or(metrics, "pruning_report", py::dict());
    f.orig_size = get_or(metrics, "original_size_mb", py::float_(1.0));
    // A missing compressed size or count defaults to the original value, so it reads as no change;
    // the originals default to 1.0 MB and 1 parameter.
    f.comp_size = get_or(metrics, "compressed_size_mb", f.orig_size);
    f.orig_params = get_or(metrics, "original_params", py::int_(1));
    f.comp_params = get_or(metrics, "compressed_params", f.orig_params);
    // Missing palette entries fail here, whatever the key.
    f.GREEN = colors["GREEN"];
    f.BLUE = colors["BLUE"];
    f.ORANGE = colors["ORANGE"];
    f.PURPLE = colors["PURPLE"];
    f.RED = colors["RED"];
    // Taken from the palette constant, so a `colors` dict without AMBER still works.
    f.AMBER = py::str(palette::AMBER);

    if (is_key(tech_key, "pruning")) {
        panels::draw_pruning(ax, f);
    } else if (is_key(tech_key, "lrf")) {
        panels::draw_low_rank(ax, tech_info, f);
    } else if (is_key(tech_key, "clustering")) {
        panels::draw_clustering(ax, tech_info, f);
    } else if (is_key(tech_key, "kd")) {
        panels::draw_distillation(ax, tech_info, metrics, f);
    } else if (is_key(tech_key, "quantization")) {
        panels::draw_quantization(ax, tech_info, metrics, f);
    } else if (is_key(tech_key, "gptq")) {
        panels::draw_gptq(ax, tech_info, metrics, f);
    }
    return py::none();
}

constexpr const char* kParseDoc =
    "\n"
    "    Parse the techniques_used list into boolean flags.\n"
    "    Each string looks like 'Structured Pruning (ratio=0.30)' etc.\n"
    "    Returns a dict of booleans and extracted values.\n"
    "    ";

constexpr const char* kPanelDoc =
    "Draw a single technique-specific panel.  Called once per active technique.\n"
    "    Each technique shows the most useful data available from the metrics dict\n"
    "    and falls back to a summary text panel when detailed sub-report data is missing.\n"
    "    ";

}  // namespace

namespace panels {

void set_title(const py::object& ax, const char* title) {
    ax.attr("set_title")(title, "fontweight"_a = "bold", "fontsize"_a = 10);
}

// Only None is replaced here, unlike get_or, so 0 and empty values are kept.
py::object unless_none(py::object value, py::object fallback) { return value.is_none() ? fallback : value; }

}  // namespace panels

void register_techniques(ModuleBuilder& b) {
    b.add(def("_parse_techniques", parse_techniques, {arg("techniques", "list")}, "dict", kParseDoc));
    b.add(def("_draw_technique_panel", draw_technique_panel,
              {arg("ax", "'plt.Axes'"), arg("tech_key", "str"), arg("tech_info", "dict"), arg("metrics", "dict"),
               arg("colors", "dict")},
              "None", kPanelDoc));
}

}  // namespace veltranox::visualization
