"""Dynamic INT8 by hand, static INT8, FP16 and the quantization entry."""

import copy
import inspect

import pytest
import torch
from torch import nn

import veltranox.compression as C
from text_fixtures import STATIC_NEEDS_FLOATS, tiny_text_model, token_batches, token_loader

# The eager quantization API of torch warns about its own deprecation.
pytestmark = pytest.mark.filterwarnings("ignore::UserWarning:torch")


def _linear(weight, bias=True):
    weight = torch.as_tensor(weight, dtype=torch.float32)
    layer = nn.Linear(weight.shape[1], weight.shape[0], bias=bias)
    layer.weight.data = weight.clone()
    return layer


class _Wide(nn.Linear):
    """A Linear subclass: converted like any Linear."""


# ---------------------------------------------------------------------------
# _manual_dynamic_quantize


def test_worked_example_scale_integers_and_repr():
    lin = _linear([[1.27, -0.6, 0.3], [0.05, 0.0, -1.0]])
    model = nn.Sequential(lin)
    assert C._manual_dynamic_quantize(model) is model

    q = model[0]
    assert type(q).__name__ == "_Int8Linear"
    assert q.scale.dtype == torch.float32 and q.scale.shape == (1,)
    assert q.scale.item() == torch.tensor(0.01, dtype=torch.float32).item()
    assert q.weight_int8.dtype == torch.int8
    assert q.weight_int8.tolist() == [[127, -60, 30], [5, 0, -100]]
    assert q.extra_repr() == "in_features=3, out_features=2, scale=0.010000"
    assert repr(q) == "_Int8Linear(in_features=3, out_features=2, scale=0.010000)"
    # The bias is the source's own Parameter; no weight is kept.
    assert q.bias is lin.bias and q.bias.requires_grad
    assert not hasattr(q, "weight")
    assert set(q.state_dict()) == {"weight_int8", "scale", "bias"}
    assert isinstance(lin, nn.Linear) and lin.weight.shape == (2, 3)


@pytest.mark.parametrize("bias", [True, False])
def test_all_zero_weight(bias):
    lin = nn.Linear(4, 3, bias=bias)
    lin.weight.data.zero_()
    model = C._manual_dynamic_quantize(nn.Sequential(lin))
    q = model[0]
    assert q.scale.item() == pytest.approx(1e-8)
    assert not q.weight_int8.any()
    assert q.extra_repr().endswith("scale=0.000000")
    out = model(torch.randn(5, 4))
    expected = lin.bias.detach().expand(5, 3) if bias else torch.zeros(5, 3)
    torch.testing.assert_close(out, expected)


def test_no_bias_state_dict():
    model = C._manual_dynamic_quantize(nn.Sequential(nn.Linear(4, 3, bias=False)))
    assert model[0].bias is None
    assert list(model[0].state_dict()) == ["weight_int8", "scale"]


def test_nested_containers_converted_in_place_and_close_to_float():
    torch.manual_seed(0)
    model = nn.Sequential(
        nn.Linear(16, 32),
        nn.ReLU(),
        nn.Sequential(nn.Sequential(_Wide(32, 32), nn.Tanh()), nn.Linear(32, 8)),
    )
    reference = copy.deepcopy(model)
    x = torch.randn(10, 16)

    C._manual_dynamic_quantize(model)

    assert not any(isinstance(m, nn.Linear) for m in model.modules())
    assert [type(m).__name__ for m in model.modules()].count("_Int8Linear") == 3
    assert len(model) == 3 and len(model[2]) == 2 and len(model[2][0]) == 2
    assert isinstance(model[2][0][1], nn.Tanh)
    with torch.no_grad():
        torch.testing.assert_close(model(x), reference(x), atol=0.02, rtol=0.02)


def test_model_that_is_a_linear_is_returned_unconverted():
    lin = nn.Linear(4, 4)
    assert C._manual_dynamic_quantize(lin) is lin
    assert type(lin) is nn.Linear


def test_class_made_per_call_and_second_call_changes_nothing():
    a = C._manual_dynamic_quantize(nn.Sequential(nn.Linear(2, 2)))
    b = C._manual_dynamic_quantize(nn.Sequential(nn.Linear(2, 2)))
    cls = type(a[0])
    assert cls is not type(b[0])
    assert cls.__bases__ == (nn.Module,)
    assert cls.__qualname__ == "_manual_dynamic_quantize.<locals>._Int8Linear"
    assert cls.__module__ == "veltranox.compression"
    assert cls.__doc__ == "Drop-in replacement for nn.Linear with INT8-stored weights."
    assert [k for k in vars(cls) if k in ("__init__", "forward", "extra_repr")] == [
        "__init__",
        "forward",
        "extra_repr",
    ]
    assert str(inspect.signature(cls.__init__)) == "(self, linear: 'nn.Linear') -> 'None'"
    assert str(inspect.signature(cls.forward)) == "(self, x: 'torch.Tensor') -> 'torch.Tensor'"

    first = a[0]
    C._manual_dynamic_quantize(a)
    assert a[0] is first
    # The converted model survives a deep copy and still runs.
    copy.deepcopy(a)(torch.randn(3, 2))


class _AttentionBlock(nn.Module):
    """Attention whose output projection the parent reads through `.weight`."""

    def __init__(self):
        super().__init__()
        self.attn = nn.MultiheadAttention(16, 2, batch_first=True)
        self.fc = nn.Linear(16, 16)

    def forward(self, x):
        return self.fc(self.attn(x, x, x, need_weights=False)[0])


def _swin_block():
    from torchvision.models.swin_transformer import ShiftedWindowAttention

    return nn.Sequential(ShiftedWindowAttention(16, [4, 4], [2, 2], num_heads=2), nn.Linear(16, 16))


@pytest.mark.parametrize(
    "build, x, kept",
    [
        (_AttentionBlock, torch.randn(2, 5, 16), ["attn.out_proj"]),
        (_swin_block, torch.randn(2, 8, 8, 16), ["0.qkv", "0.proj"]),
    ],
    ids=["multihead_attention", "shifted_window"],
)
def test_linear_read_by_parent_is_left_as_linear(build, x, kept):
    torch.manual_seed(0)
    model = build().eval()
    reference = copy.deepcopy(model)
    C._manual_dynamic_quantize(model)

    modules = dict(model.named_modules())
    for name in kept:
        assert isinstance(modules[name], nn.Linear)
    converted = [n for n, m in modules.items() if type(m).__name__ == "_Int8Linear"]
    assert converted  # the other Linear layers are converted
    with torch.no_grad():
        torch.testing.assert_close(model(x), reference(x), atol=0.02, rtol=0.02)


# ---------------------------------------------------------------------------
# _QuantWrapper


def test_quant_wrapper_class():
    cls = C._QuantWrapper
    assert cls.__bases__ == (nn.Module,)
    assert cls.__doc__ == (
        "\n    Thin wrapper that injects QuantStub/DeQuantStub around a model for\n"
        "    static quantization preparation and conversion.\n    "
    )
    assert [k for k in vars(cls) if k in ("__init__", "forward")] == ["__init__", "forward"]
    assert cls.__init__.__qualname__ == "_QuantWrapper.__init__"
    assert str(inspect.signature(cls.__init__)) == "(self, model: 'nn.Module') -> 'None'"
    assert str(inspect.signature(cls.forward)) == "(self, x: 'torch.Tensor') -> 'torch.Tensor'"

    inner = nn.Linear(3, 2)
    wrapped = cls(inner)
    assert [n for n, _ in wrapped.named_children()] == ["quant", "model", "dequant"]
    assert wrapped.model is inner
    x = torch.randn(4, 3)
    torch.testing.assert_close(wrapped(x), inner(x))


def test_quant_wrapper_init_follows_the_mro_of_subclasses():
    # super() inside __init__ names _QuantWrapper, so a cooperative sibling
    # base of a subclass runs too.
    class Mixin(nn.Module):
        def __init__(self):
            super().__init__()
            self.mixed = True

    class Sub(C._QuantWrapper, Mixin):
        pass

    sub = Sub(nn.Identity())
    assert sub.mixed and isinstance(sub.model, nn.Identity)


# ---------------------------------------------------------------------------
# Static INT8


class _ConvNet(nn.Module):
    calls = []

    def __init__(self, residual=False):
        super().__init__()
        self.residual = residual
        self.conv = nn.Conv2d(3, 8, 3, padding=1)
        self.bn = nn.BatchNorm2d(8)
        self.relu = nn.ReLU()
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.flat = nn.Flatten()
        self.fc = nn.Linear(8, 4)

    def forward(self, x):
        _ConvNet.calls.append(x.shape[0])
        y = self.relu(self.bn(self.conv(x)))
        if self.residual:
            y = y + y
        return self.fc(self.flat(self.pool(y)))


class _CountingLoader:
    def __init__(self, n, batch=4):
        torch.manual_seed(1)
        self.items = [(torch.randn(batch, 3, 8, 8), torch.zeros(batch, dtype=torch.long)) for _ in range(n)]
        self.drawn = 0

    def __iter__(self):
        for item in self.items:
            self.drawn += 1
            yield item


@pytest.fixture
def conv_net():
    torch.manual_seed(0)
    _ConvNet.calls.clear()
    return _ConvNet().eval()


def test_static_mode_runs_int8_on_cpu(conv_net, capsys):
    conv_net._pruning_report = {"kept": 1}
    loader = _CountingLoader(4)
    result = C.apply_quantization(conv_net, loader, mode="static", num_calibration_batches=4)
    out = capsys.readouterr().out
    assert out == (
        "\n[Quantization] Applying 'static' quantization...\n"
        "  [Static] Calibrating on 4 batches...\n"
        "  [Static] INT8 conversion done.\n"
        "  [Static] Attaching dynamic-quant eval model (residual-safe).\n"
        "[Quantization] 'static' quantization done.\n\n"
    )
    assert type(result) is C._QuantWrapper
    assert torch.backends.quantized.engine == "fbgemm"
    assert [n for n, _ in result.named_children()] == ["quant", "model", "dequant", "_eval_model"]
    assert isinstance(result.model.conv, torch.ao.nn.quantized.Conv2d)
    assert isinstance(result.model.fc, torch.ao.nn.quantized.Linear)
    # The caller's model is untouched; the report travels with the inner model.
    assert isinstance(conv_net.conv, nn.Conv2d) and not hasattr(conv_net, "qconfig")
    assert result.model._pruning_report == {"kept": 1} and not hasattr(result, "_pruning_report")
    assert result._eval_model._pruning_report == {"kept": 1}

    x = loader.items[0][0]
    with torch.no_grad():
        expected = conv_net(x)
        got = result(x)
        twin = result._eval_model(x)
    assert got.dtype == torch.float32 and twin.dtype == torch.float32
    assert (got - expected).abs().max() < 0.1
    torch.testing.assert_close(twin, expected, atol=0.02, rtol=0.02)
    assert not any(isinstance(m, nn.Linear) for m in result._eval_model.modules())
    assert any(k.startswith("_eval_model.") for k in result.state_dict())


@pytest.mark.parametrize(
    "batches, requested, passes, drawn",
    [(10, 3, 3, 4), (2, 100, 2, 2)],
)
def test_static_calibration_batch_count(conv_net, capsys, batches, requested, passes, drawn):
    loader = _CountingLoader(batches)
    C._apply_static_quantization(conv_net, loader, requested)
    assert len(_ConvNet.calls) == passes
    assert loader.drawn == drawn
    assert f"  [Static] Calibrating on {requested} batches...\n" in capsys.readouterr().out


NO_CALIBRATION = ("Static quantization ran no calibration batch; give a dataloader with at least one batch "
                  "and num_calibration_batches >= 1.")


@pytest.mark.parametrize("batches, requested", [(3, 0), (3, -2), (0, 5)], ids=["zero", "negative", "empty-loader"])
def test_static_without_a_calibration_batch_raises_before_converting(conv_net, capsys, batches, requested):
    # Observers that never saw data would make the converted model output zeros.
    with pytest.raises(RuntimeError) as info:
        C._apply_static_quantization(conv_net, _CountingLoader(batches), requested)
    assert str(info.value) == NO_CALIBRATION
    assert _ConvNet.calls == []
    assert "INT8 conversion done" not in capsys.readouterr().out
    assert not any(type(m).__module__.startswith("torch.ao.nn.quantized") for m in conv_net.modules())

    with pytest.raises(RuntimeError, match="ran no calibration batch"):
        C.apply_quantization(_ConvNet().eval(), [], mode="static")
    assert "quantization done" not in capsys.readouterr().out


@pytest.mark.parametrize("mode", ["dynamic", "static"])
@pytest.mark.parametrize("dtype", [torch.float16, torch.float32, torch.float64])
def test_quantized_model_runs_in_its_dtype_and_stays_close(dtype, mode):
    # int8 kernels take float32, so static INT8 converts the model to it;
    # dynamic INT8 keeps the model's own dtype.
    torch.manual_seed(0)
    model = _ConvNet().to(dtype).eval()
    reference = copy.deepcopy(model).float()
    loader = [(x.to(dtype), y) for x, y in _CountingLoader(2).items]
    result = C.apply_quantization(model, loader, mode=mode, num_calibration_batches=2)
    assert all(p.dtype == dtype for p in model.parameters())

    runs_in = dtype if mode == "dynamic" else torch.float32
    x = loader[0][0]
    with torch.no_grad():
        expected = reference(x.float())
        outputs = [result(x.to(runs_in))]
        if mode == "static":
            outputs.append(result._eval_model(x.to(runs_in)))
    for out in outputs:
        assert out.dtype == runs_in
        torch.testing.assert_close(out.float(), expected, atol=0.05, rtol=0.05)


def test_static_eval_twin_runs_residual_model():
    torch.manual_seed(0)
    net = _ConvNet(residual=True).eval()
    result = C.apply_quantization(net, _CountingLoader(2), mode="static", num_calibration_batches=2)
    x = torch.randn(2, 3, 8, 8)
    with pytest.raises(Exception):
        result(x)  # quantized tensors have no plain `+`
    with torch.no_grad():
        torch.testing.assert_close(result._eval_model(x), net(x), atol=0.02, rtol=0.02)


@pytest.mark.parametrize(
    "item, error, message",
    [
        ((torch.randn(1, 3, 8, 8),), ValueError, "not enough values to unpack (expected 2, got 1)"),
        ((torch.randn(1, 3, 8, 8), 0, 0), ValueError, "too many values to unpack (expected 2)"),
        (5, TypeError, "cannot unpack non-iterable int object"),
    ],
)
def test_static_batch_must_unpack_into_two(conv_net, item, error, message):
    with pytest.raises(error) as info:
        C._apply_static_quantization(conv_net, [item], 1)
    assert str(info.value) == message


@pytest.mark.parametrize("make_loader, dtype", [
    (lambda: token_loader(), torch.int64),
    (lambda: iter([(ids.int(), y) for ids, y in token_loader()]), torch.int32),  # one-shot iterators too
], ids=["dataloader", "one-shot-int32"])
def test_static_refuses_token_ids_before_calibrating(make_loader, dtype, monkeypatch, capsys):
    # The input QuantStub cannot observe token ids: refused before any line or calibration.
    model = tiny_text_model()
    before = copy.deepcopy(model.state_dict())
    calibrated = []
    monkeypatch.setattr(C, "_apply_static_quantization", lambda *args: calibrated.append(args))
    with pytest.raises(ValueError) as info:
        C.apply_quantization(model, make_loader(), mode="static")
    assert str(info.value) == STATIC_NEEDS_FLOATS.format(dtype)
    assert capsys.readouterr().out == "" and calibrated == []
    assert all(torch.equal(t, before[k]) for k, t in model.state_dict().items())
    assert not hasattr(model, "qconfig")

    # dynamic INT8, as the message advises, quantizes the same model
    ids, _ = token_batches()
    with torch.no_grad():
        out = C.apply_quantization(model, token_loader(), mode="dynamic")(ids)
    torch.testing.assert_close(out, model(ids), atol=0.02, rtol=0.02)


def test_static_calibrates_on_every_batch_of_a_one_shot_iterator(conv_net):
    # Looking at a one-shot iterator's first batch must not cost the calibration that batch.
    loader = _CountingLoader(3)
    result = C.apply_quantization(conv_net, iter(loader), mode="static", num_calibration_batches=3)
    assert type(result) is C._QuantWrapper
    assert _ConvNet.calls == [4, 4, 4] and loader.drawn == 3


# ---------------------------------------------------------------------------
# apply_quantization: the other modes and the mode check


@pytest.fixture
def mlp():
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(8, 16), nn.ReLU(), nn.Linear(16, 4)).train()


def test_dynamic_mode_works_on_a_copy(mlp, capsys):
    result = C.apply_quantization(mlp, None)
    assert capsys.readouterr().out == (
        "\n[Quantization] Applying 'dynamic' quantization...\n[Quantization] 'dynamic' quantization done.\n\n"
    )
    assert result is not mlp
    assert isinstance(mlp[0], nn.Linear) and mlp.training
    assert type(result[0]).__name__ == "_Int8Linear" and not result.training
    assert torch.backends.quantized.engine == "fbgemm"
    x = torch.randn(3, 8)
    with torch.no_grad():
        torch.testing.assert_close(result(x), mlp(x), atol=0.02, rtol=0.02)


@pytest.mark.parametrize("build, warned", [
    (lambda: nn.Sequential(nn.Conv2d(3, 4, 1), nn.ReLU()), True),
    (lambda: nn.Linear(4, 4), True),
    (lambda: nn.MultiheadAttention(8, 2), True),  # its projection is read through `.weight`, so kept
    (lambda: nn.Sequential(nn.Linear(4, 4)), False),
], ids=["no-linear", "bare-linear", "attention-only", "converted"])
def test_dynamic_mode_says_when_nothing_was_converted(build, warned, capsys):
    model = build()
    C.apply_quantization(model, None)
    out = capsys.readouterr().out
    warning = "  [Quantization] ⚠️  No nn.Linear layer was converted; the model is returned unchanged.\n"
    assert (warning + "[Quantization] 'dynamic' quantization done.\n" in out) == warned
    assert (warning in out) == warned
    C._manual_dynamic_quantize(build())
    assert capsys.readouterr().out == ""


def test_fp16_mode(mlp, capsys):
    result = C.apply_quantization(mlp, None, mode="fp16")
    assert "[Quantization] 'fp16' quantization done." in capsys.readouterr().out
    assert all(p.dtype == torch.float16 for p in result.parameters())
    assert all(p.dtype == torch.float32 for p in mlp.parameters())
    x = torch.randn(3, 8)
    with torch.no_grad():
        out = result(x.half())
        assert out.dtype == torch.float16
        torch.testing.assert_close(out.float(), mlp(x), atol=0.02, rtol=0.02)


@pytest.mark.parametrize("mode", ["Dynamic", "int8"])
def test_unknown_mode_raises_before_anything(mlp, capsys, mode):
    with pytest.raises(ValueError) as info:
        C.apply_quantization(mlp, None, mode=mode)
    message = str(info.value)
    assert message.startswith("mode must be one of {") and message.endswith(f"}}, got '{mode}'")
    for name in ("'dynamic'", "'static'", "'fp16'"):
        assert name in message
    assert capsys.readouterr().out == ""


def test_unhashable_mode_is_a_type_error(mlp):
    with pytest.raises(TypeError):
        C.apply_quantization(mlp, None, mode=["dynamic"])


def test_signatures_and_binding_order():
    assert str(inspect.signature(C.apply_quantization)) == (
        "(model: 'nn.Module', dataloader: 'DataLoader', mode: 'str' = 'dynamic', "
        "num_calibration_batches: 'int' = 100) -> 'nn.Module'"
    )
    assert str(inspect.signature(C._apply_static_quantization)) == (
        "(model: 'nn.Module', calibration_loader: 'DataLoader', num_calibration_batches: 'int') -> 'nn.Module'"
    )
    assert str(inspect.signature(C._manual_dynamic_quantize)) == "(model: 'nn.Module') -> 'nn.Module'"
    names = [
        "_manual_dynamic_quantize",
        "_QuantWrapper",
        "_apply_static_quantization",
        "apply_quantization",
        "_collect_input_activations",
        "_gptq_quantize_linear",
        "apply_gptq_quantization",
    ]
    order = list(vars(C))
    assert [order.index(n) for n in names] == sorted(order.index(n) for n in names)
