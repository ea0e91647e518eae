"""Knowledge-distillation fine-tune."""

import copy

import pytest
import torch
import torch.nn.functional as F
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import veltranox.compression as vc


def mlp(seed, width=16):
    torch.manual_seed(seed)
    return nn.Sequential(nn.Linear(6, width), nn.ReLU(), nn.Linear(width, 4))


def snapshot(model):
    return copy.deepcopy(model.state_dict()), model.training


def assert_unchanged(model, snap):
    state, training = snap
    assert model.training == training
    for name, t in model.state_dict().items():
        assert torch.equal(t, state[name]), name


def test_student_learns_teacher_from_soft_targets_alone():
    teacher = mlp(0, width=32)
    student = mlp(1)
    torch.manual_seed(2)
    x = torch.randn(256, 6)
    noise_labels = torch.randint(0, 4, (256,))  # alpha=0: only the teacher can teach
    loader = DataLoader(TensorDataset(x, noise_labels), batch_size=128)

    def agreement(model):
        with torch.no_grad():
            return (model(x).argmax(1) == teacher(x).argmax(1)).float().mean().item()

    teacher_snap, student_snap = snapshot(teacher.eval()), snapshot(student)
    before = agreement(student)
    out = vc.fine_tune_with_distillation(student, teacher, loader, 4, 15, 0.02, "cpu", temperature=2.0, alpha=0.0)
    assert agreement(out) > max(0.85, before + 0.3)
    # neither argument changes; the result is a new module in training mode
    assert out is not student and out is not teacher and out.training
    assert_unchanged(student, student_snap)
    assert_unchanged(teacher, teacher_snap)


@pytest.mark.parametrize("temperature, alpha", [(4.0, 0.7), (1.0, 0.0), (2.0, 1.0), (0.5, 0.3)])
def test_one_step_follows_the_mixed_loss(temperature, alpha, capsys):
    teacher, student = mlp(3), mlp(4)
    torch.manual_seed(5)
    x, y = torch.randn(8, 6), torch.randint(0, 4, (8,))

    ref = copy.deepcopy(student)
    s_logits, t_logits = ref(x), teacher(x).detach()
    hard = F.cross_entropy(s_logits, y)
    kl = (F.softmax(t_logits / temperature, 1)
          * (F.log_softmax(t_logits / temperature, 1) - F.log_softmax(s_logits / temperature, 1))).sum() / 8
    loss = alpha * hard + (1 - alpha) * temperature ** 2 * kl
    loss.backward()

    lr = 1e-3
    out = vc.fine_tune_with_distillation(student, teacher, [(x, y)], 4, 1, lr, "cpu", temperature, alpha)

    epoch_line = capsys.readouterr().out.splitlines()[3]
    assert epoch_line.startswith(f"    Epoch 1/1  loss={loss.item():.4f}  acc=")
    # Adam's first step moves each weight by lr * g / (|g| + eps): it follows the mixed loss's gradient
    for p_new, p_old in zip(out.parameters(), ref.parameters()):
        g = p_old.grad
        expected = p_old.detach() - lr * g / (g.abs() + 1e-8)
        assert torch.allclose(p_new.detach(), expected, atol=1e-6)


def test_zero_epochs_prints_settings_and_returns_untrained_copy(capsys):
    student = mlp(6).eval()
    out = vc.fine_tune_with_distillation(student, mlp(7), None, 4, 0, 0.0001, "cpu", alpha=1.0)
    assert out is not student and out.training and not student.training
    for a, b in zip(out.parameters(), student.parameters()):
        assert torch.equal(a, b)
    assert capsys.readouterr().out.splitlines() == [
        "",
        "  [KD Fine-tune] 0 epoch(s)  T=4.0  α=1.0  lr=0.0001",
        "  [KD Fine-tune] Loss = 1.0×CE + 0.0×T²×KL(teacher‖student)",
        "  [KD Fine-tune] Done.",
    ]


def test_default_formula_and_empty_loader(capsys):
    vc.fine_tune_with_distillation(mlp(6), mlp(7), [], 4, 2, 0.001, "cpu")
    assert capsys.readouterr().out.splitlines()[1:] == [
        "  [KD Fine-tune] 2 epoch(s)  T=4.0  α=0.7  lr=0.001",
        "  [KD Fine-tune] Loss = 0.7×CE + 0.3×T²×KL(teacher‖student)",
        "    Epoch 1/2  loss=0.0000  acc=0.00%",
        "    Epoch 2/2  loss=0.0000  acc=0.00%",
        "  [KD Fine-tune] Done.",
    ]


@pytest.mark.parametrize("temperature, shown", [(0, "0"), (-1.0, "-1.0"), (float("nan"), "nan")])
def test_temperature_must_be_positive(temperature, shown, capsys):
    student = mlp(0)
    with pytest.raises(ValueError) as info:
        vc.fine_tune_with_distillation(student, mlp(1), [], 4, 1, 0.1, "cpu", temperature=temperature)
    assert str(info.value) == f"temperature must be positive, got {shown}"
    assert capsys.readouterr().out == ""


class TokenModel(nn.Module):
    def __init__(self):
        super().__init__()
        self.emb = nn.Embedding(20, 8)
        self.head = nn.Linear(8, 3)

    def forward(self, ids):
        assert ids.dtype == torch.long
        return self.head(self.emb(ids).mean(1))


def test_input_dtypes_follow_the_student():
    # float64 images reach a float32 student as float32; token ids stay long
    x64 = torch.randn(4, 6, dtype=torch.float64)
    y = torch.tensor([0, 1, 2, 3])
    out = vc.fine_tune_with_distillation(mlp(0), mlp(1), [(x64, y)], 4, 1, 0.01, "cpu")
    assert next(out.parameters()).dtype == torch.float32
    ids = torch.randint(0, 20, (4, 5))
    vc.fine_tune_with_distillation(TokenModel(), TokenModel(), [(ids, y % 3)], 3, 1, 0.01, "cpu")


def test_three_value_batch_is_an_unpacking_error():
    batch = (torch.zeros(2, 6), torch.zeros(2, dtype=torch.long), torch.zeros(2))
    with pytest.raises(ValueError, match=r"too many values to unpack \(expected 2\)"):
        vc.fine_tune_with_distillation(mlp(0), mlp(1), [batch], 4, 1, 0.01, "cpu")
