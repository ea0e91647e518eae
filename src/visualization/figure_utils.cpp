#include "figure_utils.hpp"

#include <exception>
#include <utility>

namespace veltranox::visualization {

FigureCloser::FigureCloser(py::object plt, py::object fig) : plt_(std::move(plt)), fig_(std::move(fig)) {}

FigureCloser::~FigureCloser() {
    if (!open_) return;
    py::error_scope pending;  // an error on its way out stays set
    try {
        plt_.attr("close")(fig_);
    } catch (const std::exception&) {
        // The error that brought us here is the one the caller must see.
    }
}

void FigureCloser::close() {
    open_ = false;
    plt_.attr("close")(fig_);
}

void leave_room_for_bar_labels(const py::object& ax, const py::object& heights) {
    if (py::len(heights) == 0) return;
    py::object tallest = builtin("max")(heights);
    if (!py_compare(tallest, py::int_(0), Py_GT)) return;
    if (!py::module_::import("math").attr("isfinite")(tallest).cast<bool>()) return;
    py::object top = tallest * py::float_(1.15);
    // set_ybound keeps autoscaling as it was; the bottom is the autoscaled one.
    if (py_compare(top, ax.attr("get_ybound")()[py::int_(1)], Py_GT)) ax.attr("set_ybound")("upper"_a = top);
}

py::object annotate_below_tick_labels(const py::object& ax, const py::object& text, const py::dict& kwargs) {
    // The labels start below the axes after the tick's outer length and its
    // pad; two lines of them are about 2.45 x their font size high. Measured
    // in points, the offset holds at any figure size.
    py::object tick = ax.attr("xaxis").attr("get_major_ticks")()[py::int_(0)];
    const double hang = tick.attr("get_tick_padding")().cast<double>() + tick.attr("get_pad")().cast<double>();
    const double label_size = tick.attr("label1").attr("get_fontsize")().cast<double>();
    const double below = hang + 2.5 * label_size + 2.0;
    return ax.attr("annotate")(text, "xy"_a = py::make_tuple(0.5, 0), "xycoords"_a = "axes fraction",
                               "xytext"_a = py::make_tuple(0, -below), "textcoords"_a = "offset points",
                               "ha"_a = "center", "va"_a = "top", **kwargs);
}

void layout_below_title(const py::object& plt) {
    plt.attr("tight_layout")("rect"_a = py::list(py::make_tuple(0, 0, 1, 0.96)));
}

SaveTarget save_target(const py::object& save_path) {
    auto os = py::module_::import("os");
    SaveTarget target{save_path, py::none()};
    if (!py::isinstance<py::str>(save_path) && !py::isinstance(save_path, os.attr("PathLike"))) return target;
    py::object name = os.attr("fspath")(save_path);
    if (!py::isinstance<py::str>(name)) return target;  // a bytes path gets no extension from matplotlib
    auto extension = [&os](const py::object& path) -> py::object {
        return os.attr("path").attr("splitext")(path)[py::int_(1)];
    };
    py::object ext = extension(name);
    if (!ext.equal(py::str("")) && !ext.equal(py::str("."))) return target;
    py::object format = G("matplotlib").attr("rcParams")[py::str("savefig.format")];
    target.path = name.attr("rstrip")(".") + py::str(".") + format;
    // splitext takes a leading dot for part of the name: ".png" has no
    // extension, and matplotlib, left to guess, would write ".png.png".
    if (!extension(target.path).equal(py::str(".") + format)) target.format = format;
    return target;
}

void print_saved(const char* what, const py::object& path) {
    py::print(py::str("📊 {} saved → '{}'").format(what, path));
}

void save_close_print(FigureCloser& figure, const py::object& save_path, const char* what) {
    const SaveTarget target = save_target(save_path);
    py::dict options("dpi"_a = 200, "bbox_inches"_a = "tight", "facecolor"_a = figure.fig().attr("get_facecolor")());
    if (!target.format.is_none()) options["format"] = target.format;
    figure.plt().attr("savefig")(target.path, **options);
    figure.close();
    print_saved(what, target.path);
}

}  // namespace veltranox::visualization
