// Figure handling shared by the module's reports: a figure is closed on every
// path, and the saved line names the file that matplotlib actually writes.
#pragma once

#include "visualization.hpp"

#include <utility>

namespace veltranox::visualization {

// plt.close(fig) through the module's `plt`; an error of the close itself is
// dropped (it runs while another error is on its way out).
void close_figure_quietly(const py::object& fig);

// Runs `draw` on a figure that pyplot has just made. When `draw` raises, the
// figure is closed and the same exception goes on; otherwise the figure stays
// open for the caller's own closing.
template <typename F>
void close_figure_on_error(const py::object& fig, F&& draw) {
    try {
        std::forward<F>(draw)();
    } catch (...) {
        close_figure_quietly(fig);
        throw;
    }
}

// The name under which plt.savefig writes `save_path`: a text or path-like
// name without an extension gets the default format's ("report" becomes
// "report.png"); every other value is returned unchanged.
py::object saved_file_name(const py::object& save_path);

}  // namespace veltranox::visualization
