// plot_pruning_report: a pruning report as a four-panel PNG (channel counts,
// importance distribution, behavioural-probe card, recovery), saved, closed
// and announced with one printed line.
#include <algorithm>

#include "figure_utils.hpp"

namespace veltranox::visualization {

namespace {

using palette::BLUE;
using palette::DARK;
using palette::GREEN;
using palette::GREY;
using palette::RED;

constexpr const char* kNoProbeColor = "#f2f3f4";
// Longest line wrap_recommendation builds from several words: joining the next word with a space
// must keep the line at 55 characters or fewer.
constexpr long kWrapWidth = 55;

// Every panel of the report ends with its bold title.
void panel_title(const py::object& ax, const char* title) {
    ax.attr("set_title")(title, "fontweight"_a = "bold", "fontsize"_a = 11);
}

// The two top panels end with their title and horizontal grid lines, whether
// they drew data or a notice.
void title_with_y_grid(const py::object& ax, const char* title) {
    panel_title(ax, title);
    // Only horizontal grid lines, faint at alpha 0.3, so they sit behind the bars without crossing
    // the x tick labels.
    ax.attr("grid")("axis"_a = "y", "alpha"_a = 0.3);
}

// A grey one-line notice in the middle of an empty panel.
void centred_notice(const py::object& ax, const char* text, double fontsize) {
    // Axes coordinates (transAxes) put (0.5, 0.5) at the panel centre whatever the data limits
    // are; an empty panel has none that mean anything.
    ax.attr("text")(0.5, 0.5, text, "ha"_a = "center", "va"_a = "center", "transform"_a = ax.attr("transAxes"),
                    "fontsize"_a = fontsize, "color"_a = GREY);
}

// Top-left: channel counts before and after pruning, per pruned layer.
void draw_channel_counts(const py::object& ax1, const py::object& layers_pruned) {
    // An empty list or None takes the notice branch; the title and grid below are drawn either
    // way.
    if (truthy(layers_pruned)) {
        py::list labels;
        for (py::handle entry : layers_pruned) {
            // Each entry is indexed by key. The label keeps the last three dot-separated parts of
            // the layer name, e.g. "backbone.layer3.0.conv2" becomes "layer3.0.conv2"; a name with
            // three parts or fewer is kept whole, because slice(-3, None) of a shorter list is the
            // whole list.
            py::object parts = entry[py::str("name")].attr("split")(".");
            labels.append(py::str(".").attr("join")(parts[builtin("slice")(-3, py::none())]));
        }
        py::list orig;
        // Same order as the labels, so the positions in labels, orig and remain all refer to one
        // layer.
        for (py::handle entry : layers_pruned) orig.append(entry[py::str("original_channels")]);
        py::list remain;
        for (py::handle entry : layers_pruned) remain.append(entry[py::str("remaining_channels")]);
        // One x position per layer, 0 to n-1; each pair of bars is centred on its position.
        py::object x = G("np").attr("arange")(py::len(labels));
        // Bars are offset by half a width each way. At x = 2 the Original bar spans 1.62–2.0 and
        // the Remaining bar spans 2.0–2.38, so they touch at the tick.
        const double w = 0.38;

        ax1.attr("bar")(x - py::float_(w / 2), orig, "width"_a = w, "color"_a = BLUE, "alpha"_a = 0.75,
                        "edgecolor"_a = "black", "label"_a = "Original");
        ax1.attr("bar")(x + py::float_(w / 2), remain, "width"_a = w, "color"_a = GREEN, "alpha"_a = 0.75,
                        "edgecolor"_a = "black", "label"_a = "Remaining");

        auto max = builtin("max");
        // Labels sit 2% of the tallest original count above each pair, e.g. 10.24 when the largest
        // layer had 512 channels.
        py::object lift = py::float_(0.02) * max(orig);
        // Counts in step with the loop so orig[i] and remain[i] belong to the current entry.
        py::size_t i = 0;
        for (py::handle entry : layers_pruned) {
            // fraction_removed is a share from 0 to 1 and is shown as a whole percent: 0.25
            // becomes "-25%".
            py::object pct = py::object(entry[py::str("fraction_removed")]) * py::int_(100);
            // Placed above whichever bar of the pair is taller, so the label never overlaps a bar.
            py::object height = max(orig[i], remain[i]) + lift;
            ax1.attr("text")(x[py::int_(i)], height, py::str("-{:.0f}%").format(pct), "ha"_a = "center",
                             "fontsize"_a = 7, "color"_a = RED, "fontweight"_a = "bold");
            ++i;
        }
        ax1.attr("set_xticks")(x);
        // Layer names are the caller's text: a "$" pair must not start mathtext.
        ax1.attr("set_xticklabels")(labels, "rotation"_a = 35, "ha"_a = "right", "fontsize"_a = 7,
                                    "parse_math"_a = false);
        ax1.attr("set_ylabel")("Channel Count", "fontweight"_a = "bold");
        ax1.attr("legend")("fontsize"_a = 8);
    } else {
        centred_notice(ax1, "No layers were pruned.", 13);
    }
    title_with_y_grid(ax1, "Before vs After: Channel Counts");
}

// Top-right: importance scores of removed and kept filters on shared bins.
void draw_importance(const py::object& ax2, const py::object& all_scores, const py::object& threshold) {
    if (truthy(all_scores)) {
        auto np = G("np");
        auto op = py::module_::import("operator");
        py::object scores_arr = np.attr("array")(all_scores);
        // operator.le and operator.gt on a numpy array give element-wise boolean masks. A score
        // equal to the cutoff counts as removed. A NaN score fails both comparisons and lands in
        // neither group.
        py::object removed = scores_arr[op.attr("le")(scores_arr, threshold)];
        py::object kept = scores_arr[op.attr("gt")(scores_arr, threshold)];
        const auto n = scores_arr.attr("size").cast<long long>();
        // Bin count is the score count divided by 20 (integer division), clamped to 10–50. For
        // example, 100 scores give 5, raised to 10; 600 give 30; 2000 give 100, capped at 50.
        const long long bins = std::min(50LL, std::max(10LL, n / 20));
        // The shared range spans the finite scores only: one NaN or inf would
        // make the histogram's range invalid.
        py::object finite = scores_arr[np.attr("isfinite")(scores_arr)];
        // With no finite score at all, the fixed range (0, 1) stands in so the hist call still
        // gets a valid range.
        py::object all_range = truthy(finite.attr("size"))
                                   ? py::object(py::make_tuple(finite.attr("min")(), finite.attr("max")()))
                                   : py::object(py::make_tuple(0.0, 1.0));

        // Both histograms use the same bin count and range, so removed and kept bars line up bin
        // for bin.
        ax2.attr("hist")(removed, "bins"_a = bins, "range"_a = all_range, "color"_a = RED, "alpha"_a = 0.65,
                         "label"_a = py::str("Removed ({})").format(py::len(removed)));
        ax2.attr("hist")(kept, "bins"_a = bins, "range"_a = all_range, "color"_a = GREEN, "alpha"_a = 0.65,
                         "label"_a = py::str("Kept ({})").format(py::len(kept)));
        // The cutoff line and its 4-decimal label. The "{:.4f}" format needs a numeric threshold.
        ax2.attr("axvline")(threshold, "color"_a = DARK, "linestyle"_a = "--", "linewidth"_a = 1.8,
                            "label"_a = py::str("Cutoff = {:.4f}").format(threshold));
        ax2.attr("set_xlabel")("Mean Absolute Activation (Importance)", "fontweight"_a = "bold");
        ax2.attr("set_ylabel")("Filter Count", "fontweight"_a = "bold");
        ax2.attr("legend")("fontsize"_a = 8);
    } else {
        centred_notice(ax2, "No importance scores collected.", 13);
    }
    title_with_y_grid(ax2, "Filter Importance Distribution");
}

// Maps each of the four severity names to one value. The call sites give "negligible" and
// "acceptable" the same value.
py::dict severity_table(const char* negligible, const char* acceptable, const char* moderate, const char* high) {
    py::dict table;
    table["negligible"] = negligible;
    table["acceptable"] = acceptable;
    table["moderate"] = moderate;
    table["high"] = high;
    return table;
}

// The card colour, painted twice: as the axes face colour and as a rectangle
// under everything, because an axes switched off does not draw its face.
void paint_card(const py::object& ax3, const py::object& color) {
    ax3.attr("set_facecolor")(color);
    // Covers the whole panel in axes coordinates, with zorder 0 so every text and inset drawn
    // later lies on top.
    ax3.attr("add_patch")(G("mpatches").attr("Rectangle")(py::make_tuple(0, 0), 1, 1,
                                                          "transform"_a = ax3.attr("transAxes"),
                                                          "facecolor"_a = color, "edgecolor"_a = "none",
                                                          "zorder"_a = 0));
}

// Greedy word wrap at 55 characters; a word is never split.
py::object wrap_recommendation(const py::object& rec) {
    // split() with no argument splits on runs of whitespace and drops leading and trailing blanks.
    // An empty recommendation gives no words, so the result is an empty string.
    py::object words = rec.attr("split")();
    py::list lines_out;
    py::object line = py::str("");
    for (py::handle h : words) {
        auto w = py::reinterpret_borrow<py::object>(h);
        // Breaks when the line is non-empty and line + space + word exceeds 55. A 50-character
        // line with a 5-letter word gives 56 and breaks; a 4-letter word gives 55 and joins. A
        // word longer than 55 sits alone on its own line.
        if (truthy(line) && static_cast<long>(py::len(line) + py::len(w)) + 1 > kWrapWidth) {
            lines_out.append(line);
            line = w;
        } else {
            line = truthy(line) ? py::object(line + py::str(" ") + w) : w;
        }
    }
    // Flushes the last line, which the loop never appends.
    if (truthy(line)) lines_out.append(line);
    return py::str("\n").attr("join")(lines_out);
}

// The metric's name on the card, and the thresholds its scale shows.
const char* metric_label(const py::object& metric) {
    if (metric.equal(py::str("kl_divergence"))) return "KL";
    if (metric.equal(py::str("cosine_similarity"))) return "Cosine";
    return "Metric";
}

// Four rounded boxes, green to red for negligible to high, drawn in a strip inset across the
// card's bottom (x 0.05–0.95, y 0.04–0.18). Box si starts at si/4 with width 0.2375, which leaves
// a small gap to the next box. The cosine labels run the other way (greater-than) because higher
// similarity means less change.
void draw_severity_scale(const py::object& ax3, bool cosine) {
    static const char* const kColors[] = {"#2ecc71", "#58d68d", "#f39c12", "#e74c3c"};
    static const char* const kKlLabels[] = {"<0.01\nnegligible", "<0.05\nacceptable", "<0.15\nmoderate",
                                            "≥0.15\nhigh"};
    static const char* const kCosineLabels[] = {">0.99\nnegligible", ">0.95\nacceptable", ">0.85\nmoderate",
                                                "≤0.85\nhigh"};
    py::object scale_ax = ax3.attr("inset_axes")(py::make_tuple(0.05, 0.04, 0.90, 0.14));
    // The strip shows only its patches and texts, with no frame or ticks.
    scale_ax.attr("axis")("off");
    auto box = G("mpatches").attr("FancyBboxPatch");
    for (int si = 0; si < 4; ++si) {
        scale_ax.attr("add_patch")(box(py::make_tuple(si / 4.0, 0), 0.2375, 1.0, "boxstyle"_a = "round,pad=0.01",
                                       "facecolor"_a = kColors[si], "edgecolor"_a = "white", "linewidth"_a = 1,
                                       "transform"_a = scale_ax.attr("transAxes")));
        scale_ax.attr("text")((si + 0.5) / 4, 0.5, cosine ? kCosineLabels[si] : kKlLabels[si], "ha"_a = "center",
                              "va"_a = "center", "fontsize"_a = 6.5, "color"_a = "white", "fontweight"_a = "bold",
                              "transform"_a = scale_ax.attr("transAxes"));
    }
}

// Bottom-left: the behavioural probe as a card coloured by severity.
void draw_probe_card(const py::object& ax3, const py::object& probe) {
    // Switching the axis off hides the frame and ticks; paint_card therefore adds a rectangle so
    // the card colour still shows.
    ax3.attr("axis")("off");
    py::dict sev_colors = severity_table("#d5f5e3", "#d5f5e3", "#fef9e7", "#fadbd8");
    py::dict sev_text_colors = severity_table("#1e8449", "#1e8449", "#9a7d0a", "#922b21");
    // Marks the figure font (DejaVu Sans) has; the console keeps its emoji.
    py::dict sev_icons = severity_table("✔", "✔", "⚠", "✘");

    // No probe: a neutral card with a notice, and no severity scale.
    if (probe.is_none()) {
        paint_card(ax3, py::str(kNoProbeColor));
        ax3.attr("text")(0.5, 0.5, "Probe not run.", "ha"_a = "center", "va"_a = "center", "fontsize"_a = 13,
                         "color"_a = GREY, "transform"_a = ax3.attr("transAxes"));
    } else {
        // Each key is read with .get, so a partial probe still renders. The default "unknown" is
        // in none of the three tables, so it falls back to kNoProbeColor, DARK and "?". The
        // .upper() call below needs severity to be a string.
        py::object severity = probe.attr("get")("severity", "unknown");
        py::object metric = probe.attr("get")("metric", "");
        py::object value = probe.attr("get")("value", py::none());
        py::object rec = probe.attr("get")("recommendation", "");
        py::object bg_color = sev_colors.attr("get")(severity, kNoProbeColor);
        py::object text_color = sev_text_colors.attr("get")(severity, DARK);
        py::object icon = sev_icons.attr("get")(severity, "?");

        paint_card(ax3, bg_color);
        // Four decimals, e.g. metric "kl_divergence" with value 0.0123 shows "KL = 0.0123"; a
        // missing value shows "N/A".
        py::object val_str = value.is_none() ? py::object(py::str("N/A")) : builtin("format")(value, ".4f");
        ax3.attr("text")(0.5, 0.72, py::str("{} = {}").format(metric_label(metric), val_str), "ha"_a = "center",
                         "va"_a = "center", "fontsize"_a = 22, "fontweight"_a = "bold", "color"_a = DARK,
                         "transform"_a = ax3.attr("transAxes"));
        // Severity and recommendation are the caller's text: no mathtext.
        ax3.attr("text")(0.5, 0.54, py::str("{}  {}").format(icon, severity.attr("upper")()), "ha"_a = "center",
                         "va"_a = "center", "fontsize"_a = 16, "fontweight"_a = "bold", "color"_a = text_color,
                         "transform"_a = ax3.attr("transAxes"), "parse_math"_a = false);
        // Wrapped here first, so the text has line breaks even when matplotlib's own wrapping is
        // turned off below.
        py::object rec_wrapped = wrap_recommendation(rec);
        // matplotlib measures the lines it may break further as mathtext
        // whatever parse_math says; a malformed "$...$" would raise there, so
        // a text with a "$" keeps the lines wrapped above.
        const bool rewrap = !rec_wrapped.contains("$");
        ax3.attr("text")(0.5, 0.36, rec_wrapped, "ha"_a = "center", "va"_a = "center", "fontsize"_a = 9.5,
                         "color"_a = DARK, "transform"_a = ax3.attr("transAxes"), "style"_a = "italic",
                         "wrap"_a = rewrap, "parse_math"_a = false);
        // Only the exact metric "cosine_similarity" gets the cosine thresholds; every other
        // metric, unknown ones included, gets the KL labels.
        draw_severity_scale(ax3, metric.equal(py::str("cosine_similarity")));
    }
    panel_title(ax3, "Behavioral Probe — Safety Assessment");
}

// Each history entry is indexed by "epoch" and "acc"; points are plotted in the history's order.
void draw_recovery_curve(const py::object& ax4, const py::object& fine_tune_history) {
    py::list epochs_x;
    for (py::handle entry : fine_tune_history) epochs_x.append(entry[py::str("epoch")]);
    py::list accs;
    for (py::handle entry : fine_tune_history) accs.append(entry[py::str("acc")]);
    ax4.attr("plot")(epochs_x, accs, "marker"_a = "o", "color"_a = GREEN, "linewidth"_a = 2, "markersize"_a = 6,
                     "label"_a = "Fine-tune accuracy");
    // The reference line needs two points. It extrapolates a tenth of the total change back before
    // the first epoch: first 70, last 80 gives 70 − 1 = 69. If accuracy fell, the line lands above
    // the first point.
    if (py::len(accs) > 1) {
        py::object first = accs[0];
        py::object last = accs[py::len(accs) - 1];
        py::object pre_ft_acc = first - (last - first) * py::float_(0.1);
        ax4.attr("axhline")(pre_ft_acc, "color"_a = RED, "linestyle"_a = "--", "linewidth"_a = 1.5, "alpha"_a = 0.7,
                            "label"_a = "Pre-fine-tune (approx.)");
    }
    ax4.attr("set_xlabel")("Fine-tune Epoch", "fontweight"_a = "bold");
    ax4.attr("set_ylabel")("Accuracy (%)", "fontweight"_a = "bold");
    ax4.attr("legend")("fontsize"_a = 8);
    ax4.attr("grid")("alpha"_a = 0.3);
}

void draw_parameter_counts(const py::object& ax4, const py::object& original_params,
                           const py::object& pruned_params) {
    py::list categories;
    categories.append("Original\nModel");
    categories.append("Pruned\nModel");
    py::list param_vals;
    // Shown in millions, e.g. 11,689,512 parameters become 11.69 on the bar label.
    param_vals.append(original_params / py::float_(1e6));
    param_vals.append(pruned_params / py::float_(1e6));
    py::list colors;
    colors.append(BLUE);
    colors.append(GREEN);
    py::object bars = ax4.attr("bar")(categories, param_vals, "color"_a = colors, "alpha"_a = 0.75,
                                      "edgecolor"_a = "black");
    // Value labels sit 1% of the taller bar above each bar, centred on the bar's x midpoint.
    py::object lift = builtin("max")(param_vals) * py::float_(0.01);
    for (py::handle pair : builtin("zip")(bars, param_vals)) {
        auto [bar, val] = unpack_pair(pair);
        py::object x = bar.attr("get_x")() + bar.attr("get_width")() / py::int_(2);
        ax4.attr("text")(x, bar.attr("get_height")() + lift, py::str("{:.2f}M").format(val), "ha"_a = "center",
                         "fontweight"_a = "bold", "fontsize"_a = 11);
    }
    // A hand-made report may count no parameters before pruning; the share
    // removed is then undefined rather than a division by zero.
    py::object reduction_text;
    // Python equality also treats a count of 0.0 as equal to int 0, so a float zero takes this
    // branch too.
    if (original_params.equal(py::int_(0))) {
        reduction_text = py::str("↓ n/a fewer parameters");
    } else {
        // For example, 25.5M before and 18.0M after gives (1 − 18/25.5) × 100 ≈ 29.4%.
        py::object reduction = (py::int_(1) - pruned_params / original_params) * py::int_(100);
        reduction_text = py::str("↓ {:.1f}% fewer parameters").format(reduction);
    }
    // y = −0.15 in axes coordinates puts the line below the axes, under the category labels.
    ax4.attr("text")(0.5, -0.15, reduction_text, "ha"_a = "center", "color"_a = GREEN, "fontweight"_a = "bold",
                     "transform"_a = ax4.attr("transAxes"), "fontsize"_a = 11);
    ax4.attr("set_ylabel")("Parameters (M)", "fontweight"_a = "bold");
    ax4.attr("grid")("axis"_a = "y", "alpha"_a = 0.3);
}

// Bottom-right: the fine-tuning curve, else the parameter counts, else a notice.
void draw_recovery(const py::object& ax4, const py::object& fine_tune_epochs, const py::object& fine_tune_history,
                   const py::object& original_params, const py::object& pruned_params) {
    const char* title = "Fine-tuning Recovery";
    // The curve needs both a positive epoch count and a non-empty history; otherwise the parameter
    // counts are tried next.
    if (py_compare(fine_tune_epochs, py::int_(0), Py_GT) && truthy(fine_tune_history)) {
        draw_recovery_curve(ax4, fine_tune_history);
    } else if (!original_params.is_none() && !pruned_params.is_none()) {
        draw_parameter_counts(ax4, original_params, pruned_params);
        title = "Parameter Count: Before vs After";
    } else {
        ax4.attr("text")(0.5, 0.5, "Fine-tuning skipped.\nNo accuracy history available.", "ha"_a = "center",
                         "va"_a = "center", "transform"_a = ax4.attr("transAxes"), "fontsize"_a = 12,
                         "color"_a = GREY);
        // With only a notice in it, the panel hides its frame and ticks.
        ax4.attr("axis")("off");
    }
    panel_title(ax4, title);
}

// Every key is read with .get and a default, so a report missing any of them still renders; the
// defaults send each panel to its notice branch.
py::object plot_pruning_report(py::object pruning_report, py::object save_path) {
    auto get = pruning_report.attr("get");
    py::object layers_pruned = get("layers_pruned", py::list());
    py::object all_scores = get("all_importance_scores", py::list());
    py::object threshold = get("importance_threshold", 0.0);
    py::object probe = get("behavioral_probe", py::none());
    py::object fine_tune_epochs = get("fine_tune_epochs", 0);
    py::object fine_tune_history = get("fine_tune_history", py::list());
    py::object original_params = get("original_params", py::none());
    py::object pruned_params = get("pruned_params", py::none());
    py::object pruning_ratio = get("pruning_ratio", 0.0);
    py::object model_type = get("model_type", "unknown");

    py::object plt = G("plt");
    // A 2×2 array of axes, indexed below by (row, column) tuples.
    auto [fig, axes] = unpack_pair(plt.attr("subplots")(2, 2, "figsize"_a = py::make_tuple(16, 12)));
    FigureCloser figure(plt, fig);
    fig.attr("patch").attr("set_facecolor")("#f8f9fa");
    // "{:.0%}" multiplies by 100, so a ratio of 0.3 shows "30%". parse_math is off because
    // model_type is the caller's text.
    py::object title =
        py::str("Structured Pruning Report  (ratio={:.0%}, model_type={})").format(pruning_ratio, model_type);
    fig.attr("suptitle")(title, "fontsize"_a = 15, "fontweight"_a = "bold", "y"_a = 0.98, "parse_math"_a = false);

    draw_channel_counts(axes[py::make_tuple(0, 0)], layers_pruned);
    draw_importance(axes[py::make_tuple(0, 1)], all_scores, threshold);
    draw_probe_card(axes[py::make_tuple(1, 0)], probe);
    draw_recovery(axes[py::make_tuple(1, 1)], fine_tune_epochs, fine_tune_history, original_params, pruned_params);

    // Runs once all four panels and the suptitle exist, so the layout accounts for every title and
    // label.
    layout_below_title(plt);
    save_close_print(figure, save_path, "Pruning report");
    return py::none();
}

}  // namespace

void register_pruning_plot(ModuleBuilder& b) {
    // save_path defaults to "pruning_report.png" in the working directory.
    b.add(def("plot_pruning_report", plot_pruning_report,
              {arg("pruning_report", "dict"), arg("save_path", "str", "pruning_report.png")}, "None",
              "Render a structured-pruning report as a four-panel PNG.\n\n"
              "Panels: channel counts per pruned layer, importance distribution with the\n"
              "cutoff, the behavioural-probe card and the fine-tuning recovery (or the\n"
              "parameter counts). Saves to save_path, closes the figure and prints the path."));
}

}  // namespace veltranox::visualization
