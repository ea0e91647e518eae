// plot_epsilon_landscape: one epsilon search as a four-panel PNG (CQI
// landscape, anchor accuracy vs size, refinement path, top candidates). All
// data is prepared before the figure exists, so unreadable input leaves no
// figure behind.
#include "figure_utils.hpp"

namespace veltranox::visualization {

namespace {

using palette::BLUE;
using palette::DARK;
using palette::GREEN;
using palette::ORANGE;
using palette::RED;
constexpr const char* GREY_MID = palette::GREY;
constexpr const char* GOLD = "#FFD700";
constexpr const char* SILVER = "#C0C0C0";
constexpr const char* BRONZE = "#CD7F32";

// What the panels draw from, computed from the search's records.
struct Landscape {
    // Four lists running side by side, one slot per anchor entry and in ascending ε order, because
    // they are filled from the ε-sorted valid results; index i of each list belongs to the same
    // anchor.
    py::list anchor_eps, anchor_scores, anchor_accs, anchor_sizes;
    // These are history entries whose phase is "ternary", kept in history order; the search-path
    // panel reads "epsilon" and "score" from each of them.
    py::list binary_evals;           // refinement entries of the history, the objects themselves
    py::list all_ranked;             // (epsilon, entry) pairs, best score first
    py::list top3;
    // True only under the conditions checked in prepare: near-equal top scores, with the chosen
    // optimum not the best-ranked ε.
    bool tie_broken = false;
    // Set only when there are at least four anchors and the fit and its evaluation both succeed;
    // after a failed fit, x_spline may still hold the sample points while spline is None again.
    py::object spline = py::none();  // None: no curve
    py::object x_spline = py::none();
    py::object y_spline = py::none();
};

// (float(key), entry) for every result entry that carries a score. Keys that
// are not numbers (a pruning-style "0.2|1.0|1|0.0001|1", say) are passed over.
py::list valid_results(const py::object& results) {
    py::list valid;
    auto to_float = builtin("float");
    for (py::handle item : results.attr("items")()) {
        auto [k, v] = unpack_pair(item);
        // Skips the "warning" key, whose value is not a result.
        if (!py_compare(k, py::str("warning"), Py_NE)) continue;
        // PyDict_Check accepts dict subclasses too; any other value, a list or a string say, is
        // passed over.
        if (!PyDict_Check(v.ptr())) continue;
        if (!v.contains("score")) continue;
        py::object eps;
        // float() of the key: "0.25" gives 0.25. A ValueError or TypeError drops the entry, and
        // every other exception propagates.
        try {
            eps = to_float(k);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError)) continue;
            throw;
        }
        valid.append(py::make_tuple(eps, v));
    }
    // The sort uses only the ε as key. Sorting the bare tuples would compare the entry dicts
    // whenever two ε are equal, and dicts do not order. Being stable, the sort keeps results order
    // among equal ε.
    valid.attr("sort")("key"_a = py::module_::import("operator").attr("itemgetter")(0));
    return valid;
}

// Sort key for the ranking, and the score read for the tie-break test.
py::object score_of_pair(const py::object& pair) { return pair[py::int_(1)][py::str("score")]; }

Landscape prepare(const py::object& results, const py::object& search_history, const py::object& optimal_epsilon) {
    Landscape d;
    py::list valid = valid_results(results);

    py::list anchor_entries;
    for (py::handle pair : valid) {
        // The phase is compared with Python ==; an entry without a phase gets None from get and is
        // no anchor.
        if (pair[py::int_(1)].attr("get")("phase").equal(py::str("anchor"))) {
            anchor_entries.append(py::make_tuple(pair[py::int_(0)], pair[py::int_(1)]));
        }
    }
    // Each anchor must carry "accuracy" and "size_mb". A missing key raises KeyError here, before
    // any figure exists.
    for (py::handle pair : anchor_entries) d.anchor_eps.append(pair[py::int_(0)]);
    for (py::handle pair : anchor_entries) d.anchor_scores.append(pair[py::int_(1)][py::str("score")]);
    for (py::handle pair : anchor_entries) d.anchor_accs.append(pair[py::int_(1)][py::str("accuracy")]);
    for (py::handle pair : anchor_entries) d.anchor_sizes.append(pair[py::int_(1)][py::str("size_mb")]);

    // py::iter takes any iterable history. Only entries whose phase equals "ternary" are drawn as
    // refinement points.
    for (py::handle entry : py::iter(search_history)) {
        if (entry.attr("get")("phase").equal(py::str("ternary"))) d.binary_evals.append(entry);
    }

    // Python's stable sort with reverse=True keeps equal scores in ascending-ε order.
    d.all_ranked = builtin("sorted")(valid, "key"_a = py::cpp_function(&score_of_pair), "reverse"_a = true);
    // The first three ranked pairs, or fewer when there are fewer results; an empty list gives the
    // candidates panel its placeholder.
    d.top3 = d.all_ranked[py::slice(0, 3, 1)];

    // A tie-break is recorded when the best score is positive and the runner-up lies within 5 % of
    // it, while the chosen optimum is not the best-ranked ε. Example: scores 1.20 and 1.16 give
    // 0.04 / 1.20 ≈ 0.033 < 0.05, so with a best ε of 0.30 and an optimum of 0.25 the flag is set.
    // The s0 > 0 test comes first, so the division never runs on a zero score.
    if (!optimal_epsilon.is_none() && py::len(d.all_ranked) >= 2) {
        py::object s0 = score_of_pair(d.all_ranked[0]);
        py::object s1 = score_of_pair(d.all_ranked[1]);
        auto abs = builtin("abs");
        d.tie_broken = py_compare(s0, py::int_(0), Py_GT) &&
                       py_compare(abs(s0 - s1) / s0, py::float_(0.05), Py_LT) &&
                       py_compare(abs(py::object(d.all_ranked[0][py::int_(0)]) - optimal_epsilon), py::float_(1e-5), Py_GT);
    }

    // A curve is fitted through four or more anchors. Any exception in fitting or sampling is
    // caught and resets spline to None, so the panels then draw without a curve.
    if (py::len(d.anchor_eps) >= 4) {
        const bool fitted = run_catching_exception([&] {
            d.spline = G("CubicSpline")(d.anchor_eps, d.anchor_scores);
            // 300 evenly spaced ε from the smallest to the largest anchor, the x values of the
            // drawn curve.
            d.x_spline = G("np").attr("linspace")(builtin("min")(d.anchor_eps), builtin("max")(d.anchor_eps), 300);
            d.y_spline = d.spline(d.x_spline);
        });
        if (!fitted) d.spline = py::none();
    }
    return d;
}

// Two decimals, so an optimum of 0.2778 is labelled "Optimal ε=0.28".
py::str optimum_label(const py::object& optimal_epsilon) {
    return py::str("Optimal ε={:.2f}").format(optimal_epsilon);
}

// The optimum's CQI: its stored score, or the curve's value there when the
// score is missing or 0.0 and a curve exists.
py::object optimum_height(const py::object& results, const py::object& optimal_epsilon, const py::object& spline) {
    // The results key is looked up as str(round(ε, 4)): 0.27777 gives "0.2778" and 0.25 gives
    // "0.25". An ε with no such key reads a score of 0.0.
    py::object opt_key = py::str(builtin("round")(optimal_epsilon, 4));
    py::object opt_score = results.attr("get")(opt_key, py::dict()).attr("get")("score", 0.0);
    // Without a curve, a missing score leaves the star at CQI 0.0.
    if (py_compare(opt_score, py::float_(0.0), Py_EQ) && !spline.is_none()) {
        opt_score = builtin("float")(spline(optimal_epsilon));
    }
    return opt_score;
}

// The end of both CQI-over-ε panels: the optimum star (when there is an
// optimum), the axis labels, the title, the grid and the legend.
void finish_cqi_panel(const py::object& ax, const Landscape& d, const py::object& results,
                      const py::object& optimal_epsilon, const char* ylabel, const char* title) {
    if (!optimal_epsilon.is_none()) {
        py::object opt_score = optimum_height(results, optimal_epsilon, d.spline);
        py::list x, y;
        x.append(optimal_epsilon);
        y.append(opt_score);
        // scatter takes sequences, so the single optimum point is wrapped in one-element lists;
        // zorder 10 puts it above the anchors and the curve.
        ax.attr("scatter")(x, y, "marker"_a = "*", "s"_a = 350, "color"_a = "red", "edgecolors"_a = "darkred",
                           "zorder"_a = 10, "label"_a = optimum_label(optimal_epsilon));
    }
    ax.attr("set_xlabel")("Epsilon (ε)", "fontweight"_a = "bold");
    ax.attr("set_ylabel")(ylabel, "fontweight"_a = "bold");
    ax.attr("set_title")(title, "fontweight"_a = "bold", "fontsize"_a = 12);
    ax.attr("grid")("alpha"_a = 0.3);
    ax.attr("legend")("loc"_a = "upper right", "fontsize"_a = 8);
}

// Top-left: CQI of the anchors, the curve through them, break-even and optimum.
void draw_cqi_landscape(const py::object& axes, const Landscape& d, const py::object& results,
                        const py::object& optimal_epsilon) {
    // axes is the 2×2 grid returned by subplots, indexed by (row, column).
    py::object ax1 = axes[py::make_tuple(0, 0)];
    if (!d.spline.is_none()) {
        ax1.attr("plot")(d.x_spline, d.y_spline, "linestyle"_a = "--", "color"_a = BLUE, "alpha"_a = 0.5,
                         "linewidth"_a = 1.5, "label"_a = "Interpolated curve");
    }
    // A reference line at CQI 1.0 shows where a score stops being an improvement.
    ax1.attr("axhline")(1.0, "color"_a = "grey", "linestyle"_a = "--", "linewidth"_a = 1.5, "alpha"_a = 0.7,
                        "label"_a = "No improvement (CQI=1.0)");
    ax1.attr("scatter")(d.anchor_eps, d.anchor_scores, "s"_a = 150, "color"_a = BLUE, "edgecolors"_a = "black",
                        "zorder"_a = 5, "label"_a = "Anchor points");
    // Each anchor gets its ε to two decimals, 9 points above the marker.
    for (py::handle pair : builtin("zip")(d.anchor_eps, d.anchor_scores)) {
        auto [eps, score] = unpack_pair(pair);
        ax1.attr("annotate")(py::str("ε={:.2f}").format(eps), "xy"_a = py::make_tuple(eps, score),
                             "xytext"_a = py::make_tuple(0, 9), "textcoords"_a = "offset points", "fontsize"_a = 8,
                             "color"_a = DARK, "ha"_a = "center");
    }
    finish_cqi_panel(ax1, d, results, optimal_epsilon, "CQI (Compression Quality Index)",
                     "Compression Quality Index (CQI) Landscape");
}

// `line, = ax.plot(...)`
py::object single_line(const py::object& lines) {
    // Reproduces Python's unpacking errors, so a plot call that returns no line or several lines
    // fails as `line, = ...` would.
    py::list items(lines);
    if (py::len(items) != 1) {
        if (py::len(items) == 0) throw py::value_error("not enough values to unpack (expected 1, got 0)");
        throw py::value_error("too many values to unpack (expected 1)");
    }
    return items[0];
}

// Top-right: accuracy and size of the anchors on twin y axes.
void draw_accuracy_vs_size(const py::object& axes, const Landscape& d, const py::object& optimal_epsilon) {
    py::object ax2 = axes[py::make_tuple(0, 1)];
    // The twin axis shares x with ax2 and carries the size scale on the right.
    py::object ax2_r = ax2.attr("twinx")();
    py::object line_acc = single_line(ax2.attr("plot")(d.anchor_eps, d.anchor_accs, "color"_a = GREEN,
                                                       "marker"_a = "o", "linewidth"_a = 2, "markersize"_a = 7,
                                                       "label"_a = "Accuracy (%)"));
    py::object line_size = single_line(ax2_r.attr("plot")(d.anchor_eps, d.anchor_sizes, "color"_a = RED,
                                                          "marker"_a = "s", "linewidth"_a = 2, "markersize"_a = 7,
                                                          "linestyle"_a = "--", "label"_a = "Size (MB)"));
    // The handles are gathered by hand because the size line lives on the twin axis: ax2.legend on
    // its own would list only ax2's artists.
    py::list handles;
    handles.append(line_acc);
    handles.append(line_size);
    if (!optimal_epsilon.is_none()) {
        // axvline returns its line, so the optimum marker joins the same legend.
        handles.append(ax2.attr("axvline")(optimal_epsilon, "color"_a = "grey", "linestyle"_a = "--",
                                           "linewidth"_a = 1.5, "alpha"_a = 0.6,
                                           "label"_a = optimum_label(optimal_epsilon)));
    }
    ax2.attr("set_xlabel")("Epsilon (ε)", "fontweight"_a = "bold");
    ax2.attr("set_ylabel")("Accuracy (%)", "color"_a = GREEN, "fontweight"_a = "bold");
    ax2_r.attr("set_ylabel")("Size (MB)", "color"_a = RED, "fontweight"_a = "bold");
    ax2.attr("set_title")("Anchor Points — Accuracy vs Size", "fontweight"_a = "bold", "fontsize"_a = 12);
    ax2.attr("grid")("alpha"_a = 0.3);
    ax2.attr("legend")("handles"_a = handles, "loc"_a = "upper center", "fontsize"_a = 8);
}

// Bottom-left: the refinement evaluations, numbered in history order.
void draw_search_path(const py::object& axes, const Landscape& d, const py::object& results,
                      const py::object& optimal_epsilon) {
    py::object ax3 = axes[py::make_tuple(1, 0)];
    // With no refinement entries, the panel shows only a note and a title, with no axis labels, no
    // star and no legend.
    if (py::len(d.binary_evals) == 0) {
        ax3.attr("text")(0.5, 0.5, "Search converged on\nanchor points\n\nNo binary search iterations needed",
                         "transform"_a = ax3.attr("transAxes"), "ha"_a = "center", "va"_a = "center",
                         "fontsize"_a = 14, "color"_a = "#7f8c8d");
        ax3.attr("set_title")("Binary Search Path", "fontweight"_a = "bold", "fontsize"_a = 12);
        return;
    }
    // Both are checked: after a failed fit, x_spline can be set while spline is None.
    if (!d.spline.is_none() && !d.x_spline.is_none()) {
        ax3.attr("plot")(d.x_spline, d.y_spline, "color"_a = GREY_MID, "alpha"_a = 0.4, "linewidth"_a = 2,
                         "label"_a = "Landscape");
    }
    py::list binary_eps;
    for (py::handle e : d.binary_evals) binary_eps.append(e[py::str("epsilon")]);
    py::list binary_scores;
    for (py::handle e : d.binary_evals) binary_scores.append(e[py::str("score")]);
    ax3.attr("scatter")(binary_eps, binary_scores, "marker"_a = "D", "s"_a = 120, "color"_a = ORANGE,
                        "edgecolors"_a = "black", "zorder"_a = 5, "label"_a = "Binary search evaluations");
    // Labels count from 1 in history order, so "1" is the first refinement probe.
    for (py::size_t i = 0; i < py::len(binary_eps); ++i) {
        ax3.attr("annotate")(py::str(py::int_(i + 1)), "xy"_a = py::make_tuple(binary_eps[i], binary_scores[i]),
                             "xytext"_a = py::make_tuple(0, 8), "textcoords"_a = "offset points", "fontsize"_a = 8,
                             "color"_a = ORANGE, "fontweight"_a = "bold", "ha"_a = "center");
    }
    finish_cqi_panel(ax3, d, results, optimal_epsilon, "CQI", "Binary Search Path");
}

// Bottom-right: the best three epsilons as gold, silver and bronze bars, the
// best on top, and a note on the chosen bar when a tie-break decided.
void draw_top_candidates(const py::object& axes, const Landscape& d, const py::object& optimal_epsilon) {
    py::object ax4 = axes[py::make_tuple(1, 1)];
    const py::size_t n = py::len(d.top3);
    if (n == 0) {
        ax4.attr("text")(0.5, 0.5, "No candidates available.", "ha"_a = "center", "va"_a = "center",
                         "transform"_a = ax4.attr("transAxes"), "fontsize"_a = 12);
        ax4.attr("set_title")("Top 3 Candidates", "fontweight"_a = "bold", "fontsize"_a = 12);
        return;
    }
    // Colours by rank: index 0 (best) is gold, 1 silver, 2 bronze.
    static const char* const kRankColors[] = {GOLD, SILVER, BRONZE};
    py::list top3_display;
    py::list display_colors;
    py::list y_indices;
    // barh draws y index 0 lowest, so the ranking is reversed to put the best on top. With n = 3,
    // y 0 gets rank 2 in bronze and y 2 gets rank 0 in gold; with n = 2, y 0 is silver and y 1
    // gold.
    for (py::size_t i = 0; i < n; ++i) {
        top3_display.append(d.top3[n - 1 - i]);
        display_colors.append(kRankColors[n - 1 - i]);
        y_indices.append(i);
    }

    py::list widths;
    for (py::handle pair : top3_display) widths.append(pair[py::int_(1)][py::str("score")]);
    // Each bar's length is its CQI score.
    ax4.attr("barh")(y_indices, widths, "color"_a = display_colors, "alpha"_a = 0.85, "edgecolor"_a = "black");
    ax4.attr("set_yticks")(y_indices);
    py::list tick_labels;
    for (py::handle pair : top3_display) tick_labels.append(py::str("ε={:.2f}").format(pair[py::int_(0)]));
    ax4.attr("set_yticklabels")(tick_labels);

    for (py::size_t i = 0; i < n; ++i) {
        py::object r = top3_display[i][py::int_(1)];
        py::object accuracy = r[py::str("accuracy")];
        py::object size_mb = r[py::str("size_mb")];
        py::object score = r[py::str("score")];
        // The label starts at x = score, just past the bar's end; the leading spaces keep it off
        // the bar.
        py::object label = py::str("  {:.1f}%  |  {:.2f} MB  |  score={:.3f}").format(accuracy, size_mb, score);
        ax4.attr("text")(score, y_indices[i], label, "va"_a = "center", "fontsize"_a = 9,
                         "color"_a = DARK);
    }

    if (d.tie_broken && !optimal_epsilon.is_none()) {
        auto abs = builtin("abs");
        py::object best_eps = d.all_ranked[0][py::int_(0)];
        // The note says lower ε when the optimum lies below the best-ranked ε, and higher
        // otherwise.
        const char* note = py_compare(optimal_epsilon, best_eps, Py_LT) ? "← tie-break: lower ε chosen"
                                                                         : "← tie-break: higher ε chosen";
        for (py::size_t i = 0; i < n; ++i) {
            py::object eps = top3_display[i][py::int_(0)];
            // The note goes only on a bar whose ε matches the optimum within 1e-5, 0.3 above its
            // centre; an optimum outside the top three gets no note.
            if (py_compare(abs(eps - optimal_epsilon), py::float_(1e-5), Py_LT)) {
                ax4.attr("text")(0.0, py::object(y_indices[i]) + py::float_(0.3), note, "fontsize"_a = 8, "color"_a = RED,
                                 "style"_a = "italic", "va"_a = "center");
                break;
            }
        }
    }

    // The bars and texts carry no label, so this reference line is the legend's only entry.
    ax4.attr("axvline")(1.0, "color"_a = "grey", "linestyle"_a = "--", "alpha"_a = 0.7,
                        "label"_a = "No improvement (CQI=1.0)");
    // The x axis starts at 0 so bar lengths compare from zero; the right limit stays automatic.
    ax4.attr("set_xlim")("left"_a = 0);
    ax4.attr("set_xlabel")("CQI (Compression Quality Index)", "fontweight"_a = "bold");
    ax4.attr("set_title")("Top 3 Candidates", "fontweight"_a = "bold", "fontsize"_a = 12);
    ax4.attr("grid")("axis"_a = "x", "alpha"_a = 0.3);
    ax4.attr("legend")("loc"_a = "lower right", "fontsize"_a = 8);
}

py::object plot_epsilon_landscape(py::object results, py::object search_history, py::object optimal_epsilon,
                                  py::object /*baseline_accuracy*/, py::object /*baseline_size*/,
                                  py::object save_path) {
    // All reading of the inputs happens here, before subplots creates the figure.
    const Landscape d = prepare(results, search_history, optimal_epsilon);

    py::object plt = G("plt");
    auto [fig, axes] = unpack_pair(plt.attr("subplots")(2, 2, "figsize"_a = py::make_tuple(16, 12)));
    FigureCloser figure(plt, fig);
    fig.attr("patch").attr("set_facecolor")("#f8f9fa");
    std::string title = "Epsilon Landscape — LRF Compression Quality Index Search";
    // With no optimum, the title gains a second line saying no viable ε was found.
    if (optimal_epsilon.is_none()) title += "\n(no viable epsilon found — CQI < 1.0)";
    fig.attr("suptitle")(title, "fontsize"_a = 16, "fontweight"_a = "bold", "y"_a = 0.98);

    // Each drawer fills its own cell of the grid from the same prepared data.
    draw_cqi_landscape(axes, d, results, optimal_epsilon);
    draw_accuracy_vs_size(axes, d, optimal_epsilon);
    draw_search_path(axes, d, results, optimal_epsilon);
    draw_top_candidates(axes, d, optimal_epsilon);

    layout_below_title(plt);
    save_close_print(figure, save_path, "Epsilon landscape");
    return py::none();
}

}  // namespace

// Registered under this name with save_path defaulting to "epsilon_landscape.png"; the two
// baseline parameters are accepted for the signature only.
void register_epsilon_landscape(ModuleBuilder& b) {
    b.add(def("plot_epsilon_landscape", plot_epsilon_landscape,
              {arg("results", "dict"), arg("search_history", "list"), arg("optimal_epsilon", "Optional[float]"),
               arg("baseline_accuracy", "float"), arg("baseline_size", "float"),
               arg("save_path", "str", "epsilon_landscape.png")},
              "None",
              "Render an epsilon search as a four-panel PNG.\n\n"
              "Panels: the CQI landscape over the anchors with its spline, the anchors'\n"
              "accuracy and size, the refinement path and the top three candidates.\n"
              "baseline_accuracy and baseline_size are accepted and not used. Saves to\n"
              "save_path, closes the figure and prints the path."));
}

}  // namespace veltranox::visualization
