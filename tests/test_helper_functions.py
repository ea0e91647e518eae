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


def _labelled_by(model, n=64):
    """Inputs for _conv_linear_net, labelled with the float32 model's own predictions."""
    torch.manual_seed(1)
    x = torch.randn(n, 1, 8, 8)
    with torch.no_grad():
        y = model.eval()(x).argmax(1)
    return DataLoader(TensorDataset(x, y), batch_size=16)


# A model cast to half precision is fed inputs of its own dtype; the model itself is left as it is.
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_a_half_precision_model_is_measured_on_inputs_of_its_dtype(dtype):
    import copy

    model = _conv_linear_net()
    data = _labelled_by(model)
    half = copy.deepcopy(model).to(dtype)
    assert measure_accuracy(model, data, "cpu") == 100.0
    assert measure_accuracy(half, data, "cpu") >= 100.0 - 100.0 / 64
    assert measure_latency(half, (1, 1, 8, 8), "cpu", num_iterations=2, warmup=1)["mean_ms"] > 0
    assert {p.dtype for p in half.parameters()} == {dtype}


def test_token_ids_of_a_half_precision_model_are_not_cast():
    model = nn.Sequential(nn.Embedding(100, 4), nn.Flatten(), nn.Linear(64, 2)).half()
    ids = torch.randint(0, 100, (8, 16))
    data = DataLoader(TensorDataset(ids, torch.zeros(8, dtype=torch.long)), batch_size=4)
    assert 0.0 <= measure_accuracy(model, data, "cpu") <= 100.0
    assert measure_latency(model, (1, 16), "cpu", num_iterations=2, warmup=1, input_dtype=torch.long)["mean_ms"] > 0


def test_the_report_measures_the_pipelines_fp16_result(capsys):
    import warnings

    from veltranox.compression import apply_compression_pipeline
    from veltranox.visualization import generate_compression_report

    model = _conv_linear_net()
    data = _labelled_by(model)
    fp16 = apply_compression_pipeline(model, data, "cpu", use_low_rank=False, use_clustering=False, quant_mode="fp16")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        metrics = generate_compression_report(
            model, fp16, {"techniques_used": ["BN Fusion", "Quantization (fp16)"]}, save_path=None, dataloader=data,
            device="cpu", input_shape=(1, 1, 8, 8), latency_iterations=2, latency_warmup=1)
    assert "⚠" not in capsys.readouterr().out
    assert metrics["original_accuracy"] == 100.0 and metrics["compressed_accuracy"] >= 100.0 - 100.0 / 64
    assert all(metrics[k] > 0 for k in ("original_latency_ms", "compressed_latency_ms", "speedup"))
