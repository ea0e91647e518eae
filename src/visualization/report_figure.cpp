#include "report_figure.hpp"

namespace veltranox::visualization {

void close_figure_quietly(const py::object& fig) {
    py::error_scope pending;  // an error on its way out stays set
    try {
        G("plt").attr("close")(fig);
    } catch (py::error_already_set&) {
        // The error that is propagating matters more than a failed close.
    }
}

py::object saved_file_name(const py::object& save_path) {
    auto os = py::module_::import("os");
    if (!py::isinstance<py::str>(save_path) && !py::isinstance(save_path, os.attr("PathLike"))) {
        return save_path;
    }
    py::object name = os.attr("fspath")(save_path);
    if (!py::isinstance<py::str>(name)) return save_path;  // bytes keep their name
    py::object ext = os.attr("path").attr("splitext")(name)[py::int_(1)];
    if (!ext.equal(py::str("")) && !ext.equal(py::str("."))) return save_path;
    py::object format = G("matplotlib").attr("rcParams")[py::str("savefig.format")];
    return name.attr("rstrip")(".") + py::str(".") + format;
}

}  // namespace veltranox::visualization
