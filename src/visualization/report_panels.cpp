// Row 1 of the dashboard: the summary table, the technique badges and the
// compression radar.
#include <algorithm>

#include "report.hpp"

namespace veltranox::visualization::report {

namespace {

// Draws row 1 of the dashboard grid from the precomputed Values: a summary table over columns 0–1,
// technique badges in column 2, and a polar radar in column 3. The table's first row becomes its
// column labels, the other rows get alternating shading, and the accuracy row turns pink when the
// absolute accuracy drop exceeds 2. Badges stack down from y 0.88, spaced 0.85 / n apart, and
// cycle through seven colors. The radar scores size reduction, speedup as (1 − 1/speedup)·100 (2×
// gives 50), compression ratio as ratio/10 capped at 100 (4× gives 40), and parameter reduction on
// a 0–100 scale, plotting missing values as 0 with greyed labels.
py::list row(std::initializer_list<std::string> cells) {
    py::list out;
    for (const auto& c : cells) out.append(py::str(c));
    return out;
}

// `_fmt(value)` followed by `unit` when the value is known, else "N/A".
std::string change(const py::object& value, const char* unit) {
    return value.is_none() ? std::string("N/A") : fmt(value) + unit;
}

std::string params_cell(const py::object& count) {
    return count.is_none() ? std::string("N/A params") : pyformat(count, ",.0f") + " params";
}

}  // namespace

void draw_summary_table(const py::object& fig, const py::object& gs, const Values& v) {
    py::object ax_table = fig.attr("add_subplot")(gs[py::make_tuple(1, builtin("slice")(0, 2))]);
    ax_table.attr("axis")("off");

    py::list rows;
    rows.append(row({"Metric", "Original", "Compressed", "Change"}));
    rows.append(row({"Accuracy (%)", fmt(v.orig_acc), fmt(v.comp_acc),
                     v.acc_drop.is_none() ? std::string("N/A")
                                          : pyformat(G("_fmt")(v.acc_drop, "suffix"_a = "% drop"), "")}));
    rows.append(row({"Size (MB)", fmt(v.orig_size), fmt(v.comp_size), change(v.size_reduction, "% ↓")}));
    rows.append(row({"Compression Ratio", "1.00×", fmt(v.size_ratio) + "×", ""}));
    rows.append(row({"Parameters", fmt(v.orig_params, ",.0f"), fmt(v.comp_params, ",.0f"),
                     change(v.param_reduction, "% ↓")}));
    rows.append(row({"Latency (ms)", fmt(v.orig_lat, ".3f"), fmt(v.comp_lat, ".3f"), change(v.speedup, "× speedup")}));
    if (!v.cqi_val.is_none()) {
        const char* arrow = gt(v.cqi_val, py::int_(1)) ? "↑" : "↓";
        rows.append(row({"CQI", "1.000 (baseline)", pyformat(v.cqi_val, ".3f"),
                         std::string(arrow) + " " + pyformat(builtin("abs")(v.cqi_val - py::int_(1)), ".3f")}));
    }
    if (!v.pruning_rep.is_none()) {
        PruningCounts c = pruning_counts(v.pruning_rep);
        const std::string pct = c.pct.is_none() ? "N/A" : pyformat(c.pct, ".1f") + "% ↓";
        rows.append(row({"Pruning", params_cell(c.original), params_cell(c.pruned),
                         pystr(c.layers) + " layers  " + pct}));
    }

    py::list col_widths;
    for (double w : {0.28, 0.22, 0.24, 0.26}) col_widths.append(w);
    py::object table = ax_table.attr("table")("cellText"_a = rows[py::slice(1, py::len(rows), 1)],
                                              "colLabels"_a = rows[0], "colWidths"_a = col_widths,
                                              "loc"_a = "center", "cellLoc"_a = "center");
    table.attr("auto_set_font_size")(false);
    table.attr("set_fontsize")(10);
    table.attr("scale")(1, 1.6);
    auto cell = [&](std::size_t i, int j) { return py::object(table[py::make_tuple(i, j)]); };
    for (int j = 0; j < 4; ++j) {
        cell(0, j).attr("set_facecolor")("#2c3e50");
        cell(0, j).attr("set_text_props")("color"_a = "white", "fontweight"_a = "bold");
    }
    const std::size_t n = py::len(rows);
    for (std::size_t i = 1; i < n; ++i) {
        const char* bg = i % 2 == 0 ? "#ecf0f1" : "white";
        for (int j = 0; j < 4; ++j) cell(i, j).attr("set_facecolor")(bg);
    }
    if (!v.acc_drop.is_none() && gt(builtin("abs")(v.acc_drop), py::float_(2.0))) {
        for (int j = 0; j < 4; ++j) cell(1, j).attr("set_facecolor")("#fde8e8");
    }
    ax_table.attr("set_title")("Summary Table", "fontweight"_a = "bold", "fontsize"_a = 12, "pad"_a = 10);
}

void draw_badges(const py::object& fig, const py::object& gs, const Values& v, const Palette& pal) {
    py::object ax_badges = fig.attr("add_subplot")(gs[py::make_tuple(1, 2)]);
    ax_badges.attr("axis")("off");
    ax_badges.attr("set_title")("Techniques Applied", "fontweight"_a = "bold", "fontsize"_a = 12);
    static const char* const kBadgeColors[] = {"#3498db", "#2ecc71", "#e74c3c", "#f39c12",
                                               "#9b59b6", "#1abc9c", "#e67e22"};
    constexpr std::size_t kColorCount = sizeof(kBadgeColors) / sizeof(kBadgeColors[0]);
    py::object transform = ax_badges.attr("transAxes");

    if (!truthy(v.techniques)) {
        ax_badges.attr("text")(0.5, 0.5, "No technique metadata\nprovided.", "ha"_a = "center", "va"_a = "center",
                               "fontsize"_a = 11, "color"_a = pal.grey, "transform"_a = transform);
        return;
    }
    const auto n = std::max<std::size_t>(py::len(v.techniques), 1);
    const double badge_gap = 0.85 / static_cast<double>(n);
    const double badge_h = std::min(0.18, badge_gap);
    // min(9.5, 72 // n): 9.5 up to seven labels, then an integer size.
    const auto floor_size = static_cast<long>(72 / n);
    py::object fontsize = floor_size < 9.5 ? py::object(py::int_(floor_size)) : py::object(py::float_(9.5));

    std::size_t idx = 0;
    for (auto tech : v.techniques) {
        const double y_pos = 0.88 - static_cast<double>(idx) * badge_gap;
        const std::string color = kBadgeColors[idx % kColorCount];
        ax_badges.attr("add_patch")(G("mpatches").attr("FancyBboxPatch")(
            py::make_tuple(0.04, y_pos - badge_h / 2), 0.92, badge_h, "boxstyle"_a = "round,pad=0.02",
            "linewidth"_a = 1.5, "edgecolor"_a = color, "facecolor"_a = color + "22", "transform"_a = transform));
        ax_badges.attr("text")(0.5, y_pos, py::str("✓  " + pyformat(tech, "")), "ha"_a = "center", "va"_a = "center",
                               "fontsize"_a = fontsize, "fontweight"_a = "bold", "color"_a = color,
                               "transform"_a = transform, "parse_math"_a = false);
        ++idx;
    }
}

void draw_radar(const py::object& fig, const py::object& gs, const Values& v, const Palette& pal) {
    py::object ax_radar = fig.attr("add_subplot")(gs[py::make_tuple(1, 3)], "projection"_a = "polar");
    py::list radar_labels = row({"Size\nReduction", "Speed\nImprovement", "Compression\nRatio", "Param\nReduction"});

    py::list raw_vals;
    raw_vals.append(v.size_reduction);
    if (truthy(v.speedup) && gt(v.speedup, py::int_(0))) {
        raw_vals.append((py::int_(1) - py::int_(1) / v.speedup) * py::int_(100));
    } else {
        raw_vals.append(py::none());
    }
    if (truthy(v.size_ratio)) {
        raw_vals.append(builtin("min")(v.size_ratio / py::int_(10), 1.0) * py::int_(100));
    } else {
        raw_vals.append(py::none());
    }
    raw_vals.append(v.param_reduction);

    py::object np = G("np");
    py::list radar_vals;
    for (auto raw : raw_vals) {
        py::object value = raw.is_none() ? py::object(py::float_(0.0)) : py::reinterpret_borrow<py::object>(raw);
        radar_vals.append(np.attr("clip")(value, 0, 100));
    }
    const std::size_t n_axes = py::len(radar_labels);
    const double pi = np.attr("pi").cast<double>();
    py::list angles;
    for (std::size_t i = 0; i < n_axes; ++i) {
        angles.append(static_cast<double>(i) / static_cast<double>(n_axes) * 2 * pi);
    }
    py::list ticks = angles[py::slice(0, static_cast<py::ssize_t>(n_axes), 1)];
    py::object closing = angles[0];
    angles.append(closing);
    py::list vals = radar_vals + py::list(radar_vals[py::slice(0, 1, 1)]);

    ax_radar.attr("plot")(angles, vals, "o-", "lw"_a = 2, "color"_a = pal.green);
    ax_radar.attr("fill")(angles, vals, "alpha"_a = 0.25, "color"_a = pal.green);
    ax_radar.attr("set_xticks")(ticks);
    ax_radar.attr("set_xticklabels")(radar_labels, "fontsize"_a = 9);
    ax_radar.attr("set_ylim")(0, 100);
    py::list ring_ticks;
    for (int t : {25, 50, 75, 100}) ring_ticks.append(t);
    ax_radar.attr("set_yticks")(ring_ticks);
    ax_radar.attr("set_yticklabels")(row({"25%", "50%", "75%", "100%"}), "fontsize"_a = 7);
    ax_radar.attr("set_title")("Compression\nScore", "fontweight"_a = "bold", "fontsize"_a = 11, "pad"_a = 14);

    for (std::size_t i = 0; i < n_axes; ++i) {
        if (py::object(raw_vals[i]).is_none()) {
            py::object labels = ax_radar.attr("get_xticklabels")();
            labels[py::int_(i)].attr("set_color")(pal.grey);
        }
    }
}

}  // namespace veltranox::visualization::report
