// What the fine-tune loops share: the supervised loop of pruning and
// clustering, and the per-epoch line that distillation prints too.
#pragma once

#include <string>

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

// Supervised fine-tune in place: Adam at `fine_tune_lr`, cross-entropy,
// torchmetrics multiclass accuracy, a tqdm bar over the epochs and one line per
// epoch. With `skip_shape_errors`, a batch whose forward raises a RuntimeError
// about shapes (a pruned layer that no longer fits) is skipped, and an epoch
// whose batches were all skipped says so instead of reporting a loss of 0.0.
// Returns the history: one {"epoch", "loss", "acc"} dict per epoch.
py::list supervised_fine_tune(const py::object& model, const py::object& dataloader,
                              const py::object& fine_tune_epochs, const py::object& fine_tune_lr,
                              const py::object& device, const py::object& num_classes, bool skip_shape_errors);

}  // namespace veltranox::compression
