// The chart panels: the most-pruned layers, and the before/after bar pairs of
// low-rank factorization (parameters) and quantization (size).
#include <algorithm>

#include "figure_utils.hpp"
#include "panels.hpp"

namespace veltranox::visualization::panels {

namespace {

// Two bars, each with its value above it (`value_format` is a str.format
// template), a y label and horizontal grid lines.
void draw_bars_with_values(const py::object& ax, const py::list& labels, const py::list& values,
                           const py::list& colors, const char* value_format, const char* ylabel) {
    py::object bars = ax.attr("bar")(labels, values, "color"_a = colors, "alpha"_a = 0.75, "edgecolor"_a = "white",
                                     "width"_a = 0.5);
    py::object offset = builtin("max")(values) * py::float_(0.02);
    for (auto pair : builtin("zip")(bars, values)) {
        auto [bar, value] = unpack_pair(pair);
        py::object x = bar.attr("get_x")() + bar.attr("get_width")() / py::int_(2);
        py::object y = bar.attr("get_height")() + offset;
        ax.attr("text")(x, y, py::str(value_format).format(value), "ha"_a = "center", "va"_a = "bottom",
                        "fontweight"_a = "bold", "fontsize"_a = 9);
    }
    ax.attr("set_ylabel")(ylabel, "fontsize"_a = 8);
    ax.attr("grid")("axis"_a = "y", "alpha"_a = 0.3);
    leave_room_for_bar_labels(ax, values);
}

// The grey line centred under the axes, below the two-line category labels.
// It may quote the caller's quantization mode, so a "$" pair is no mathtext.
void draw_footer(const py::object& ax, const py::object& text) {
    annotate_below_tick_labels(ax, text, py::dict("fontsize"_a = 8, "color"_a = "#555", "parse_math"_a = false));
}

// The bar label of a layer: its last two dotted parts ("layer1.0.conv1" -> "0.conv1").
py::object short_layer_name(const py::object& name) {
    if (!contains_text(name, ".")) return name;
    py::object parts = name.attr("split")(".");
    py::object last = parts[py::int_(-1)];
    py::object second_to_last = parts[py::int_(-2)];
    return second_to_last + py::str(".") + last;
}

void draw_pruning_fallback(const py::object& ax) {
    ax.attr("axis")("off");
    ax.attr("text")(0.5, 0.5, "Pruning applied\n(no per-layer data)", "transform"_a = ax.attr("transAxes"),
                    "ha"_a = "center", "va"_a = "center", "fontsize"_a = 10);
}

}  // namespace

void draw_pruning(const py::object& ax, const Frame& f) {
    set_title(ax, "Structured Pruning");
    py::object layers_pruned = f.pruning_rep.attr("get")("layers_pruned", py::list());
    if (!truthy(layers_pruned)) {
        draw_pruning_fallback(ax);
        return;
    }

    // A stored None fraction counts as a layer with nothing removed.
    auto fraction = [](const py::object& entry) {
        return unless_none(entry.attr("get")("fraction_removed", 0), py::int_(0));
    };
    py::object by_fraction = py::cpp_function([fraction](py::object entry) { return fraction(entry); });
    py::list ranked = builtin("sorted")(layers_pruned, "key"_a = by_fraction, "reverse"_a = true);
    const std::size_t shown = std::min<std::size_t>(8, py::len(ranked));

    py::list names, fracs, y_pos;
    for (std::size_t i = 0; i < shown; ++i) {
        names.append(short_layer_name(ranked[i]["name"]));
    }
    for (std::size_t i = 0; i < shown; ++i) {
        fracs.append(fraction(ranked[i]) * py::int_(100));
        y_pos.append(py::int_(i));
    }

    ax.attr("barh")(y_pos, fracs, "color"_a = f.ORANGE, "alpha"_a = 0.75, "edgecolor"_a = "white",
                    "height"_a = 0.6);
    ax.attr("set_yticks")(y_pos);
    // Layer names come from the model: a "$" pair must not start mathtext.
    ax.attr("set_yticklabels")(names, "fontsize"_a = 7.5, "parse_math"_a = false);
    ax.attr("set_xlabel")("Filters Removed (%)", "fontsize"_a = 8);
    ax.attr("set_xlim")(0, 105);

    py::object mean = builtin("float")(G("np").attr("mean")(fracs));
    ax.attr("axvline")(mean, "color"_a = f.RED, "linestyle"_a = "--", "linewidth"_a = 1.2, "alpha"_a = 0.7,
                       "label"_a = py::str("Mean {:.0f}%").format(mean));
    ax.attr("legend")("fontsize"_a = 7);
    ax.attr("grid")("axis"_a = "x", "alpha"_a = 0.3);

    // Counts stored as None (not measured) fall back to the frame's counts.
    py::object n_pruned = py::int_(py::len(layers_pruned));
    py::object p_orig = unless_none(f.pruning_rep.attr("get")("original_params", f.orig_params), f.orig_params);
    py::object p_new = unless_none(f.pruning_rep.attr("get")("pruned_params", f.comp_params), f.comp_params);
    py::object reduction = py::int_(0);
    if (py_compare(p_orig, py::int_(0), Py_GT)) {
        reduction = (py::int_(1) - p_new / p_orig) * py::int_(100);
    }
    py::dict box("boxstyle"_a = "round,pad=0.3", "facecolor"_a = "white", "alpha"_a = 0.8);
    ax.attr("text")(0.98, 0.02, py::str("{} layers pruned\n{:.1f}% params removed").format(n_pruned, reduction),
                    "transform"_a = ax.attr("transAxes"), "ha"_a = "right", "va"_a = "bottom", "fontsize"_a = 7.5,
                    "color"_a = "#555", "bbox"_a = box);
}

void draw_low_rank(const py::object& ax, const py::object& tech_info, const Frame& f) {
    set_title(ax, "Low-Rank Factorization");
    py::object eps = tech_info.attr("get")("lrf_epsilon");
    py::object adaptive = tech_info.attr("get")("lrf_adaptive", false);

    py::float_ million(1e6);
    py::list values;
    values.append(f.orig_params / million);
    values.append(f.comp_params / million);
    py::list labels;
    labels.append("Original\nParams");
    labels.append("After LRF\nParams");
    py::list colors;
    colors.append(f.BLUE);
    colors.append(f.GREEN);
    draw_bars_with_values(ax, labels, values, colors, "{:.1f}M", "Parameters (M)");

    // None means per-layer epsilons; an epsilon of 0.0 is still printed but names no global mode.
    py::object eps_str = eps.is_none() ? py::str("adaptive") : py::str("ε = {:.4f}").format(eps);
    py::object mode_str = truthy(adaptive) ? py::str("Adaptive per-layer SVD")
                          : truthy(eps)    ? py::str("Global ε = {:.2f}").format(eps)
                                           : py::str("");
    draw_footer(ax, py::str("{}  |  {}").format(eps_str, mode_str));
}

void draw_quantization(const py::object& ax, const py::object& tech_info, const py::object& metrics,
                       const Frame& f) {
    set_title(ax, "Quantization");
    py::object mode = tech_info.attr("get")("quant_mode");
    if (!truthy(mode)) mode = py::str("fp16");
    // An unmeasured (None) size before quantization is drawn as the original size.
    py::object size_before =
        unless_none(metrics.attr("get")("size_before_quantization_mb", f.orig_size), f.orig_size);

    py::list labels;
    labels.append("Pre-quant\n(float32)");
    labels.append(py::str("Post-quant\n({})").format(mode));
    py::list values;
    values.append(size_before);
    values.append(f.comp_size);
    py::list colors;
    colors.append(f.BLUE);
    colors.append(f.PURPLE);
    draw_bars_with_values(ax, labels, values, colors, "{:.1f} MB", "Size (MB)");
    // The mode is the caller's text: a "$" pair must not start mathtext.
    for (auto tick : ax.attr("xaxis").attr("get_major_ticks")()) tick.attr("label1").attr("set_parse_math")(false);

    py::dict bit_widths("fp16"_a = 16, "dynamic"_a = 8, "static"_a = 8);
    py::object bits = bit_widths.attr("get")(mode, 16);
    draw_footer(ax, py::str("{:.0f}× bit reduction ({})").format(py::int_(32) / bits, mode));
}

}  // namespace veltranox::visualization::panels
