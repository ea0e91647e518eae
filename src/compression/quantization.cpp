// Quantization: hand-made dynamic INT8, static INT8 and FP16.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../common/class_cell.hpp"
#include "compression.hpp"

namespace veltranox::compression {

namespace {

// ---------------------------------------------------------------------------
// _Int8Linear: one class per call of _manual_dynamic_quantize.

constexpr const char* kInt8LinearQualname = "_manual_dynamic_quantize.<locals>._Int8Linear";

// Builds the int8 copy of the weight with one scale for the whole tensor. For example, if max |w|
// is 0.5, the scale is 0.5/127 ≈ 0.003937, and a weight of -0.2 becomes round(-50.8) = -51.
py::object int8_linear_init(const ClassCell& cell, std::vector<py::object>& s) {
    py::object self = s[0];
    py::object linear = s[1];
    init_base(cell, self);
    auto torch = G("torch");
    py::object w = linear.attr("weight").attr("data").attr("float")();
    // For an all-zero weight, max |w| / 127 is 0. The 1e-8 floor keeps the division on the next
    // line finite, so every stored value is 0.
    py::object scale = w.attr("abs")().attr("max")() / py::float_(127.0);
    scale = scale.attr("clamp")("min"_a = 1e-8);
    py::object w_int8 = (w / scale).attr("round")().attr("clamp")(-128, 127).attr("to")(torch.attr("int8"));
    self.attr("register_buffer")("weight_int8", w_int8);
    // reshape(1) turns the 0-d max into a one-element buffer, so it broadcasts against the weight
    // in forward and is saved in the state dict.
    self.attr("register_buffer")("scale", scale.attr("reshape")(1));
    // The bias is the same object the source Linear held, not a quantized copy, and it may be
    // None.
    py::setattr(self, "bias", linear.attr("bias"));
    py::setattr(self, "in_features", linear.attr("in_features"));
    py::setattr(self, "out_features", linear.attr("out_features"));
    // The dtype the layer computes in: a float16 or float64 model keeps
    // running on inputs of its own dtype.
    py::setattr(self, "weight_dtype", linear.attr("weight").attr("dtype"));
    return py::none();
}

// Dequantizes on every call: the int8 weight times the scale, cast back to the source layer's
// dtype before the ordinary linear map.
py::object int8_linear_forward(py::object self, py::object x) {
    py::object w = self.attr("weight_int8").attr("float")() * self.attr("scale");
    w = w.attr("to")(self.attr("weight_dtype"));
    return G("nn").attr("functional").attr("linear")(x, w, self.attr("bias"));
}

// Shows the scale to six decimals, so a scale near the 1e-8 floor prints as 0.000000.
py::object int8_linear_extra_repr(py::object self) {
    return py::str("in_features=" + pystr(self.attr("in_features")) +
                   ", out_features=" + pystr(self.attr("out_features")) +
                   ", scale=" + pyformat(self.attr("scale").attr("item")(), ".6f"));
}

// Each call creates a fresh class object. Separate quantized models therefore never share a class.
py::object make_int8_linear_class() {
    const py::module_ m = home.module();
    auto cell = new_cell();
    const std::string q = kInt8LinearQualname;
    py::object init = make_function(
        method_in_cell(q, "__init__", {arg("self"), arg("linear", "nn.Linear")}, "None",
                       "Quantize `linear`'s weight to int8 with one scale; share its bias.", cell, int8_linear_init),
        m);
    py::object forward =
        make_function(method(q.c_str(), "forward", int8_linear_forward, {arg("self"), arg("x", "torch.Tensor")},
                             "torch.Tensor", "Linear map with the weight dequantized to float32."),
                      m);
    py::object extra_repr = make_function(
        method(q.c_str(), "extra_repr", int8_linear_extra_repr, {arg("self")}, "str",
               "Sizes and scale, for the module's repr."),
        m);
    // The class dict sets the qualified name, so the class reports itself as local to
    // _manual_dynamic_quantize even though it is built here.
    py::object cls = make_class("_Int8Linear", py::make_tuple(G("nn").attr("Module")), m,
                                "Drop-in replacement for nn.Linear with INT8-stored weights.",
                                {
                                    // A local class: its qualified name carries the enclosing function.
                                    {"__qualname__", py::str(q)},
                                    {"__init__", init},
                                    {"forward", forward},
                                    {"extra_repr", extra_repr},
                                });
    fill_cell(cell, cls);
    return cls;
}

// Depth-first over the direct children in registration order. A Linear that
// its parent reads through `.weight` instead of calling it stays a Linear: the
// INT8 module has no `weight`, so the parent's forward would fail.
void replace_linears(const py::object& module, const py::object& int8_cls, const py::object& linear_cls) {
    RecursionGuard depth(" while replacing Linear layers");
    // The children are copied into a list first, so the loop reads a fixed list while setattr
    // replaces entries in the module.
    py::list children = builtin("list")(module.attr("named_children")());
    for (auto item : children) {
        auto [name, child] = item.cast<std::pair<py::object, py::object>>();
        // The isinstance test also matches subclasses of the Linear class passed in, so those are
        // replaced too.
        if (py::isinstance(child, linear_cls)) {
            if (weight_read_by_parent(module)) continue;
            py::setattr(module, name, int8_cls(child));
        } else {
            replace_linears(child, int8_cls, linear_cls);
        }
    }
}

// Returns the same object it received, now changed, rather than a copy.
py::object manual_dynamic_quantize(py::object model) {
    py::object int8_cls = make_int8_linear_class();
    replace_linears(model, int8_cls, G("nn").attr("Linear"));
    return model;
}

// ---------------------------------------------------------------------------
// _QuantWrapper

constexpr const char* kQuantWrapperDoc =
    "\n    Thin wrapper that injects QuantStub/DeQuantStub around a model for\n"
    "    static quantization preparation and conversion.\n    ";

// Stores quant, model and dequant as attributes of the wrapper. Static quantization then sees the
// stubs as submodules around the wrapped model.
py::object quant_wrapper_init(const ClassCell& cell, std::vector<py::object>& s) {
    py::object self = s[0];
    init_base(cell, self);
    auto q = G("torch").attr("ao").attr("quantization");
    py::setattr(self, "quant", q.attr("QuantStub")());
    py::setattr(self, "model", s[1]);
    py::setattr(self, "dequant", q.attr("DeQuantStub")());
    return py::none();
}

py::object quant_wrapper_forward(py::object self, py::object x) {
    x = self.attr("quant")(x);
    x = self.attr("model")(x);
    return self.attr("dequant")(x);
}

py::object make_quant_wrapper_class(const py::module_& m) {
    auto cell = new_cell();
    py::object init = make_function(
        method_in_cell("_QuantWrapper", "__init__", {arg("self"), arg("model", "nn.Module")}, "None",
                       "Wrap `model` between a QuantStub and a DeQuantStub.", cell, quant_wrapper_init),
        m);
    py::object forward = make_function(method("_QuantWrapper", "forward", quant_wrapper_forward,
                                              {arg("self"), arg("x", "torch.Tensor")}, "torch.Tensor",
                                              "quant -> model -> dequant."),
                                       m);
    py::object cls = make_class("_QuantWrapper", py::make_tuple(G("nn").attr("Module")), m, kQuantWrapperDoc,
                                {{"__init__", init}, {"forward", forward}});
    fill_cell(cell, cls);
    return cls;
}

// ---------------------------------------------------------------------------
// Static INT8

// `X, _ = item`, with the interpreter's errors.
py::object first_of_pair(const py::handle& item) {
    // Rebuilds the messages Python gives for `a, b = item`: a non-iterable raises TypeError with
    // its type name, and a wrong count raises ValueError.
    py::iterator it;
    try {
        it = py::iter(item);
    } catch (py::error_already_set& e) {
        // Only a TypeError from iter() is reworded. Any other error from the iteration propagates
        // unchanged.
        if (!e.matches(PyExc_TypeError)) throw;
        throw py::type_error("cannot unpack non-iterable " + pystr(py::type::handle_of(item).attr("__name__")) +
                             " object");
    }
    std::vector<py::object> values;
    // At most three values are read, so an endless iterator still stops. Three values are enough
    // to report "too many". A one-item batch gives "expected 2, got 1".
    for (; it != py::iterator::sentinel() && values.size() < 3; ++it) {
        values.push_back(py::reinterpret_borrow<py::object>(*it));
    }
    if (values.size() < 2) {
        throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(values.size()) +
                              ")");
    }
    if (values.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    return values[0];
}

}  // namespace

// Returns the loader that calibration should read from. This is the loader itself, or, for a
// one-shot iterator whose first batch was read, a chain that puts that batch back in front.
py::object check_static_int8_inputs(const py::object& loader, bool read_one_shot) {
    auto builtins = py::module_::import("builtins");
    py::object it;
    py::object batch;
    bool one_shot = false;
    // Whatever fails while reading is left to the calibration, which reads
    // the same batch and raises as it always has; an empty loader too.
    run_catching_exception([&] {
        it = builtins.attr("iter")(loader);
        // iter() returning the object itself marks a one-shot iterator, such as a generator.
        // Reading from it consumes data. With read_one_shot false such a loader is left unread.
        one_shot = it.is(loader);
        if (one_shot && !read_one_shot) return;
        batch = builtins.attr("next")(it);
    });
    // If nothing was read (an empty loader, a failing iter or next, or a skipped one-shot
    // iterator), the loader is returned as it came.
    if (!batch) return loader;
    // A one-shot iterator has lost the batch just read: it goes back in front.
    py::object rest = one_shot ? py::module_::import("itertools").attr("chain")(py::make_tuple(batch), it) : loader;
    py::object inputs;
    if (!run_catching_exception([&] { inputs = first_of_pair(batch); })) return rest;
    // Only a tensor input is checked. Integer tensors, such as token ids, are refused. Inputs that
    // are not tensors pass through unchecked.
    if (py::isinstance(inputs, G("torch").attr("Tensor")) && !truthy(inputs.attr("is_floating_point")())) {
        throw py::value_error("Static INT8 needs floating-point inputs, got " + pystr(inputs.attr("dtype")) +
                              "; use quant_mode 'dynamic' for models that take token ids.");
    }
    return rest;
}

namespace {

// int8 kernels take float32: a float16 or float64 model is converted, in place.
void to_float32(const py::object& model) {
    // Integer tensors are skipped by other_float, so an integer buffer alone never triggers a
    // conversion.
    auto torch = G("torch");
    py::object float32 = torch.attr("float32");
    auto other_float = [&](const py::handle& t) {
        return truthy(t.attr("is_floating_point")()) && !py::object(t.attr("dtype")).is(float32);
    };
    for (const char* kind : {"parameters", "buffers"}) {
        for (auto t : model.attr(kind)()) {
            if (other_float(t)) {
                // The first floating tensor that is not float32 converts the whole model in one
                // to() call; the loop then stops.
                model.attr("to")(float32);
                return;
            }
        }
    }
}

py::object apply_static_quantization(py::object model, py::object calibration_loader,
                                     py::object num_calibration_batches) {
    to_float32(model);
    // The dynamic copy is taken after the float32 cast, so it sees float32 weights. It is also
    // taken before prepare/convert change `model` in place, so it still holds plain Linear layers.
    py::object eval_model = G("_manual_dynamic_quantize")(G("copy").attr("deepcopy")(model));
    py::object wrapped = G("_QuantWrapper")(model);
    wrapped.attr("eval")();
    auto q = G("torch").attr("ao").attr("quantization");
    py::setattr(wrapped, "qconfig", q.attr("get_default_qconfig")("fbgemm"));
    q.attr("prepare")(wrapped, "inplace"_a = true);

    // The message prints the requested count, which may exceed the batches the loader actually
    // has.
    py::print("  [Static] Calibrating on " + pystr(num_calibration_batches) + " batches...");
    long long passes = 0;
    {
        auto torch = G("torch");
        ContextGuard no_grad(torch.attr("no_grad")());
        for (auto item : calibration_loader) {
            // Each item is unpacked before the count check. With num_calibration_batches 2,
            // batches 0 and 1 run, and a third item, if the loader has one, is read and unpacked
            // before the break.
            py::object x = first_of_pair(item);
            if (py::int_(passes) >= num_calibration_batches) break;
            if (py::isinstance(x, torch.attr("Tensor")) && truthy(x.attr("is_floating_point")())) {
                // Floating inputs are cast to float32 to match the model after to_float32. Tensors
                // of other dtypes are passed as they are.
                x = x.attr("float")();
            }
            wrapped(x);
            ++passes;
        }
    }
    // Observers that saw no data give every activation a meaningless range:
    // the converted model would output nothing but zeros.
    if (passes == 0) {
        PyErr_SetString(PyExc_RuntimeError,
                        "Static quantization ran no calibration batch; give a dataloader with at least one batch "
                        "and num_calibration_batches >= 1.");
        throw py::error_already_set();
    }
    q.attr("convert")(wrapped, "inplace"_a = true);
    py::print("  [Static] INT8 conversion done.");
    py::print("  [Static] Attaching dynamic-quant eval model (residual-safe).");
    // The dynamic INT8 copy is attached to the converted wrapper under `_eval_model`.
    py::setattr(wrapped, "_eval_model", eval_model);
    return wrapped;
}

// ---------------------------------------------------------------------------
// Entry

std::size_t count_linears(const py::object& model) {
    auto linear = G("nn").attr("Linear");
    std::size_t n = 0;
    // modules() yields the model itself and every descendant, so a model that is itself a Linear
    // is counted too.
    for (auto m : model.attr("modules")()) {
        if (py::isinstance(m, linear)) ++n;
    }
    return n;
}

py::object apply_quantization(py::object model, py::object dataloader, py::object mode,
                              py::object num_calibration_batches) {
    // Mode names are case-sensitive: 'Dynamic' is refused with ValueError.
    py::set valid_modes;
    valid_modes.add(py::str("dynamic"));
    valid_modes.add(py::str("static"));
    valid_modes.add(py::str("fp16"));
    if (!valid_modes.contains(mode)) {
        throw py::value_error("mode must be one of " + pystr(valid_modes) + ", got '" + pystr(mode) + "'");
    }
    // Refused before any work: token ids cannot pass the input QuantStub.
    py::object calibration_loader = dataloader;
    // Only static mode checks the inputs, and it reads a one-shot loader's first batch too.
    // Calibration then uses the returned loader, which still yields that batch.
    if (mode.equal(py::str("static"))) calibration_loader = check_static_int8_inputs(dataloader, true);
    // Failing to set the quantized engine is ignored, and quantization continues without it.
    run_catching_exception([] { G("torch").attr("backends").attr("quantized").attr("engine") = "fbgemm"; });
    py::print("\n[Quantization] Applying '" + pystr(mode) + "' quantization...");

    // Every mode works on a deep copy in eval mode, so the caller's model is left unchanged.
    py::object model_copy = G("copy").attr("deepcopy")(model);
    model_copy.attr("eval")();
    py::object quantized;
    if (mode.equal(py::str("dynamic"))) {
        const auto linears_before = count_linears(model_copy);
        quantized = G("_manual_dynamic_quantize")(model_copy);
        // The count does not fall when every Linear is read through `.weight` by its parent, or
        // when the model has none. In either case the copy comes back as it was.
        if (count_linears(quantized) >= linears_before) {
            py::print("  [Quantization] ⚠️  No nn.Linear layer was converted; the model is returned unchanged.");
        }
    } else if (mode.equal(py::str("static"))) {
        // Static INT8 runs on the CPU, so the copy is moved there before calibration.
        quantized = G("_apply_static_quantization")(model_copy.attr("cpu")(), calibration_loader,
                                                   num_calibration_batches);
    } else {
        quantized = model_copy.attr("to")(G("torch").attr("float16"));
    }
    py::print("[Quantization] '" + pystr(mode) + "' quantization done.\n");
    return quantized;
}

}  // namespace

void register_quantization(ModuleBuilder& b) {
    // These names match the ones the functions above look up through G: _manual_dynamic_quantize,
    // _QuantWrapper and _apply_static_quantization.
    b.add(def("_manual_dynamic_quantize", manual_dynamic_quantize, {arg("model", "nn.Module")}, "nn.Module",
              "Replace every nn.Linear inside `model` by an INT8-weight module, in place.\n\n"
              "Each weight is stored as int8 with one float32 scale (max |w| / 127) and is\n"
              "dequantized at every forward; returns `model` itself."));
    b.add_object("_QuantWrapper", make_quant_wrapper_class);
    b.add(def("_apply_static_quantization", apply_static_quantization,
              {arg("model", "nn.Module"), arg("calibration_loader", "DataLoader"),
               arg("num_calibration_batches", "int")},
              "nn.Module",
              "Static INT8 (fbgemm) of `model`, changed in place and returned wrapped in _QuantWrapper.\n\n"
              "The wrapper carries `_eval_model`, a dynamic INT8 copy that runs architectures\n"
              "the converted graph cannot (residual additions)."));
    b.add(def("apply_quantization", apply_quantization,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("mode", "str", "dynamic"),
               arg("num_calibration_batches", "int", 100)},
              "nn.Module",
              "Quantize a deep copy of `model`: mode 'dynamic' (INT8 Linear weights),\n"
              "'static' (calibrated INT8 on the CPU) or 'fp16'.\n\n"
              "Static INT8 quantizes the inputs too: when the first batch's inputs are not floating\n"
              "point (token ids), it raises ValueError before calibrating."));
}

}  // namespace veltranox::compression
