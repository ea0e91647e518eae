// Knowledge-distillation fine-tune: a copy of the student learns from the
// labels and from the temperature-softened outputs of a copy of the teacher.
#include "compression.hpp"
#include "training.hpp"

namespace veltranox::compression {

namespace {

// The dtype of the model's first parameter; none for a model without any.
py::object first_parameter_dtype(const py::object& model) {
    for (auto p : model.attr("parameters")()) return p.attr("dtype");
    return py::object();
}

py::object fine_tune_with_distillation(py::object student, py::object teacher, py::object dataloader,
                                       py::object num_classes, py::object epochs, py::object lr, py::object device,
                                       py::object temperature, py::object alpha) {
    // A temperature of 0 divides the logits by zero and a negative one
    // inverts the soft targets: both train on NaN or nonsense silently.
    // `not T > 0` also turns away NaN.
    if (!(temperature > py::int_(0))) {
        throw py::value_error("temperature must be positive, got " + pystr(temperature));
    }
    auto torch = G("torch");
    auto nn = G("nn");
    auto copy = G("copy");

    py::object student_ft = copy.attr("deepcopy")(student).attr("to")(device);
    py::object teacher_ft = copy.attr("deepcopy")(teacher).attr("to")(device);
    teacher_ft.attr("eval")();
    student_ft.attr("train")();
    // A half-precision student trains through float32 and is handed back in
    // its dtype; a half-precision teacher copy, dropped at the end, simply
    // runs in float32 too, so that both take the same float32 inputs.
    HalfPrecisionAsFloat32 float32_student(student_ft);
    HalfPrecisionAsFloat32(teacher_ft).keep_float32();

    py::object optimizer = torch.attr("optim").attr("Adam")(student_ft.attr("parameters")(), "lr"_a = lr);
    py::object ce_loss = nn.attr("CrossEntropyLoss")();
    py::object kl_loss = nn.attr("KLDivLoss")("reduction"_a = "batchmean");
    LazyAccuracy accuracy_fn(num_classes, device);

    py::print("\n  [KD Fine-tune] " + pystr(epochs) + " epoch(s)  T=" + pystr(temperature) + "  α=" + pystr(alpha) +
              "  lr=" + pystr(lr));
    py::print("  [KD Fine-tune] Loss = " + pyformat(alpha, ".1f") + "×CE + " + pyformat(py::int_(1) - alpha, ".1f") +
              "×T²×KL(teacher‖student)");

    py::object t_squared = py::reinterpret_steal<py::object>(
        PyNumber_Power(temperature.ptr(), py::int_(2).ptr(), Py_None));
    if (!t_squared) throw py::error_already_set();
    py::object soft_weight = py::float_(1.0) - alpha;

    py::object range = G("tqdm")(builtin("range")(epochs), "desc"_a = "  KD Fine-tune");
    for (auto epoch : range) {
        double total_loss = 0.0;
        double total_acc = 0.0;
        long n_batches = 0;
        student_ft.attr("train")();
        for (auto batch : dataloader) {
            auto [x_in, y_in] = unpack_pair(batch);
            py::object X = x_in.attr("to")(device, "non_blocking"_a = true);
            py::object y = y_in.attr("to")(device, "non_blocking"_a = true);
            // Float inputs follow the student's dtype (float32 while a
            // half-precision student trains through float32, float64 for a
            // float64 one); token ids are never cast.
            if (truthy(X.attr("is_floating_point")())) {
                py::object dtype = first_parameter_dtype(student_ft);
                if (dtype) X = X.attr("to")("dtype"_a = dtype);
            }
            py::object teacher_logits;
            {
                ContextGuard no_grad(torch.attr("no_grad")());
                teacher_logits = teacher_ft(X).attr("float")();
            }
            py::object student_logits = student_ft(X).attr("float")();

            py::object hard_loss = ce_loss(student_logits, y);
            py::object p_teacher = torch.attr("softmax")(teacher_logits / temperature, "dim"_a = 1);
            py::object log_p_student = torch.attr("log_softmax")(student_logits / temperature, "dim"_a = 1);
            py::object soft_loss = kl_loss(log_p_student, p_teacher) * t_squared;
            py::object loss = alpha * hard_loss + soft_weight * soft_loss;

            optimizer.attr("zero_grad")();
            loss.attr("backward")();
            optimizer.attr("step")();

            total_loss += loss.attr("item")().cast<double>();
            total_acc += accuracy_fn(student_logits, y);
            n_batches += 1;
        }
        print_epoch_line(py::reinterpret_borrow<py::object>(epoch), epochs, total_loss, total_acc, n_batches);
    }
    float32_student.restore();
    py::print("  [KD Fine-tune] Done.");
    return student_ft;
}

}  // namespace

void register_distillation(ModuleBuilder& b) {
    b.add(def("fine_tune_with_distillation", fine_tune_with_distillation,
              {arg("student", "nn.Module"), arg("teacher", "nn.Module"), arg("dataloader", "DataLoader"),
               arg("num_classes", "int"), arg("epochs", "int"), arg("lr", "float"), arg("device", "str"),
               arg("temperature", "float", 4.0), arg("alpha", "float", 0.7)},
              "nn.Module",
              "Fine-tune a deep copy of student by knowledge distillation from teacher.\n\n"
              "Loss = alpha * CE(student, labels) + (1 - alpha) * T^2 * KL(teacher_T || student_T), where\n"
              "_T are the softmax outputs at temperature T. Neither input model is modified.\n"
              "A float16 or bfloat16 student trains through float32 and keeps its dtype.\n"
              "Raises ValueError when temperature is not positive."));
}

}  // namespace veltranox::compression
