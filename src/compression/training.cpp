// The supervised fine-tune loop shared by pruning and clustering.
#include "training.hpp"

namespace veltranox::compression {

namespace {

// A forward pass that failed because a pruned layer's shape no longer fits.
bool is_shape_error(const py::error_already_set& e) {
    // Any RuntimeError whose message contains "shape", in any letter case, counts. Other error
    // types never do.
    return e.matches(PyExc_RuntimeError) &&
           truthy(py::str(e.value()).attr("lower")().attr("__contains__")("shape"));
}

bool is_half_precision(const py::object& dtype) {
    auto torch = G("torch");
    // Half precision means float16 or bfloat16. Any other dtype is left alone by the guard.
    return dtype.equal(torch.attr("float16")) || dtype.equal(torch.attr("bfloat16"));
}

// `t.data = t.data.to(dtype)`, and the same for its gradient when it has one:
// the tensor object stays, as Module.to() keeps it.
void set_dtype(const py::object& tensor, bool parameter, const py::object& dtype) {
    // The gradient is read before .data is reassigned. Buffers pass parameter=false and are never
    // asked for a grad.
    py::object grad = parameter ? py::object(tensor.attr("grad")) : py::object(py::none());
    tensor.attr("data") = tensor.attr("data").attr("to")(dtype);
    if (!grad.is_none()) grad.attr("data") = grad.attr("data").attr("to")(dtype);
}

}  // namespace

HalfPrecisionAsFloat32::HalfPrecisionAsFloat32(const py::object& model) {
    py::object float32 = G("torch").attr("float32");
    auto widen = [&](const py::handle& t, bool parameter) {
        py::object dtype = t.attr("dtype");
        if (!is_half_precision(dtype)) return;
        auto tensor = py::reinterpret_borrow<py::object>(t);
        // The original dtype and kind are recorded before conversion, so restore() knows what each
        // tensor goes back to.
        widened_.push_back({tensor, dtype, parameter});
        set_dtype(tensor, parameter, float32);
    };
    try {
        for (auto p : model.attr("parameters")()) widen(p, true);
        for (auto b : model.attr("buffers")()) widen(b, false);
    } catch (py::error_already_set&) {
        // A constructor that throws never runs the destructor, so the tensors already widened are
        // put back here before rethrowing.
        restore();
        throw;
    }
}

HalfPrecisionAsFloat32::~HalfPrecisionAsFloat32() {
    if (widened_.empty()) return;
    // Saves any pending Python error while restore() makes its own calls, and sets it again
    // afterwards.
    py::error_scope pending;  // an error on its way out stays set
    try {
        restore();
    } catch (py::error_already_set& e) {
        // A destructor cannot throw, so a failed restore is reported as unraisable instead.
        e.discard_as_unraisable("restoring a half-precision model's dtype");
    }
}

py::object HalfPrecisionAsFloat32::input(const py::object& x) const {
    if (!active()) return x;
    // Only floating-point tensors are cast. Integer inputs such as class indices pass through
    // unchanged.
    if (py::isinstance(x, G("torch").attr("Tensor")) && truthy(x.attr("is_floating_point")())) {
        return x.attr("float")();
    }
    return x;
}

void HalfPrecisionAsFloat32::restore() {
    std::vector<Widened> widened;
    // Swapping empties widened_ first, so a second restore() or the later destructor does nothing,
    // even if this one fails partway.
    widened.swap(widened_);
    for (const auto& w : widened) set_dtype(w.tensor, w.parameter, w.dtype);
}

double LazyAccuracy::operator()(const py::object& logits, const py::object& y) {
    if (!metric_) {
        py::object n = num_classes_;
        if (py_compare(logits.attr("dim")(), py::int_(2), Py_GE)) {
            py::object width = logits.attr("size")(1);
            // With num_classes 10 and logits of width 100, the metric gets 100 classes.
            // One-dimensional logits keep num_classes.
            n = num_classes_.is_none() ? width : builtin("max")(num_classes_, width);
        }
        metric_ = G("torchmetrics").attr("Accuracy")("task"_a = "multiclass", "num_classes"_a = n).attr("to")(device_);
    }
    return metric_(logits.attr("argmax")(1), y).attr("item")().cast<double>();
}

py::list supervised_fine_tune(const py::object& model, const py::object& dataloader,
                              const py::object& fine_tune_epochs, const py::object& fine_tune_lr,
                              const py::object& device, const py::object& num_classes, bool skip_shape_errors) {
    auto torch = G("torch");
    py::print("\n  [Fine-tune] " + pystr(fine_tune_epochs) + " epoch(s) at lr=" + pystr(fine_tune_lr));
    // The model moves before the guard is made, so the guard records and restores the tensors the
    // model holds after the move.
    model.attr("to")(device);
    HalfPrecisionAsFloat32 float32_weights(model);
    // Adam is built after widening, so its state follows the float32 parameters.
    py::object optimizer = torch.attr("optim").attr("Adam")(model.attr("parameters")(), "lr"_a = fine_tune_lr);
    py::object loss_fn = G("nn").attr("CrossEntropyLoss")();
    LazyAccuracy accuracy_fn(num_classes, device);
    py::list history;
    model.attr("train")();

    py::object epochs = G("tqdm")(builtin("range")(fine_tune_epochs), "desc"_a = "  Fine-tune");
    for (auto epoch_h : epochs) {
        py::object epoch = py::reinterpret_borrow<py::object>(epoch_h);
        double total_loss = 0.0;
        double total_acc = 0.0;
        long n_batches = 0;
        long n_skipped = 0;
        for (auto batch : dataloader) {
            auto [x_in, y_in] = unpack_pair(batch);
            py::object x = x_in.attr("to")(device, "non_blocking"_a = true);
            py::object y = y_in.attr("to")(device, "non_blocking"_a = true);
            x = float32_weights.input(x);
            optimizer.attr("zero_grad")();
            py::object logits;
            try {
                logits = model(x);
            } catch (py::error_already_set& e) {
                // Unless skipping is on and this is a shape error, the exception propagates. A
                // skipped batch adds nothing to the loss, accuracy or batch count.
                if (!skip_shape_errors || !is_shape_error(e)) throw;
                ++n_skipped;
                continue;
            }
            py::object loss = loss_fn(logits, y);
            loss.attr("backward")();
            optimizer.attr("step")();
            total_loss += loss.attr("item")().cast<double>();
            total_acc += accuracy_fn(logits, y);
            ++n_batches;
        }
        const double avg_loss = n_batches > 0 ? total_loss / static_cast<double>(n_batches) : 0.0;
        // Accuracy is a sum of fractions. Three batches summing to 2.4 give 80.0.
        const double avg_acc = n_batches > 0 ? total_acc / static_cast<double>(n_batches) * 100 : 0.0;
        py::dict entry;
        // Epochs are stored 1-based.
        entry["epoch"] = epoch + py::int_(1);
        entry["loss"] = py::float_(avg_loss);
        entry["acc"] = py::float_(avg_acc);
        history.append(entry);
        // An empty loader (nothing run, nothing skipped) still reaches print_epoch_line and prints
        // zeros.
        if (n_batches == 0 && n_skipped > 0) {
            py::print("  [Fine-tune] ⚠️  Epoch " + pystr(entry["epoch"]) + ": all " + std::to_string(n_skipped) +
                      " batches were skipped.");
        } else {
            print_epoch_line(epoch, fine_tune_epochs, total_loss, total_acc, n_batches);
        }
    }
    // Restoring here returns the model to its own dtype before it is handed back. The destructor
    // then finds nothing left to do.
    float32_weights.restore();
    py::print("  [Fine-tune] Done.");
    return history;
}

}  // namespace veltranox::compression
