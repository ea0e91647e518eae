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

void layout_below_title(const py::object& plt) {
    plt.attr("tight_layout")("rect"_a = py::list(py::make_tuple(0, 0, 1, 0.96)));
}

py::object written_path(const py::object& save_path) {
    auto os = py::module_::import("os");
    if (!py::isinstance<py::str>(save_path) && !py::isinstance(save_path, os.attr("PathLike"))) {
        return save_path;
    }
    py::object name = os.attr("fspath")(save_path);
    if (!py::isinstance<py::str>(name)) return save_path;  // a bytes path gets no extension from matplotlib
    py::object ext = os.attr("path").attr("splitext")(name)[py::int_(1)];
    if (!ext.equal(py::str("")) && !ext.equal(py::str("."))) return save_path;
    py::object format = G("matplotlib").attr("rcParams")[py::str("savefig.format")];
    return name.attr("rstrip")(".") + py::str(".") + format;
}

void print_saved(const char* what, const py::object& path) {
    py::print(py::str("📊 {} saved → '{}'").format(what, path));
}

void save_close_print(FigureCloser& figure, const py::object& save_path, const char* what) {
    py::object path = written_path(save_path);
    figure.plt().attr("savefig")(path, "dpi"_a = 200, "bbox_inches"_a = "tight",
                                 "facecolor"_a = figure.fig().attr("get_facecolor")());
    figure.close();
    print_saved(what, path);
}

}  // namespace veltranox::visualization
