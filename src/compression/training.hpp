// What the fine-tune loops share: the supervised loop of pruning and
// clustering, and the per-epoch line that distillation prints too.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "compression.hpp"

namespace veltranox::compression {

// "    Epoch {epoch + 1}/{epochs}  loss={avg_loss:.4f}  acc={avg_acc:.2f}%" for
// the sums of one epoch; means over batches, 0.0 when no batch ran.
inline void print_epoch_line(const py::object& epoch, const py::object& epochs, double total_loss,
                             double total_acc, long n_batches) {
    double avg_loss = n_batches > 0 ? total_loss / static_cast<double>(n_batches) : 0.0;
    double avg_acc = n_batches > 0 ? total_acc / static_cast<double>(n_batches) * 100 : 0.0;
    py::print("    Epoch " + pystr(epoch + py::int_(1)) + "/" + pystr(epochs) +
              "  loss=" + pyformat(py::float_(avg_loss), ".4f") + "  acc=" + pyformat(py::float_(avg_acc), ".2f") +
              "%");
}

// Trains a half-precision model through float32. Adam's default eps (1e-8)
// is 0 in float16, so a zero gradient gives 0/0 and turns the weights NaN;
// float32 weights (and inputs) avoid it. While the guard lives, every float16
// or bfloat16 parameter (its gradient too) and buffer of `model` is float32,
// the very tensor objects kept so that tied weights stay tied; restore(), or
// the destructor on an error's way out, rounds them back to their own dtype.
// A model without half-precision tensors is not touched, so float32 and
// float64 models train exactly as without the guard.
class HalfPrecisionAsFloat32 {
public:
    explicit HalfPrecisionAsFloat32(const py::object& model);
    HalfPrecisionAsFloat32(const HalfPrecisionAsFloat32&) = delete;
    HalfPrecisionAsFloat32& operator=(const HalfPrecisionAsFloat32&) = delete;
    ~HalfPrecisionAsFloat32();

    // Some tensor was widened: the model now expects float32 inputs.
    bool active() const { return !widened_.empty(); }
    // A floating-point tensor input as float32 while active(); anything else as is.
    py::object input(const py::object& x) const;
    // The widened tensors back in their own dtype; once.
    void restore();
    // Leaves the widened tensors float32, for a copy that is dropped after use.
    void keep_float32() { widened_.clear(); }

private:
    struct Widened {
        py::object tensor;
        py::object dtype;
        bool parameter;
    };
    std::vector<Widened> widened_;
};

// The accuracy metric of a fine-tune loop, made at the first batch that
// produced logits: a model with more classes than `num_classes` (the default
// of 10 against a 100-class head) would otherwise fail inside torchmetrics.
// Its class count is the larger of `num_classes` and the logits' width along
// the class dimension (1).
class LazyAccuracy {
public:
    LazyAccuracy(py::object num_classes, py::object device)
        : num_classes_(std::move(num_classes)), device_(std::move(device)) {}
    // The batch accuracy of the predictions `logits.argmax(1)` against `y`,
    // as a fraction.
    double operator()(const py::object& logits, const py::object& y);

private:
    py::object num_classes_;
    py::object device_;
    py::object metric_;
};

// Supervised fine-tune in place: Adam at `fine_tune_lr`, cross-entropy,
// torchmetrics multiclass accuracy (LazyAccuracy), a tqdm bar over the epochs
// and one line per epoch. With `skip_shape_errors`, a batch whose forward
// raises a RuntimeError about shapes (a pruned layer that no longer fits) is
// skipped, and an epoch whose batches were all skipped says so instead of
// reporting a loss of 0.0. A half-precision model trains through float32
// (HalfPrecisionAsFloat32) and keeps its dtype. Returns the history: one
// {"epoch", "loss", "acc"} dict per epoch.
py::list supervised_fine_tune(const py::object& model, const py::object& dataloader,
                              const py::object& fine_tune_epochs, const py::object& fine_tune_lr,
                              const py::object& device, const py::object& num_classes, bool skip_shape_errors);

}  // namespace veltranox::compression
