// Row 0 of the dashboard: accuracy, size, parameter and latency bar pairs,
// each with its verdict line under the chart.
#include "figure_utils.hpp"
#include "report.hpp"

namespace veltranox::visualization::report {

namespace {

// Plots None as a bar of height 0 but labels it "N/A". The other labels use _fmt's two decimals.
py::object bar_pair(py::object ax, py::object labels, py::object values, py::object colors, py::object ylabel,
                    py::object title, py::object ylim) {
    py::list display_values;
    for (auto value : values) {
        display_values.append(value.is_none() ? py::object(py::float_(0.0))
                                              : py::reinterpret_borrow<py::object>(value));
    }
    py::object bars = ax.attr("bar")(labels, display_values, "color"_a = colors, "alpha"_a = 0.75,
                                     "edgecolor"_a = "black", "width"_a = 0.45);
    for (auto pair : builtin("zip")(bars, values)) {
        auto [bar, val] = unpack_pair(pair);
        py::object label_text = val.is_none() ? py::object(py::str("N/A")) : G("_fmt")(val);
        py::object x = bar.attr("get_x")() + bar.attr("get_width")() / py::int_(2);
        // Labels sit 2% of the tallest drawn bar above each bar; display_values counts missing
        // values as 0, so max never meets a None.
        py::object y = bar.attr("get_height")() + builtin("max")(display_values) * py::float_(0.02);
        ax.attr("text")(x, y, label_text, "ha"_a = "center", "va"_a = "bottom", "fontweight"_a = "bold",
                        "fontsize"_a = 11);
    }
    ax.attr("set_ylabel")(ylabel, "fontweight"_a = "bold");
    ax.attr("set_title")(title, "fontweight"_a = "bold", "fontsize"_a = 12);
    ax.attr("grid")("axis"_a = "y", "alpha"_a = 0.3);
    // A given ylim fixes the scale; otherwise the headroom comes from the drawn heights.
    if (truthy(ylim)) {
        ax.attr("set_ylim")(ylim);
    } else {
        leave_room_for_bar_labels(ax, display_values);
    }
    return py::none();
}

// The verdict line centred under a chart, in axes coordinates.
void verdict_line(const py::object& ax, const std::string& text, const char* color) {
    // y = −0.16 in axes coordinates places the line under the tick labels, outside the plot area.
    ax.attr("text")(0.5, -0.16, py::str(text), "ha"_a = "center", "color"_a = color, "fontweight"_a = "bold",
                    "transform"_a = ax.attr("transAxes"), "fontsize"_a = 11);
}

py::list pair(const py::object& a, const py::object& b) {
    py::list out;
    out.append(a);
    out.append(b);
    return out;
}

// Parameters in millions; a count of 0 shows as missing.
py::object millions(const py::object& count) {
    // For example, 25,557,032 becomes about 25.56. Both 0 and None give None, so the chart shows
    // "N/A".
    return truthy(count) ? py::object(count / py::float_(1e6)) : py::object(py::none());
}

}  // namespace

void draw_metric_charts(const py::object& fig, const py::object& gs, const Values& v, const Palette& pal) {
    const py::str label_orig("Original"), label_comp("Compressed");
    auto add_axes = [&](int col) { return fig.attr("add_subplot")(gs[py::make_tuple(0, col)]); };

    py::object ax_acc = add_axes(0);
    // A drop of more than 2 points paints the compressed bar red. The verdict line below stays
    // orange up to 3 points.
    const bool acc_lost = !v.acc_drop.is_none() && gt(v.acc_drop, py::int_(2));
    // Accuracies are percentages; a fixed 0–115 scale leaves room above 100 for the value labels.
    py::object ylim = (!v.orig_acc.is_none() && gt(v.orig_acc, py::int_(0))) ? py::object(py::make_tuple(0, 115))
                                                                              : py::object(py::none());
    G("_bar_pair")(ax_acc, pair(label_orig, label_comp), pair(v.orig_acc, v.comp_acc),
                   pair(pal.blue, acc_lost ? pal.red : pal.green), "Accuracy (%)", "Accuracy", "ylim"_a = ylim);
    if (!v.acc_drop.is_none()) {
        // A drop of 1 or less is green, up to 3 is orange, and above 3 is red; a drop of 2.5 is
        // orange.
        const char* color = le(v.acc_drop, py::float_(1.0))   ? "green"
                            : le(v.acc_drop, py::float_(3.0)) ? "orange"
                                                              : "red";
        verdict_line(ax_acc, "Drop: " + pyformat(v.acc_drop, ".2f") + "%", color);
    }

    py::object ax_size = add_axes(1);
    G("_bar_pair")(ax_size, pair(label_orig, label_comp), pair(v.orig_size, v.comp_size), pair(pal.blue, pal.green),
                   "Size (MB)", "Model Size (MB)");
    if (!v.size_reduction.is_none()) {
        // The ratio goes through _fmt: it can be unknown while the reduction is known.
        verdict_line(ax_size, cat({"↓ ", pyformat(v.size_reduction, ".1f"), "%  (", fmt(v.size_ratio), "×)"}), "green");
    }

    py::object ax_params = add_axes(2);
    py::object orig_pm = millions(v.orig_params);
    py::object comp_pm = millions(v.comp_params);
    G("_bar_pair")(ax_params, pair(label_orig, label_comp), pair(orig_pm, comp_pm), pair(pal.blue, pal.orange),
                   "Parameters (M)", "Parameter Count (M)");
    if (!v.param_reduction.is_none()) {
        verdict_line(ax_params, "↓ " + pyformat(v.param_reduction, ".1f") + "%", "green");
    }

    py::object ax_lat = add_axes(3);
    G("_bar_pair")(ax_lat, pair(label_orig, label_comp), pair(v.orig_lat, v.comp_lat), pair(pal.blue, pal.purple),
                   "Latency (ms)", "Inference Latency (ms)");
    if (!v.speedup.is_none()) {
        // A speedup of 1 or more reads as faster and green; 0.8 reads "↑ 0.80× slower" in red.
        const char* sym = ge(v.speedup, py::float_(1.0)) ? "↓" : "↑";
        const char* color = ge(v.speedup, py::float_(1.0)) ? "green" : "red";
        const std::string magnitude = pyformat(builtin("abs")(v.speedup), ".2f");
        const char* word = ge(v.speedup, py::int_(1)) ? "faster" : "slower";
        verdict_line(ax_lat, cat({sym, " ", magnitude, "× ", word}), color);
    }
}

// Registered as the module global _bar_pair, which draw_metric_charts calls through G.
FunctionDef bar_pair_def() {
    return def("_bar_pair", bar_pair,
               {arg("ax", "plt.Axes"), arg("labels", "List[str]"), arg("values", "List[Optional[float]]"),
                arg("colors", "List[str]"), arg("ylabel", "str"), arg("title", "str"),
                arg("ylim", "Optional[tuple]", py::none())},
               "None",
               "Two-bar comparison chart: a missing value draws a bar of height 0 labelled 'N/A';\n"
               "each bar carries its value with two decimals.");
}

}  // namespace veltranox::visualization::report
