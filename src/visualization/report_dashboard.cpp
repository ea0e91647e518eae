// The dashboard frame: which technique panels to show, the figure and its
// grid, the palette, the technique rows, and saving (or showing) and closing.
#include "report.hpp"
#include "figure_utils.hpp"

namespace veltranox::visualization::report {

namespace {

// Builds the complete compression report figure. The technique labels are parsed into flags, and
// the flagged technique panels are picked in a fixed order. The figure gets a 4-column grid with
// two fixed rows plus one row for every four technique panels. The shared charts, summary table,
// badges and radar are drawn first, then one technique panel per active key, and unused cells of a
// partial last row are blanked. A non-empty save path saves the figure; otherwise it is shown and
// then closed.
constexpr const char* kPanelOrder[] = {"pruning", "lrf", "clustering", "kd", "quantization", "gptq"};

// _draw_technique_panel reads GREEN, BLUE, ORANGE, PURPLE and RED from `colors`, so those keys
// must stay in this map.
Palette make_palette() {
    Palette p;
    p.colors["BLUE"] = palette::BLUE;
    p.colors["GREEN"] = palette::GREEN;
    p.colors["RED"] = palette::RED;
    p.colors["ORANGE"] = palette::ORANGE;
    p.colors["PURPLE"] = palette::PURPLE;
    p.colors["GREY"] = palette::GREY;
    p.colors["AMBER"] = palette::AMBER;
    p.green = p.colors["GREEN"];
    p.blue = p.colors["BLUE"];
    p.orange = p.colors["ORANGE"];
    p.purple = p.colors["PURPLE"];
    p.grey = p.colors["GREY"];
    p.red = p.colors["RED"];
    return p;
}

// Same as gs[row, col] in Python.
py::object cell(const py::object& gs, int row, int col) { return gs[py::make_tuple(row, col)]; }

}  // namespace

void draw_dashboard(const Values& v, const py::object& save_path) {
    py::object tech_info = G("_parse_techniques")(v.techniques);
    py::list active_panels;
    for (const char* key : kPanelOrder) {
        if (truthy(tech_info.attr("get")(key, false))) active_panels.append(key);
    }
    const int n_tech_panels = static_cast<int>(py::len(active_panels));
    // Ceiling of panels / 4: 5 panels give (5 + 3) / 4 = 2 rows, and 0 panels give 0 rows.
    const int n_tech_rows = n_tech_panels > 0 ? (n_tech_panels + 3) / 4 : 0;
    const int n_rows = 2 + n_tech_rows;
    // Each technique row adds 3.2 inches, matching its height ratio; two rows give 17.4.
    const double fig_height = 11 + n_tech_rows * 3.2;

    py::object plt = G("plt");
    py::object fig = plt.attr("figure")("figsize"_a = py::make_tuple(18, fig_height));
    FigureCloser figure(plt, fig);
    fig.attr("patch").attr("set_facecolor")("#f8f9fa");
    const bool labelled = truthy(v.techniques);
    py::object title_text = py::str("Model Compression Report");
    if (labelled) title_text = title_text + py::str("\n") + py::str(" → ").attr("join")(v.techniques);
    // A second title line of technique names lifts the title by 0.015 and lowers the grid top from
    // 0.92 to 0.89.
    const double title_top = labelled ? 0.015 : 0.0;
    // The labels are the caller's text: a "$" pair must not start mathtext.
    fig.attr("suptitle")(title_text, "fontsize"_a = 15, "fontweight"_a = "bold", "y"_a = 0.98 - title_top,
                         "parse_math"_a = false);

    // One ratio per grid row: 4.5 and 6.5 for the two fixed rows, then 3.2 per technique row, so
    // the length equals n_rows.
    py::list height_ratios;
    height_ratios.append(4.5);
    height_ratios.append(6.5);
    for (int i = 0; i < n_tech_rows; ++i) height_ratios.append(3.2);
    py::object gs = G("GridSpec")(n_rows, 4, "figure"_a = fig, "height_ratios"_a = height_ratios,
                                  "hspace"_a = 0.55, "wspace"_a = 0.35, "left"_a = 0.06, "right"_a = 0.96,
                                  "top"_a = labelled ? 0.89 : 0.92, "bottom"_a = 0.06);
    const Palette pal = make_palette();

    draw_metric_charts(fig, gs, v, pal);
    draw_summary_table(fig, gs, v);
    draw_badges(fig, gs, v, pal);
    draw_radar(fig, gs, v, pal);

    for (int idx = 0; idx < n_tech_panels; ++idx) {
        // Row-major placement from grid row 2: panel 5 lands in row 3, column 1.
        py::object ax_tech = fig.attr("add_subplot")(cell(gs, 2 + idx / 4, idx % 4));
        G("_draw_technique_panel")(ax_tech, active_panels[idx], tech_info, v.m, pal.colors);
    }
    // With 6 panels, 2 cells sit in the last row; that row is 2 + 5 / 4 = 3, and columns 2 and 3
    // get empty axes with their axis turned off.
    const int last_row_count = n_tech_panels % 4;
    if (n_tech_panels > 0 && last_row_count != 0) {
        const int last_row_idx = 2 + (n_tech_panels - 1) / 4;
        for (int col = last_row_count; col < 4; ++col) {
            fig.attr("add_subplot")(cell(gs, last_row_idx, col)).attr("axis")("off");
        }
    }
    // None or an empty path takes the interactive show branch.
    if (truthy(save_path)) {
        save_close_print(figure, save_path, "Compression report");
    } else {
        plt.attr("show")();
        figure.close();
    }
}

}  // namespace veltranox::visualization::report
