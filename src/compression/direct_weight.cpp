// Parents that read a Linear child's weight directly instead of calling it.
#include "compression.hpp"

namespace veltranox::compression {

namespace {

// The parent types, gathered at call time; torchvision is optional here and
// imported only when a walk asks.
py::tuple direct_weight_parent_types() {
    py::list types;
    types.append(G("nn").attr("MultiheadAttention"));
    try {
        auto swin = py::module_::import("torchvision.models.swin_transformer");
        for (const char* name : {"ShiftedWindowAttention", "ShiftedWindowAttentionV2"}) {
            if (py::hasattr(swin, name)) types.append(swin.attr(name));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
    }
    return py::tuple(types);
}

}  // namespace

bool weight_read_by_parent(const py::handle& parent) {
    return py::isinstance(parent, direct_weight_parent_types());
}

}  // namespace veltranox::compression
