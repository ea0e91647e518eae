// What the supervised and distillation fine-tune loops share: the per-epoch
// line.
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

}  // namespace veltranox::compression
