// Parents that read a Linear child's weight directly instead of calling it.
#include "compression.hpp"

namespace veltranox::compression {

namespace {

// The parent types, gathered at call time; torchvision is optional here and
// imported only when a walk asks.
py::tuple direct_weight_parent_types() {
    py::list types;
    types.append(G("nn").attr("MultiheadAttention"));
    for (auto cls : optional_classes("torchvision.models.swin_transformer",
                                     {"ShiftedWindowAttention", "ShiftedWindowAttentionV2"})) {
        types.append(cls);
    }
    return py::tuple(types);
}

}  // namespace

bool weight_read_by_parent(const py::handle& parent) {
    return py::isinstance(parent, direct_weight_parent_types());
}

}  // namespace veltranox::compression
