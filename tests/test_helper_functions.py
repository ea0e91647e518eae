"""Measurement helpers: accuracy, latency, size and parameter count."""

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from veltranox.helper_functions import count_parameters, get_model_size_mb, measure_accuracy, measure_latency


class Echo(nn.Module):
    """Predicts the class written in the first input value."""

    def __init__(self, num_classes=3):
        super().__init__()
        self.num_classes = num_classes
        self.scale = nn.Parameter(torch.ones(1))

    def forward(self, x):
        return nn.functional.one_hot(x[:, 0].long(), self.num_classes).float() * self.scale


class Constant(nn.Module):
    def __init__(self, label, num_classes=3):
        super().__init__()
        self.label, self.num_classes = label, num_classes

    def forward(self, x):
        return nn.functional.one_hot(torch.full((x.shape[0],), self.label), self.num_classes).float()


def loader(inputs, labels, batch_size=2):
    return DataLoader(TensorDataset(torch.tensor(inputs, dtype=torch.float32).unsqueeze(1), torch.tensor(labels)),
                      batch_size=batch_size)


def test_accuracy_counts_top1_over_every_batch():
    data = loader([0, 1, 2, 0, 1], [0, 1, 1, 0, 2])
    model = Echo().train()
    assert measure_accuracy(model, data, "cpu") == pytest.approx(60.0)
    assert model.training


def test_accuracy_of_an_empty_loader_is_zero():
    assert measure_accuracy(Echo(), loader([], []), "cpu") == 0.0


def test_model_with_eval_model_is_measured_through_it():
    data = loader([0, 1, 2], [2, 2, 2])
    model = Constant(0)
    model._eval_model = Constant(2)
    assert measure_accuracy(model, data, "cpu") == 100.0


@pytest.mark.parametrize("shape,dtype", [((2, 3, 8, 8), None), ((1, 16), torch.long)])
def test_latency_reports_positive_means(shape, dtype):
    if dtype is torch.long:
        model = nn.Sequential(nn.Embedding(100, 4), nn.Flatten(), nn.Linear(64, 2))
    else:
        model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.Flatten(), nn.LazyLinear(2))
        model(torch.randn(shape))
    result = measure_latency(model, shape, "cpu", num_iterations=5, warmup=1, input_dtype=dtype)
    assert result["mean_ms"] > 0
    assert result["min_ms"] <= result["mean_ms"] <= result["max_ms"]


def test_latency_needs_an_iteration():
    with pytest.raises(ValueError, match="num_iterations"):
        measure_latency(nn.Identity(), (1, 2), "cpu", num_iterations=0)


def test_size_and_parameter_count_leave_eval_model_out():
    model = nn.Sequential(nn.Linear(256, 256), nn.Linear(256, 10))
    size = get_model_size_mb(model)
    assert size == pytest.approx((256 * 256 + 256 + 256 * 10 + 10) * 4 / 2**20, rel=0.05)
    assert count_parameters(model) == 256 * 256 + 256 + 2570
    model._eval_model = nn.Sequential(nn.Linear(256, 256))
    assert "_eval_model.0.weight" in model.state_dict()
    assert get_model_size_mb(model) == pytest.approx(size, rel=1e-3)
    assert count_parameters(model) == 256 * 256 + 256 + 2570


def _conv_linear_net():
    torch.manual_seed(0)
    return nn.Sequential(nn.Conv2d(1, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Flatten(), nn.Linear(4 * 6 * 6, 10),
                         nn.ReLU(), nn.Linear(10, 3))


def _quantized(how, model):
    from veltranox.compression import apply_quantization

    loader = DataLoader(TensorDataset(torch.randn(8, 1, 8, 8), torch.randint(0, 3, (8,))), batch_size=4)
    if how == "torch dynamic":
        return torch.ao.quantization.quantize_dynamic(model, {nn.Linear}, dtype=torch.qint8)
    return apply_quantization(model, loader, mode=how, num_calibration_batches=2)


# Quantization changes how weights are stored, not how many there are.
@pytest.mark.parametrize("how", ["dynamic", "static", "torch dynamic"])
def test_parameter_count_includes_quantized_weights(how, capsys):
    model = _conv_linear_net()
    expected = count_parameters(model)
    assert expected == sum(p.numel() for p in model.parameters())
    quantized = _quantized(how, model)
    assert sum(p.numel() for p in quantized.parameters()) < expected
    assert count_parameters(quantized) == expected


# Recurrent layers keep their weights packed in dicts of their own once quantized.
@pytest.mark.parametrize("layer", [nn.LSTM(8, 16, num_layers=2, bidirectional=True), nn.GRU(8, 16), nn.LSTMCell(8, 16),
                                   nn.GRUCell(8, 16)], ids=["LSTM", "GRU", "LSTMCell", "GRUCell"])
@pytest.mark.parametrize("dtype", [torch.qint8, torch.float16])
@pytest.mark.filterwarnings("ignore::UserWarning")
def test_parameter_count_includes_quantized_recurrent_weights(layer, dtype):
    model = nn.ModuleDict({"rnn": layer, "head": nn.Linear(16, 2)})
    expected = count_parameters(model)
    quantized = torch.ao.quantization.quantize_dynamic(
        model, {nn.LSTM, nn.GRU, nn.LSTMCell, nn.GRUCell, nn.Linear}, dtype=dtype)
    assert sum(p.numel() for p in quantized.parameters()) == 0
    assert count_parameters(quantized) == expected
