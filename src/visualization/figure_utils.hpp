// What every report figure of the module does around its drawing: the figure
// is closed on every path out of the drawing function, and the line printed
// after saving names the file that matplotlib actually wrote.
#pragma once

#include "visualization.hpp"

namespace veltranox::visualization {

// The colours the module's reports share.
namespace palette {
inline constexpr const char* GREEN = "#2ecc71";
inline constexpr const char* RED = "#e74c3c";
inline constexpr const char* BLUE = "#3498db";
inline constexpr const char* ORANGE = "#f39c12";
inline constexpr const char* DARK = "#2c3e50";
inline constexpr const char* GREY = "#bdc3c7";
inline constexpr const char* PURPLE = "#9b59b6";
inline constexpr const char* AMBER = "#f0a020";
}  // namespace palette

// Owns one open pyplot figure from the moment `plt.subplots` / `plt.figure`
// returned it. Leaving the scope without `close()` (any exception, Python or
// C++) calls `plt.close(fig)` and drops whatever that call raises, so the
// original exception continues unchanged and no figure stays registered with
// pyplot. `close` is looked up on `plt` when it is called, so a replaced
// `plt.close` is the one used.
class FigureCloser {
public:
    FigureCloser(py::object plt, py::object fig);
    FigureCloser(const FigureCloser&) = delete;
    FigureCloser& operator=(const FigureCloser&) = delete;
    ~FigureCloser();

    // The success path: `plt.close(fig)` once; its errors reach the caller.
    void close();

    const py::object& plt() const { return plt_; }
    const py::object& fig() const { return fig_; }

private:
    py::object plt_;
    py::object fig_;
    bool open_ = true;
};

// For a bar chart with its values written just above the bars and no fixed y
// range: raises the top of the y axis to 1.15 x the tallest of `heights` when
// that is positive and finite, so every label stays inside the axes, below the
// title. The bottom and the autoscale setting stay as they are.
void leave_room_for_bar_labels(const py::object& ax, const py::object& heights);

// Draws `text` centred under the axes, below its two-line x tick labels
// whatever the figure size: `kwargs` are the text's own settings.
py::object annotate_below_tick_labels(const py::object& ax, const py::object& text, const py::dict& kwargs);

// `plt.tight_layout(rect=[0, 0, 1, 0.96])`: the panels fill the figure below
// the top strip that the figure title takes.
void layout_below_title(const py::object& plt);

// Where `plt.savefig` is to write for `save_path`, and what to print: for a
// str or os.PathLike naming a file without extension (or ending in "."), the
// name matplotlib would write, `name.rstrip(".") + "." +
// matplotlib.rcParams["savefig.format"]` ("noext" -> "noext.png"); any other
// value unchanged. `format` is that format when matplotlib could not read it
// back from the computed name (an empty file name: "" or "out/" -> ".png" and
// "out/.png", whose extension matplotlib does not see), else None.
struct SaveTarget {
    py::object path;
    py::object format;
};
SaveTarget save_target(const py::object& save_path);

// "📊 <what> saved → '<path>'", the path rendered as an f-string field.
void print_saved(const char* what, const py::object& path);

// The common ending of a report: `plt.savefig(target.path, dpi=200,
// bbox_inches="tight", facecolor=fig.get_facecolor())` for the save_target of
// `save_path` (with `format=target.format` when that is set), then
// `figure.close()`, then `print_saved(what, target.path)`.
void save_close_print(FigureCloser& figure, const py::object& save_path, const char* what);

}  // namespace veltranox::visualization
