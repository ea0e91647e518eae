// The supervised fine-tune loop shared by pruning and clustering.
#include "training.hpp"

namespace veltranox::compression {

namespace {

// A forward pass that failed because a pruned layer's shape no longer fits.
bool is_shape_error(const py::error_already_set& e) {
    return e.matches(PyExc_RuntimeError) &&
           truthy(py::str(e.value()).attr("lower")().attr("__contains__")("shape"));
}

}  // namespace

py::list supervised_fine_tune(const py::object& model, const py::object& dataloader,
                              const py::object& fine_tune_epochs, const py::object& fine_tune_lr,
                              const py::object& device, const py::object& num_classes, bool skip_shape_errors) {
    auto torch = G("torch");
    py::print("\n  [Fine-tune] " + pystr(fine_tune_epochs) + " epoch(s) at lr=" + pystr(fine_tune_lr));
    model.attr("to")(device);
    py::object optimizer = torch.attr("optim").attr("Adam")(model.attr("parameters")(), "lr"_a = fine_tune_lr);
    py::object loss_fn = G("nn").attr("CrossEntropyLoss")();
    py::object accuracy_fn =
        G("torchmetrics").attr("Accuracy")("task"_a = "multiclass", "num_classes"_a = num_classes).attr("to")(device);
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
            optimizer.attr("zero_grad")();
            py::object logits;
            try {
                logits = model(x);
            } catch (py::error_already_set& e) {
                if (!skip_shape_errors || !is_shape_error(e)) throw;
                ++n_skipped;
                continue;
            }
            py::object loss = loss_fn(logits, y);
            loss.attr("backward")();
            optimizer.attr("step")();
            total_loss += loss.attr("item")().cast<double>();
            total_acc += accuracy_fn(logits.attr("argmax")(1), y).attr("item")().cast<double>();
            ++n_batches;
        }
        const double avg_loss = n_batches > 0 ? total_loss / static_cast<double>(n_batches) : 0.0;
        const double avg_acc = n_batches > 0 ? total_acc / static_cast<double>(n_batches) * 100 : 0.0;
        py::dict entry;
        entry["epoch"] = epoch + py::int_(1);
        entry["loss"] = py::float_(avg_loss);
        entry["acc"] = py::float_(avg_acc);
        history.append(entry);
        if (n_batches == 0 && n_skipped > 0) {
            py::print("  [Fine-tune] ⚠️  Epoch " + pystr(entry["epoch"]) + ": all " + std::to_string(n_skipped) +
                      " batches were skipped.");
        } else {
            print_epoch_line(epoch, fine_tune_epochs, total_loss, total_acc, n_batches);
        }
    }
    py::print("  [Fine-tune] Done.");
    return history;
}

}  // namespace veltranox::compression
