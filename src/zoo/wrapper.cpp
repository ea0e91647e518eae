// NLPClassifierWrapper: a Hugging Face sequence classifier called with one
// tensor of token ids, returning logits, as the image models are called.
#include "../common/class_cell.hpp"
#include "zoo.hpp"

namespace veltranox::zoo {

namespace {

// Python docstring of NLPClassifierWrapper; the class itself is assembled in make_wrapper_class.
constexpr const char* kWrapperDoc =
    "\n    Thin wrapper making HuggingFace sequence classification models look like\n"
    "    standard torchvision classifiers to the compression pipeline.\n\n"
    "    Forward signature: (input_ids: LongTensor [B, L]) → logits [B, num_classes]\n"
    "    The attention mask is derived internally from input_ids (1 where != pad_id).\n    ";

// The slots hold self, hf_model and pad_token_id in declared order. Base initialisation runs
// before either attribute is set.
py::object wrapper_init(const ClassCell& cell, std::vector<py::object>& s) {
    const py::object& self = s[0];
    init_base(cell, self);
    py::setattr(self, "model", s[1]);
    py::setattr(self, "pad_token_id", s[2]);
    return py::none();
}

// The mask is 1 wherever the id differs from the padding id, at any position.
py::object wrapper_forward(py::object self, py::object input_ids) {
    // Comparing a tensor with the padding id yields an elementwise boolean tensor: ids [[101,
    // 2023, 0, 0]] with pad 0 give [[True, True, False, False]]. A null result means Python
    // raised, so the error is rethrown.
    py::object differs = py::reinterpret_steal<py::object>(
        PyObject_RichCompare(input_ids.ptr(), self.attr("pad_token_id").ptr(), Py_NE));
    if (!differs) throw py::error_already_set();
    // The booleans become integers 1 and 0, the mask [[1, 1, 0, 0]] of the example.
    py::object mask = differs.attr("long")();
    // Only the logits of the model's output are returned.
    return self.attr("model")("input_ids"_a = input_ids, "attention_mask"_a = mask).attr("logits");
}

py::object wrapper_extra_repr(py::object self) {
    // With the default padding id the module's repr shows pad_token_id=0.
    return py::str("pad_token_id={}").format(self.attr("pad_token_id"));
}

// The cell is created empty so __init__ can close over it, and filled only after make_class, once
// the class object exists.
py::object make_wrapper_class(const py::module_& m) {
    constexpr const char* cls = "NLPClassifierWrapper";
    ClassCell cell = new_cell();
    py::object init = make_function(
        method_in_cell(cls, "__init__",
                       {arg("self"), arg("hf_model", "nn.Module"), arg("pad_token_id", "int", 0)}, "None", "",
                       cell, wrapper_init),
        m);
    py::object forward = make_function(
        method(cls, "forward", wrapper_forward, {arg("self"), arg("input_ids", "torch.Tensor")}, "torch.Tensor", ""),
        m);
    py::object extra_repr = make_function(method(cls, "extra_repr", wrapper_extra_repr, {arg("self")}, "str", ""), m);
    // Subclassing torch.nn.Module lets the wrapper be called and have its forward used as a
    // module.
    py::object wrapper = make_class(cls, py::make_tuple(m.attr("nn").attr("Module")), m, kWrapperDoc,
                                    {{"__init__", init}, {"forward", forward}, {"extra_repr", extra_repr}});
    fill_cell(cell, wrapper);
    return wrapper;
}

}  // namespace

void register_wrapper(ModuleBuilder& b) { b.add_object("NLPClassifierWrapper", make_wrapper_class); }

}  // namespace veltranox::zoo
