"""GPTQ: the weight quantizer, activation collection and the driver."""

import copy
import inspect

import pytest
import torch
from torch import nn

import veltranox.compression as C


def _plain_rounding(weight, bits):
    """Each column rounded on the grid of its own largest magnitude."""
    n = 2**bits
    step = 2.0 * weight.abs().amax(dim=0).clamp(min=1e-8) / n
    return (weight / step).round().clamp(-n / 2, n / 2 - 1) * step


@pytest.fixture(scope="module")
def layer_data():
    """A fixed-seed weight with inputs that live near a 16-dim subspace."""
    g = torch.Generator().manual_seed(0)
    weight = torch.randn(64, 96, generator=g)
    x = torch.randn(512, 16, generator=g) @ torch.randn(16, 96, generator=g)
    x = x + 0.1 * torch.randn(512, 96, generator=g)
    return weight, x


def _output_error(x, weight, quantized):
    return (x @ weight.T - x @ quantized.T).norm().item()


# ---------------------------------------------------------------------------
# _gptq_quantize_linear


@pytest.mark.parametrize("bits", [4, 8])
def test_error_feedback_beats_plain_rounding(layer_data, bits):
    weight, x = layer_data
    gptq = _output_error(x, weight, C._gptq_quantize_linear(weight, x, bits=bits))
    plain = _output_error(x, weight, _plain_rounding(weight, bits))
    # Correct feedback roughly thirds the error here; feedback through rows of
    # the plain inverse Hessian only halves it.
    assert gptq < 0.45 * plain


@pytest.mark.parametrize("bits", [4, 8])
def test_block_sizes_agree(layer_data, bits):
    weight, x = layer_data
    reference = C._gptq_quantize_linear(weight, x, bits=bits, block_size=weight.shape[1])
    for block_size in (1, 7, 128):
        result = C._gptq_quantize_linear(weight, x, bits=bits, block_size=block_size)
        # Only floating-point noise may move a value across a rounding boundary.
        assert ((result - reference).abs() > 1e-4).float().mean() < 0.01
        assert _output_error(x, weight, result) == pytest.approx(_output_error(x, weight, reference), rel=0.02)


def test_zero_activations_fall_back_to_plain_rounding(layer_data):
    weight, _ = layer_data
    for bits in (4, 8):
        result = C._gptq_quantize_linear(weight, torch.zeros(5, weight.shape[1]), bits=bits)
        torch.testing.assert_close(result, _plain_rounding(weight, bits), rtol=0, atol=0)


def test_grid_edges_and_zero_column():
    # Zero activations: no error feedback, so each column shows its own grid.
    weight = torch.tensor([[2.0, 0.0, 1.0], [-2.0, 0.0, -0.5]])
    result = C._gptq_quantize_linear(weight, torch.zeros(3, 3), bits=4)
    assert result[:, 0].tolist() == [1.75, -2.0]  # +a is clipped to level 7 of step a/8
    assert result[:, 1].tolist() == [0.0, 0.0]
    # At 8 bits the step is max/128 and the top level 127.
    result8 = C._gptq_quantize_linear(weight, torch.zeros(3, 3), bits=8)
    assert result8[0, 0].item() == pytest.approx(2.0 * 127 / 128)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float64])
def test_result_is_float32_and_inputs_untouched(layer_data, dtype):
    weight, x = layer_data
    w = weight.to(dtype)
    w_before, x_before = w.clone(), x.clone()
    result = C._gptq_quantize_linear(w, x)
    assert result.dtype == torch.float32 and result.shape == w.shape and result.device == w.device
    assert torch.equal(w, w_before) and torch.equal(x, x_before)


def test_zero_rows_raise_zero_division():
    with pytest.raises(ZeroDivisionError, match="^float division by zero$"):
        C._gptq_quantize_linear(torch.randn(4, 3), torch.zeros(0, 3))


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"bits": 0}, "bits must be at least 1, got 0"),
        ({"block_size": 0}, "block_size must be at least 1, got 0"),
        ({"block_size": -3}, "block_size must be at least 1, got -3"),
    ],
)
def test_bad_bits_or_block_size(kwargs, message):
    with pytest.raises(ValueError) as info:
        C._gptq_quantize_linear(torch.randn(4, 3), torch.randn(5, 3), **kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# _collect_input_activations


class _Shapes(nn.Module):
    """A conv on NCHW, a Linear on NHWC, a Linear on [B, T, C], and an
    in-place change of a Linear's input after the Linear ran."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.nhwc = nn.Linear(4, 4)
        self.seq = nn.Linear(4, 4)

    def forward(self, x):
        y = self.conv(x)  # [B, 4, H, W]
        z = self.nhwc(y.permute(0, 2, 3, 1))  # [B, H, W, 4]
        t = z.reshape(z.shape[0], -1, 4)  # [B, H*W, 4]
        out = self.seq(t)
        t.mul_(0)  # the caller reuses the input buffer
        return out


def _hooks(model):
    return sum(len(m._forward_hooks) for m in model.modules())


def test_collect_flattens_per_layer_and_copies():
    torch.manual_seed(0)
    model = _Shapes().train()
    batches = [(torch.randn(2, 3, 3, 5), torch.zeros(2)) for _ in range(3)]

    conv = C._collect_input_activations(model, "conv", batches, "cpu", 2)
    assert not model.training
    assert conv.shape == (2 * 2 * 3 * 5, 3) and conv.dtype == torch.float32
    torch.testing.assert_close(conv[:15], batches[0][0][0].permute(1, 2, 0).reshape(-1, 3))

    nhwc = C._collect_input_activations(model, "nhwc", batches, "cpu", 3)
    assert nhwc.shape == (3 * 2 * 3 * 5, 4)  # rows of in_features, not of dim 1

    seq = C._collect_input_activations(model, "seq", batches, "cpu", 1)
    assert seq.shape == (2 * 15, 4)
    assert seq.abs().sum() > 0  # kept a copy, not a view of the zeroed buffer
    assert _hooks(model) == 0


def test_collect_unknown_name_does_not_run_the_model():
    model = nn.Sequential(nn.Linear(3, 3)).train()
    loader = [torch.randn(2, 3)]
    assert C._collect_input_activations(model, "missing", loader, "cpu") is None
    assert model.training


def test_collect_batches_forms_and_failures():
    model = nn.Sequential(nn.Linear(3, 3))
    good = torch.randn(2, 3)
    bad = torch.randn(2, 5)  # the forward fails: swallowed
    loader = [good, [good, 0], (bad, 0), (good,), good]
    x = C._collect_input_activations(model, "0", loader, "cpu", 4)
    assert x.shape == (6, 3)  # batches 0, 1 and 3; batch 4 is past num_batches
    assert C._collect_input_activations(model, "0", [bad], "cpu") is None
    assert C._collect_input_activations(model, "0", [good], "cpu", 0) is None

    with pytest.raises(AttributeError):
        C._collect_input_activations(model, "0", [{"x": good}], "cpu")
    assert _hooks(model) == 0


def test_collect_half_model_and_token_ids():
    half = nn.Sequential(nn.Linear(3, 3)).half()
    x = C._collect_input_activations(half, "0", [torch.randn(2, 3)], "cpu")
    assert x.dtype == torch.float32 and x.shape == (2, 3)

    text = nn.Sequential(nn.Embedding(10, 4), nn.Linear(4, 2))
    ids = torch.randint(0, 10, (2, 5))
    emb = C._collect_input_activations(text, "0", [ids], "cpu")
    assert torch.equal(emb.long(), ids)  # not converted to the model's dtype
    assert C._collect_input_activations(text, "1", [ids], "cpu").shape == (10, 4)


# ---------------------------------------------------------------------------
# apply_gptq_quantization


class _WithChildren(nn.Linear):
    def __init__(self):
        super().__init__(64, 64)
        self.extra = nn.Identity()


class _Mlp(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(80, 64)
        self.block = nn.Sequential(nn.Linear(64, 64), nn.ReLU(), _WithChildren())
        self.narrow = nn.Linear(64, 63)
        self.head = nn.Linear(63, 64)

    def forward(self, x):
        return self.head(self.narrow(self.block(self.fc1(x))))


@pytest.fixture
def mlp_and_data():
    torch.manual_seed(0)
    model = _Mlp()
    data = [(torch.randn(16, 80), torch.zeros(16, dtype=torch.long)) for _ in range(3)]
    return model, data


def test_driver_selects_and_reports(mlp_and_data, capsys):
    model, data = mlp_and_data
    before = copy.deepcopy(model.state_dict())
    result = C.apply_gptq_quantization(model, data, "cpu", bits=4, num_calibration_batches=2)

    assert capsys.readouterr().out == (
        "\n[GPTQ] Applying 4-bit Hessian-corrected quantization...\n"
        "  Calibration batches: 2  Block size: 128\n"
        "  Quantizing fc1... done  (80×64)\n"
        "  Quantizing block.0... done  (64×64)\n"
        "[GPTQ] Done.  Layers quantized: 2/2\n\n"
    )
    assert result._gptq_report == {"layers_quantized": 2, "bits": 4}
    assert result is not model and not result.training
    for name, tensor in model.state_dict().items():
        assert torch.equal(tensor, before[name])
    changed = {n for n, t in result.state_dict().items() if not torch.equal(t, before[n])}
    assert changed == {"fc1.weight", "block.0.weight"}
    assert isinstance(result.fc1.weight, nn.Parameter)


def test_driver_given_targets(mlp_and_data, capsys):
    model, data = mlp_and_data
    result = C.apply_gptq_quantization(
        model, data, "cpu", bits=8, target_layers=["missing", "narrow", "head", "head", "block"]
    )
    lines = capsys.readouterr().out.splitlines()
    assert lines[3:] == [
        "  Quantizing missing... skipped (no activations)",
        "  Quantizing narrow... done  (64×63)",
        "  Quantizing head... done  (63×64)",
        "  Quantizing head... done  (63×64)",
        "  Quantizing block... skipped (not Linear)",
        "[GPTQ] Done.  Layers quantized: 3/5",
        "",
    ]
    assert result._gptq_report == {"layers_quantized": 3, "bits": 8}


def test_driver_no_targets_and_too_few_rows(mlp_and_data, capsys):
    model, data = mlp_and_data
    result = C.apply_gptq_quantization(model, data, "cpu", target_layers=[])
    assert capsys.readouterr().out.endswith("[GPTQ] Done.  Layers quantized: 0/0\n\n")
    assert result._gptq_report == {"layers_quantized": 0, "bits": 4}

    one_row = [(torch.randn(1, 80), 0)]
    C.apply_gptq_quantization(model, one_row, "cpu", num_calibration_batches=1, target_layers=["fc1"])
    assert "  Quantizing fc1... skipped (no activations)\n" in capsys.readouterr().out


@pytest.mark.parametrize(
    "kwargs, data_fn, message",
    [
        ({"block_size": 0}, None, "block_size must be at least 1, got 0"),
        ({}, lambda d: [(torch.full_like(x, float("nan")), y) for x, y in d], "not finite"),
    ],
    ids=["bad_block_size", "nan_activations"],
)
def test_driver_failed_layer_keeps_its_weight(mlp_and_data, capsys, kwargs, data_fn, message):
    model, data = mlp_and_data
    if data_fn:
        data = data_fn(data)
    result = C.apply_gptq_quantization(model, data, "cpu", target_layers=["fc1"], **kwargs)
    out = capsys.readouterr().out
    assert "  Quantizing fc1... failed (" in out and message in out
    assert "Layers quantized: 0/1" in out
    assert torch.equal(result.fc1.weight, model.fc1.weight)


@pytest.mark.parametrize("layer, data, targets, line, quantized", [
    (nn.Linear(64, 64), [(torch.randn(8, 64), 0)] * 2, None, "  Quantizing ... done  (64×64)", 1),
    (nn.Conv2d(3, 4, 3), [(torch.randn(2, 3, 6, 6), 0)], [""], "  Quantizing ... skipped (not Linear)", 0),
], ids=["linear", "conv"])
def test_driver_on_a_model_that_is_itself_the_layer(layer, data, targets, line, quantized, capsys):
    # named_modules() lists such a model under the empty name.
    torch.manual_seed(0)
    result = C.apply_gptq_quantization(layer, data, "cpu", target_layers=targets)
    assert line + "\n" in capsys.readouterr().out
    assert result._gptq_report["layers_quantized"] == quantized
    assert torch.equal(result.weight, layer.weight) == (quantized == 0)
    if quantized:
        # 4 bits: at most 16 levels in every column
        assert max(result.weight[:, j].unique().numel() for j in range(64)) <= 16


def test_driver_calls_the_quantizer_through_the_module(mlp_and_data, capsys, monkeypatch):
    model, data = mlp_and_data
    calls = []

    def fake(weight, activations, bits=4, block_size=128, percdamp=0.01):
        calls.append((tuple(weight.shape), tuple(activations.shape), bits, block_size))
        raise RuntimeError("boom")

    monkeypatch.setattr(C, "_gptq_quantize_linear", fake)
    C.apply_gptq_quantization(model, data, "cpu", bits=3, block_size=5, num_calibration_batches=1)
    assert calls == [((64, 80), (16, 80), 3, 5), ((64, 64), (16, 64), 3, 5)]
    assert "  Quantizing fc1... failed (boom)\n" in capsys.readouterr().out


def test_signatures():
    assert str(inspect.signature(C._gptq_quantize_linear)) == (
        "(weight: 'torch.Tensor', activations: 'torch.Tensor', bits: 'int' = 4, "
        "block_size: 'int' = 128, percdamp: 'float' = 0.01) -> 'torch.Tensor'"
    )
    assert str(inspect.signature(C._collect_input_activations)) == (
        "(model: 'nn.Module', target_layer_name: 'str', dataloader: 'DataLoader', device: 'str', "
        "num_batches: 'int' = 16) -> 'Optional[torch.Tensor]'"
    )
    assert str(inspect.signature(C.apply_gptq_quantization)) == (
        "(model: 'nn.Module', dataloader: 'DataLoader', device: 'str', bits: 'int' = 4, "
        "num_calibration_batches: 'int' = 16, block_size: 'int' = 128, min_layer_size: 'int' = 64, "
        "target_layers: 'Optional[List[str]]' = None) -> 'nn.Module'"
    )
