// GPTQ weight quantization of Linear layers.
#include <cstdint>
#include <string>
#include <utility>

#include "compression.hpp"

namespace veltranox::compression {

namespace {

py::slice all() { return py::slice(); }
// range_of(a, b) builds the Python slice a:b with no step, and from(a) builds a:, both from Python
// ints, for the two-axis indexing below.
py::slice range_of(std::int64_t start, std::int64_t stop) {
    return py::slice(py::int_(start), py::int_(stop), py::none());
}
py::slice from(std::int64_t start) { return py::slice(py::int_(start), py::none(), py::none()); }

// Python's `a >= b` / `a < b` on any two objects.
bool ge(const py::object& a, const py::object& b) { return a >= b; }
bool lt(const py::object& a, const py::object& b) { return a < b; }

// Indexes with the tuple (a, b), as Python's t[a, b] does, so that a column W[:, j] or a sub-block
// U[a:b, c:] is one subscript call.
py::object at(const py::object& t, const py::object& a, const py::object& b) { return t[py::make_tuple(a, b)]; }

// Raised as a pending Python error, so that `except Exception` in C++ sees it too.
[[noreturn]] void raise_value_error(const std::string& msg) {
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
}

// ---------------------------------------------------------------------------
// Activation collection

// One layer input as rows of features, always a copy of the caller's tensor:
// a later in-place change of the layer input must not reach what was kept.
// A Linear acts on the last dimension whatever the rank (N,H,W,C inputs of
// window-attention blocks included), so its rows are rows of that dimension.
py::object input_rows(const py::object& module, const py::object& input) {
    // For a float32 tensor detach() and float() may hand back the caller's data itself rather than
    // a copy, which is why the storage check at the end is needed.
    py::object x = input.attr("detach")().attr("float")();
    const auto ndim = x.attr("ndim").cast<std::int64_t>();
    // Every leading dimension is flattened into rows, e.g. an input of shape (8, 7, 7, 96) becomes
    // (392, 96).
    if (py::isinstance(module, G("nn").attr("Linear")) && ndim >= 1) {
        x = x.attr("reshape")(-1, x.attr("shape")[py::int_(-1)]);
    } else if (ndim == 4) {
        // A 4-D input to any other module is taken as N,C,H,W: channels are moved last, so (2, 64,
        // 8, 8) becomes (128, 64).
        x = x.attr("permute")(0, 2, 3, 1).attr("reshape")(-1, x.attr("shape")[py::int_(1)]);
    } else if (ndim == 3) {
        // A 3-D input (B, T, C) becomes (B*T, C); other ranks of non-Linear inputs keep their
        // shape.
        x = x.attr("reshape")(-1, x.attr("shape")[py::int_(2)]);
    }
    x = x.attr("cpu")();
    auto storage_ptr = [](const py::object& t) { return t.attr("untyped_storage")().attr("data_ptr")(); };
    // When the rows still sit in the input's storage (a CPU float32 input whose reshape is a
    // view), cloning cuts the link; a GPU input was already copied by cpu().
    if (storage_ptr(x).equal(storage_ptr(input))) x = x.attr("clone")();
    return x;
}

// Rows from every hooked forward call are concatenated along dim 0; None when no module has the
// name or no batch produced rows.
py::object collect_input_activations(py::object model, py::object target_layer_name, py::object dataloader,
                                     py::object device, py::object num_batches) {
    py::list collected;
    // The captured py::list refers to the same Python list as `collected`, so rows appended by the
    // hook are visible after the loop.
    py::cpp_function hook(
        [collected](py::object module, py::tuple inp, py::object /*out*/) mutable {
            // Only the first positional argument of the forward call is recorded.
            collected.append(input_rows(module, inp[0]));
        },
        py::name("_hook"));

    py::object handle;
    // Only the first module whose name matches gets a hook.
    for (auto item : model.attr("named_modules")()) {
        auto [name, module] = item.cast<std::pair<py::object, py::object>>();
        if (name.equal(target_layer_name)) {
            handle = module.attr("register_forward_hook")(hook);
            break;
        }
    }
    // An absent name returns None before any batch is run.
    if (!handle) return py::none();

    // The model is left in eval mode afterwards.
    model.attr("eval")();
    {
        HandleGuard remove(handle);
        ContextGuard no_grad(G("torch").attr("no_grad")());
        auto list_or_tuple = py::make_tuple(builtin("list"), builtin("tuple"));
        long long i = 0;
        for (auto batch_h : dataloader) {
            // The check runs after a batch is fetched: with num_batches = 2, batches 0 and 1 run
            // and the third is fetched only to stop.
            if (py::int_(i) >= num_batches) break;
            ++i;
            py::object batch = py::reinterpret_borrow<py::object>(batch_h);
            // A list or tuple batch is taken as (inputs, labels, ...) and only element 0 is used;
            // any other batch is the input itself.
            py::object x = py::isinstance(batch, list_or_tuple) ? py::object(batch[py::int_(0)]) : batch;
            x = x.attr("to")(device);
            // Float inputs take the dtype of the model's first parameter; integer inputs such as
            // token ids are left as they are.
            if (x.attr("is_floating_point")().cast<bool>()) {
                try {
                    py::object dtype = builtin("next")(model.attr("parameters")()).attr("dtype");
                    x = x.attr("to")("dtype"_a = dtype);
                } catch (py::error_already_set& e) {
                    // A model without parameters makes next() raise StopIteration, and then the
                    // input keeps its dtype.
                    if (!e.matches(PyExc_StopIteration)) throw;
                }
            }
            // A batch the model cannot run adds nothing; the others still count.
            run_catching_exception([&] { model(x); });
        }
    }
    // An empty loader, or one where every batch failed, yields None.
    if (collected.empty()) return py::none();
    // The rows of all batches are stacked, e.g. two batches giving 100 and 60 rows of 768 features
    // give a (160, 768) tensor.
    return G("torch").attr("cat")(collected, "dim"_a = 0);
}

// ---------------------------------------------------------------------------
// Quantizer

// Factor that spreads a column's rounding error over the columns after it: the
// upper Cholesky factor of H⁻¹. Row j of it, divided by its diagonal, gives the
// optimal update of the later columns given that the columns before j are fixed
// already (rows of H⁻¹ itself are right for the first column only). When H is
// not positive definite, a diagonal stand-in: no error is spread and every
// column is rounded on its own.
// H is taken over and released as soon as it is factored, so that no more
// than two [in, in] matrices live at once (2.5 GB each for a Linear with
// 25,088 inputs).
py::object error_factor(py::object H) {
    auto torch = G("torch");
    // Copied before factoring, since H is dropped inside the lambda; only the fallback uses it.
    py::object diagonal = H.attr("diagonal")().attr("clone")();
    py::object factor;
    // A false result, e.g. when Cholesky rejects a matrix that is not positive definite, selects
    // the diagonal fallback.
    const bool ok = run_catching_exception([&] {
        py::object L = torch.attr("linalg").attr("cholesky")(H);
        // The caller moved its H in, so clearing this local can free the matrix before H_inv is
        // made.
        H = py::object();
        py::object H_inv = torch.attr("cholesky_inverse")(L);
        L = py::object();
        factor = torch.attr("linalg").attr("cholesky")(H_inv, "upper"_a = true);
    });
    // Each diagonal entry d becomes 1/max(d, 1e-8), e.g. 4.0 gives 0.25; off-diagonal entries are
    // zero.
    if (!ok) factor = torch.attr("diag")(py::float_(1.0) / diagonal.attr("clamp")("min"_a = 1e-8));
    return factor;
}

py::object gptq_quantize_linear(py::object weight, py::object activations, py::object bits, py::object block_size,
                                py::object percdamp) {
    auto torch = G("torch");
    // operator.index accepts only integer-like block sizes; a float such as 128.0 raises
    // TypeError.
    auto index = py::module_::import("operator").attr("index");
    if (bits < py::int_(1)) raise_value_error("bits must be at least 1, got " + pystr(bits));
    if (block_size < py::int_(1)) raise_value_error("block_size must be at least 1, got " + pystr(block_size));
    const auto step = index(block_size).cast<std::int64_t>();

    // A float32 copy, so the caller's weight tensor is never changed.
    py::object W = weight.attr("float")().attr("clone")();
    const auto d_in = W.attr("shape")[py::int_(1)].cast<std::int64_t>();
    // Number of grid levels, e.g. 16 for 4 bits.
    py::object n_vals = builtin("pow")(2, bits);
    py::object X = activations.attr("float")().attr("to")(W.attr("device"));
    const auto n_rows = X.attr("shape")[py::int_(0)].cast<std::int64_t>();
    // Raised as Python itself would for 2.0 / 0, since H is averaged over the rows.
    if (n_rows == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
        throw py::error_already_set();
    }
    // H = (2/N)·XᵀX, of shape [in, in].
    py::object H = py::float_(2.0 / static_cast<double>(n_rows)) * X.attr("T").attr("matmul")(X);
    // The damping adds percdamp times the mean diagonal to every diagonal entry, e.g. 0.01 × 3.0 =
    // 0.03, making the Cholesky factorisation more likely to succeed.
    py::object damp = percdamp * H.attr("diagonal")().attr("mean")();
    H.attr("diagonal")().attr("add_")(damp);
    // Moved so that error_factor holds the only reference and can release it.
    py::object U = error_factor(std::move(H));

    // True division gives float bounds: for 4 bits, lo = -8.0 and hi = 7.0.
    py::object lo = -(n_vals / py::int_(2));
    py::object hi = n_vals / py::int_(2) - py::int_(1);
    py::object two = py::float_(2.0);
    py::object W_quant = W.attr("clone")();
    // Columns go in blocks of `step`, the last one shorter: d_in = 300 with step 128 gives 0–128,
    // 128–256 and 256–300.
    for (std::int64_t col_start = 0; col_start < d_in; col_start += step) {
        const std::int64_t col_end = std::min(col_start + step, d_in);
        const std::int64_t width = col_end - col_start;
        py::object W_block = at(W_quant, all(), range_of(col_start, col_end)).attr("clone")();
        py::object U_block = at(U, range_of(col_start, col_end), range_of(col_start, col_end));
        py::object quant_errors = torch.attr("zeros_like")(W_block);
        for (std::int64_t j = 0; j < width; ++j) {
            // Lets Ctrl-C interrupt a loop that runs once per input column.
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            py::int_ jj(j);
            py::object w_col = at(W_block, all(), jj).attr("clone")();
            // Each column gets its own scale 2·max|w|/2^bits: max 0.8 with 4 bits gives 0.1, so w
            // = 0.37 rounds to 4 and dequantizes to 0.4; the grid stops at +7 steps, so 0.8
            // becomes 0.7.
            py::object w_max = w_col.attr("abs")().attr("max")().attr("clamp")("min"_a = 1e-8);
            py::object scale = two * w_max / n_vals;
            py::object w_int = (w_col / scale).attr("round")().attr("clamp")(lo, hi);
            py::object w_dequant = w_int * scale;
            // The error is scaled by the inverse of U's diagonal entry, clamped like the scales so
            // that it never divides by zero.
            py::object err_col = (w_col - w_dequant) / at(U_block, jj, jj).attr("clamp")("min"_a = 1e-8);
            quant_errors[py::make_tuple(all(), jj)] = err_col;
            W_block[py::make_tuple(all(), jj)] = w_dequant;
            // Only the columns after j inside this block are corrected at once, by the outer
            // product of the error with row j of U.
            if (j + 1 < width) {
                at(W_block, all(), from(j + 1))
                    .attr("sub_")(torch.attr("outer")(err_col, at(U_block, jj, from(j + 1))));
            }
        }
        // The block is written back before its errors are spread further.
        W_quant[py::make_tuple(all(), range_of(col_start, col_end))] = W_block;
        // The columns after the block receive the block's errors in one matrix product with the
        // matching rows of U.
        if (col_end < d_in) {
            at(W_quant, all(), from(col_end))
                .attr("sub_")(quant_errors.attr("matmul")(at(U, range_of(col_start, col_end), from(col_end))));
        }
    }
    // A float32 tensor on the weight's device; the driver casts it to the layer's dtype.
    return W_quant;
}

// ---------------------------------------------------------------------------
// Driver

bool has_children(const py::object& module) {
    // Returns on the first child without walking the rest.
    for (auto child : module.attr("children")()) {
        (void)child;
        return true;
    }
    return false;
}

// Only leaf Linears qualify, and both sizes must reach the minimum: with 64, Linear(768, 10) is
// left out.
py::list automatic_targets(const py::object& model, const py::object& min_layer_size) {
    auto linear = G("nn").attr("Linear");
    py::list names;
    for (auto item : model.attr("named_modules")()) {
        auto [name, module] = item.cast<std::pair<py::object, py::object>>();
        if (!py::isinstance(module, linear) || has_children(module)) continue;
        if (ge(module.attr("in_features"), min_layer_size) && ge(module.attr("out_features"), min_layer_size)) {
            names.append(name);
        }
    }
    return names;
}

py::object apply_gptq_quantization(py::object model, py::object dataloader, py::object device, py::object bits,
                                   py::object num_calibration_batches, py::object block_size,
                                   py::object min_layer_size, py::object target_layers) {
    py::print("\n[GPTQ] Applying " + pystr(bits) + "-bit Hessian-corrected quantization...");
    py::print("  Calibration batches: " + pystr(num_calibration_batches) + "  Block size: " + pystr(block_size));
    // All work happens on a copy moved to `device`; the caller's model is never touched.
    py::object model_copy = G("copy").attr("deepcopy")(model).attr("to")(device);
    model_copy.attr("eval")();
    // Names come from the copy; they match those of the original.
    if (target_layers.is_none()) target_layers = automatic_targets(model_copy, min_layer_size);

    long long quantized = 0;
    for (auto name_h : target_layers) {
        py::object layer_name = py::reinterpret_borrow<py::object>(name_h);
        py::print("  Quantizing " + pystr(layer_name) + "...", "end"_a = " ", "flush"_a = true);
        py::object X =
            G("_collect_input_activations")(model_copy, layer_name, dataloader, device, num_calibration_batches);
        // Fewer than two activation rows skip the layer.
        if (X.is_none() || lt(X.attr("shape")[py::int_(0)], py::int_(2))) {
            py::print("skipped (no activations)");
            continue;
        }
        // A model that is itself a Linear is listed under the empty name.
        py::object layer = resolve_layer(model_copy, layer_name);
        if (!py::isinstance(layer, G("nn").attr("Linear"))) {
            py::print("skipped (not Linear)");
            continue;
        }
        try {
            py::object weight = layer.attr("weight");
            // percdamp is not passed here, so its default of 0.01 applies.
            py::object W_quant = G("_gptq_quantize_linear")(weight.attr("data"), X.attr("to")(device),
                                                            "bits"_a = bits, "block_size"_a = block_size);
            // NaN or infinite activations poison the whole result; the layer
            // keeps its weight rather than being reported done with NaNs.
            if (!G("torch").attr("isfinite")(W_quant).attr("all")().cast<bool>()) {
                raise_value_error("quantized weight is not finite (NaN or infinite activations)");
            }
            // The dequantized weight goes back in the layer's own dtype.
            weight.attr("data") = W_quant.attr("to")(weight.attr("dtype"));
            ++quantized;
            py::print("done  (" + pystr(layer.attr("in_features")) + "×" + pystr(layer.attr("out_features")) + ")");
        } catch (py::error_already_set& e) {
            // Only Exception subclasses count as a failed layer; KeyboardInterrupt and other
            // BaseExceptions propagate.
            if (!e.matches(PyExc_Exception)) throw;
            py::print("failed (" + error_message(e) + ")");
        }
    }
    // The total counts every target, skipped and failed ones included.
    py::print("[GPTQ] Done.  Layers quantized: " + std::to_string(quantized) + "/" +
              std::to_string(py::len(target_layers)) + "\n");

    py::dict report;
    report["layers_quantized"] = py::int_(quantized);
    report["bits"] = bits;
    py::setattr(model_copy, "_gptq_report", report);
    return model_copy;
}

}  // namespace

// The two underscore helpers are bound as module globals too, and the driver reaches them through
// G.
void register_gptq(ModuleBuilder& b) {
    b.add(def("_collect_input_activations", collect_input_activations,
              {arg("model", "nn.Module"), arg("target_layer_name", "str"), arg("dataloader", "DataLoader"),
               arg("device", "str"), arg("num_batches", "int", 16)},
              "Optional[torch.Tensor]",
              "Inputs of the named sub-module over the first `num_batches` batches, as float32\n"
              "CPU rows of input features; None when the name is absent or nothing was seen."));
    b.add(def("_gptq_quantize_linear", gptq_quantize_linear,
              {arg("weight", "torch.Tensor"), arg("activations", "torch.Tensor"), arg("bits", "int", 4),
               arg("block_size", "int", 128), arg("percdamp", "float", 0.01)},
              "torch.Tensor",
              "GPTQ of one Linear weight [out, in] against its inputs [N, in]: columns rounded\n"
              "one by one onto a symmetric `bits`-bit grid of their own, each rounding error\n"
              "compensated on the columns not yet rounded. Returns the float32 dequantized weight."));
    b.add(def("apply_gptq_quantization", apply_gptq_quantization,
              {arg("model", "nn.Module"), arg("dataloader", "DataLoader"), arg("device", "str"),
               arg("bits", "int", 4), arg("num_calibration_batches", "int", 16), arg("block_size", "int", 128),
               arg("min_layer_size", "int", 64), arg("target_layers", "Optional[List[str]]", py::none())},
              "nn.Module",
              "GPTQ-quantize the Linear layers of a deep copy of `model`, one after the other.\n\n"
              "Targets are `target_layers` or every leaf Linear with both sizes >= min_layer_size.\n"
              "The copy carries _gptq_report = {'layers_quantized', 'bits'}."));
}

}  // namespace veltranox::compression
