"""Low-rank factorization: truncated-SVD pairs, the global walk, adaptive epsilons."""

import io
from collections import OrderedDict

import pytest
import torch
import torch.nn.functional as F
import torchvision
from torch import nn
from torchvision.models.swin_transformer import ShiftedWindowAttention

import veltranox.compression as vc


@pytest.fixture(autouse=True, scope="module")
def _one_thread():
    # The layers here are small; one thread keeps SVD time steady on a busy machine.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


def _seed():
    torch.manual_seed(0)


def _with_singular_values(out_features, in_features, s):
    """A float32 (out, in) matrix whose singular values are `s` (descending)."""
    g = torch.Generator().manual_seed(1)
    k = min(out_features, in_features)
    u, _ = torch.linalg.qr(torch.randn(out_features, k, generator=g, dtype=torch.float64))
    v, _ = torch.linalg.qr(torch.randn(in_features, k, generator=g, dtype=torch.float64))
    return (u @ torch.diag(torch.as_tensor(s, dtype=torch.float64)) @ v.T).float()


def _linear_with_singular_values(in_features, out_features, s):
    layer = nn.Linear(in_features, out_features)
    layer.weight.data = _with_singular_values(out_features, in_features, s)
    return layer


def _saved_bytes(module):
    buf = io.BytesIO()
    torch.save(module.state_dict(), buf)
    return buf.getbuffer().nbytes


def _lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---------------------------------------------------------------------------
# Decomposition of one layer


def test_linear_pair_error_is_bounded_by_dropped_singular_values():
    _seed()
    layer = nn.Linear(40, 30)
    x = torch.randn(16, 40)
    pair = vc._decompose_linear_layer(layer, 0.5)

    assert isinstance(pair, nn.Sequential) and len(pair) == 2
    first, second = pair
    assert (first.in_features, first.out_features, first.bias) == (40, 15, None)
    assert (second.in_features, second.out_features) == (15, 30)

    s = torch.linalg.svdvals(layer.weight.data)
    with torch.no_grad():
        err = (pair(x) - layer(x)).norm(dim=1)
        product = second.weight @ first.weight
    # Per input: ||(W - W_r) x|| <= sigma_{r+1} ||x||; in Frobenius norm the error is exact.
    assert torch.all(err <= s[15] * x.norm(dim=1) * (1 + 1e-4) + 1e-5)
    frob = (layer.weight.data - product).norm()
    assert frob.item() == pytest.approx(s[15:].square().sum().sqrt().item(), rel=1e-4)


def test_conv_pair_error_is_bounded_by_dropped_singular_values():
    _seed()
    conv = nn.Conv2d(12, 16, 3, stride=2, padding=1, dilation=1)
    x = torch.randn(2, 12, 9, 9)
    pair = vc._decompose_conv_layer(conv, 0.5)

    c1, c2 = pair
    assert (c1.in_channels, c1.out_channels, c1.kernel_size, c1.stride, c1.padding, c1.dilation) == (
        12, 6, (3, 3), (2, 2), (1, 1), (1, 1))
    assert c1.bias is None
    assert (c2.in_channels, c2.out_channels, c2.kernel_size, c2.stride, c2.padding) == (6, 16, (1, 1), (1, 1), (0, 0))

    s = torch.linalg.svdvals(conv.weight.data.reshape(16, -1))
    with torch.no_grad():
        ref, got = conv(x), pair(x)
    assert got.shape == ref.shape
    # Every output position is W_2d applied to one input patch.
    patches = F.unfold(x, 3, padding=1, stride=2)                     # (N, in*kh*kw, L)
    err = (got - ref).flatten(2).norm(dim=1)                          # (N, L)
    assert torch.all(err <= s[6] * patches.norm(dim=1) * (1 + 1e-4) + 1e-5)


@pytest.mark.parametrize("make_layer", [
    lambda: nn.Linear(24, 24),
    lambda: nn.Linear(10, 37, bias=False),
    lambda: nn.Conv2d(12, 8, 3, stride=2, padding=1),
    lambda: nn.Conv2d(8, 12, 1, bias=False),
    lambda: nn.Conv2d(6, 5, 3, padding=1, padding_mode="reflect"),
], ids=["linear", "linear-nobias", "conv3x3-s2", "conv1x1", "conv-reflect"])
def test_epsilon_one_reproduces_the_layer(make_layer):
    _seed()
    layer = make_layer()
    if isinstance(layer, nn.Linear):
        decompose, x = vc._decompose_linear_layer, torch.randn(3, layer.in_features)
    else:
        decompose, x = vc._decompose_conv_layer, torch.randn(2, layer.in_channels, 7, 7)
    pair = decompose(layer, 1.0)
    with torch.no_grad():
        torch.testing.assert_close(pair(x), layer(x), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_pairs_keep_the_layer_dtype(dtype, capsys):
    # torch's SVD takes float32 and float64 only: half-precision layers are
    # decomposed in float32 and must come back in their own dtype.
    _seed()
    model = nn.Sequential(nn.Conv2d(32, 48, 3, padding=1), nn.Flatten(), nn.Linear(48 * 4 * 4, 96)).to(dtype)
    reference = vc.apply_low_rank_factorization(model.float(), epsilon=0.5, min_layer_size=10)
    factorized = vc.apply_low_rank_factorization(model.to(dtype), epsilon=0.5, min_layer_size=10)
    assert isinstance(factorized[0], nn.Sequential) and isinstance(factorized[2], nn.Sequential)
    assert {p.dtype for p in factorized.parameters()} == {dtype}
    x = torch.randn(2, 32, 4, 4)
    with torch.no_grad():
        out = factorized(x.to(dtype))
        expected = reference(x)
    assert out.dtype == dtype
    tol = 1e-4 if dtype == torch.float64 else 0.05
    torch.testing.assert_close(out.float(), expected, rtol=tol, atol=tol)


@pytest.mark.parametrize("in_f, out_f, eps, rank", [
    (100, 100, 0.29, 28),     # 100 * 0.29 = 28.999999999999996, truncated
    (1, 50, 0.5, 1),          # product below 1
    (30, 20, 0.0, 1),
    (30, 20, -0.5, 1),
    (30, 20, 0.5, 10),        # the smaller dimension counts
    (20, 30, 1.0, 20),
    (20, 30, 3.0, 20),        # above 1: never more ranks than the layer has
])
def test_linear_kept_rank(in_f, out_f, eps, rank):
    pair = vc._decompose_linear_layer(nn.Linear(in_f, out_f), eps)
    assert pair[0].out_features == rank and pair[1].in_features == rank
    assert pair[0].weight.shape == (rank, in_f) and pair[1].weight.shape == (out_f, rank)


@pytest.mark.parametrize("in_ch, out_ch, k, eps, rank", [
    (8, 16, 3, 0.5, 4),       # kernel size does not enter
    (16, 8, 1, 0.5, 4),
    (8, 16, 3, 2.0, 8),       # clamped to min(out, in), not to min(out, in*kh*kw)
])
def test_conv_kept_rank(in_ch, out_ch, k, eps, rank):
    pair = vc._decompose_conv_layer(nn.Conv2d(in_ch, out_ch, k), eps)
    assert pair[0].weight.shape == (rank, in_ch, k, k)
    assert pair[1].weight.shape == (out_ch, rank, 1, 1)


@pytest.mark.parametrize("make_layer, decompose", [
    (lambda: nn.Linear(12, 9), vc._decompose_linear_layer),
    (lambda: nn.Conv2d(6, 9, 3), vc._decompose_conv_layer),
], ids=["linear", "conv"])
def test_bias_is_shared_and_source_untouched(make_layer, decompose):
    layer = make_layer()
    for p in layer.parameters():
        p.requires_grad_(False)
    before = {k: v.clone() for k, v in layer.state_dict().items()}
    pair = decompose(layer, 0.5)
    assert pair[1].bias.data_ptr() == layer.bias.data_ptr()
    assert torch.equal(pair[1].bias, layer.bias)
    assert all(p.requires_grad for p in pair.parameters())
    for k, v in layer.state_dict().items():
        assert torch.equal(v, before[k])


def test_pair_saves_only_its_own_values():
    # The pair must not drag the whole right-singular-vector matrix into its
    # state dict, or a factorized model saves larger than the original.
    layer = nn.Linear(256, 256, bias=False)
    pair = vc._decompose_linear_layer(layer, 0.25)
    assert _saved_bytes(pair) < 0.6 * _saved_bytes(layer)
    conv = nn.Conv2d(64, 64, 3, bias=False)
    assert _saved_bytes(vc._decompose_conv_layer(conv, 0.25)) < 0.6 * _saved_bytes(conv)


def test_channels_last_conv_decomposes_to_same_values():
    _seed()
    conv = nn.Conv2d(8, 16, 3, padding=1)
    conv_cl = nn.Conv2d(8, 16, 3, padding=1)
    conv_cl.load_state_dict(conv.state_dict())
    conv_cl = conv_cl.to(memory_format=torch.channels_last)
    assert not conv_cl.weight.is_contiguous()
    a, b = vc._decompose_conv_layer(conv, 0.5), vc._decompose_conv_layer(conv_cl, 0.5)
    x = torch.randn(1, 8, 6, 6)
    with torch.no_grad():
        torch.testing.assert_close(a(x), b(x))
    eps = vc.compute_adaptive_epsilons(nn.Sequential(conv_cl), 0.9, min_layer_size=4)
    assert eps["0"] == vc.compute_adaptive_epsilons(nn.Sequential(conv), 0.9, min_layer_size=4)["0"]


# ---------------------------------------------------------------------------
# Global-epsilon walk

def _single(layer):
    return nn.Sequential(OrderedDict(fc=layer))


@pytest.mark.parametrize("layer, kwargs, line, replaced", [
    (nn.Linear(64, 20), dict(epsilon=0.05),
     "  Skipping  fc: Linear(64, 20) → rank 1 < min_rank 2 (would collapse layer)", False),
    (nn.Linear(512, 10), {}, None, False),                      # size test is strict
    (nn.Linear(11, 11), {}, "  Factorizing fc: Linear(11, 11) → rank 5", True),
    (nn.Linear(100, 100), dict(epsilon=0.02, min_rank=2), "  Factorizing fc: Linear(100, 100) → rank 2", True),
    (nn.Linear(30, 30), dict(epsilon=5.0), "  Factorizing fc: Linear(30, 30) → rank 30", True),
    (nn.Conv2d(8, 8, 3, groups=8), dict(skip_large_kernels=True),
     "  Skipping  fc: Conv2d(8, 8, groups=8) — depthwise/grouped, not factorizable", False),
    (nn.Conv2d(64, 64, 3), dict(skip_large_kernels=1),
     "  Skipping  fc: Conv2d(64, 64, (3, 3)) — kernel>1×1, skip_large_kernels=True", False),
    (nn.Conv2d(64, 64, (1, 3)), dict(skip_large_kernels=True),
     "  Skipping  fc: Conv2d(64, 64, (1, 3)) — kernel>1×1, skip_large_kernels=True", False),
    (nn.Conv2d(64, 64, 1), dict(skip_large_kernels=True), "  Factorizing fc: Conv2d(64, 64, (1, 1)) → rank 32", True),
    (nn.Conv2d(64, 64, 3), {}, "  Factorizing fc: Conv2d(64, 64, (3, 3)) → rank 32", True),
    (nn.Conv2d(64, 20, 3), dict(epsilon=0.05),
     "  Skipping  fc: Conv2d(64, 20) → rank 1 < min_rank 2 (would collapse layer)", False),
    (nn.Conv2d(64, 10, 3), {}, None, False),
], ids=["linear-min-rank", "linear-size", "linear-11", "linear-rank-equals-min", "linear-eps-above-1",
        "grouped", "large-kernel", "large-kernel-1x3", "pointwise", "conv", "conv-min-rank", "conv-size"])
def test_global_skip_rules(capsys, layer, kwargs, line, replaced):
    out = vc.apply_low_rank_factorization(_single(layer), **kwargs)
    lines = _lines(capsys)
    assert lines[:3] == ["", "[Low-Rank Factorization] Starting factorization...",
                         "  Note: depthwise/grouped convolutions are skipped (groups>1 not factorizable)"]
    assert lines[3:] == ([line] if line else []) + ["[Low-Rank Factorization] Done.", ""]
    assert isinstance(out.fc, nn.Sequential) == replaced


class _Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(16, 16, 3, padding=1)
        self.act = nn.ReLU()
        self.inner = nn.Sequential(nn.Linear(16, 16), nn.Sequential(nn.Linear(16, 12)))

    def forward(self, x):
        x = self.act(self.conv(x)).mean(dim=(2, 3))
        return self.inner(x)


class _Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 16, 3, padding=1)
        self.block = _Block()
        self.head = nn.Linear(12, 5)
        self.attn = nn.MultiheadAttention(12, 2)

    def forward(self, x):
        x = self.block(self.stem(x))
        x, _ = self.attn(x[None], x[None], x[None])
        return self.head(x[0])


def test_global_walk_order_lines_and_untouched_input(capsys):
    _seed()
    model = _Net().eval()
    before = {k: v.clone() for k, v in model.state_dict().items()}
    x = torch.randn(2, 3, 8, 8)
    out = vc.apply_low_rank_factorization(model, epsilon=0.5, min_layer_size=4)
    assert _lines(capsys)[3:] == [
        "  Factorizing block.conv: Conv2d(16, 16, (3, 3)) → rank 8",
        "  Factorizing block.inner.0: Linear(16, 16) → rank 8",
        "  Factorizing block.inner.1.0: Linear(16, 12) → rank 6",
        "  Factorizing head: Linear(12, 5) → rank 2",
        "  Skipping  attn.out_proj: Linear(12, 12) — weight read directly by its parent, not factorizable",
        "[Low-Rank Factorization] Done.",
        "",
    ]
    assert out is not model
    assert type(out.block.inner[0]) is nn.Sequential and type(model.block.inner[0]) is nn.Linear
    assert type(out.attn.out_proj) is type(model.attn.out_proj)
    for k, v in model.state_dict().items():
        assert torch.equal(v, before[k])
    with torch.no_grad():
        assert out(x).shape == (2, 5)


def test_global_walk_propagates_a_decomposition_failure(capsys, monkeypatch):
    calls = []

    def failing(layer, eps):
        calls.append(layer)
        if len(calls) == 2:
            raise RuntimeError("svd did not converge")
        return nn.Sequential(layer)

    monkeypatch.setattr(vc, "_decompose_linear_layer", failing)
    model = nn.Sequential(nn.Linear(20, 20), nn.Linear(20, 20), nn.Linear(20, 20))
    with pytest.raises(RuntimeError, match="svd did not converge"):
        vc.apply_low_rank_factorization(model)
    lines = _lines(capsys)
    assert lines[-2:] == ["  Factorizing 0: Linear(20, 20) → rank 10", "  Factorizing 1: Linear(20, 20) → rank 10"]
    assert all(type(m) is nn.Linear for m in model)


def test_root_layer_is_never_replaced(capsys):
    layer = nn.Linear(32, 32)
    out = vc.apply_low_rank_factorization(layer)
    assert type(out) is nn.Linear and out is not layer
    assert torch.equal(out.weight, layer.weight)
    out = vc.apply_adaptive_lrf(layer, {"": 0.5}, min_layer_size=4)
    assert type(out) is nn.Linear
    assert _lines(capsys)[-2] == "[Adaptive LRF] Done.  Factorized: 0  Skipped: 0"


def test_resnet18_runs_after_factorization(capsys):
    _seed()
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    x = torch.randn(2, 3, 32, 32)
    out = vc.apply_low_rank_factorization(model, epsilon=0.5)
    with torch.no_grad():
        assert out(x).shape == (2, 10)
    assert isinstance(out.layer1[0].conv1, nn.Sequential)
    assert isinstance(out.fc, nn.Linear)          # Linear(512, 10): 10 is not above min_layer_size
    # Pointwise layers only: the 1x1 downsampling convolutions with more than 64 inputs.
    eps = vc.compute_adaptive_epsilons(model, 0.9, skip_large_kernels=True)
    assert [k for k in eps if k != "_summary"] == ["layer3.0.downsample.0", "layer4.0.downsample.0"]
    adaptive = vc.apply_adaptive_lrf(model, eps, skip_large_kernels=True)
    assert isinstance(adaptive.layer4[0].downsample[0], nn.Sequential)
    with torch.no_grad():
        assert adaptive(x).shape == (2, 10)


def _small_vit():
    return torchvision.models.VisionTransformer(image_size=32, patch_size=8, num_layers=1, num_heads=2,
                                                hidden_dim=32, mlp_dim=64, num_classes=10).eval()


def test_vision_transformer_keeps_attention_projection(capsys):
    _seed()
    model = _small_vit()
    x = torch.randn(2, 3, 32, 32)
    out = vc.apply_low_rank_factorization(model, epsilon=0.5)
    lines = _lines(capsys)
    assert ("  Skipping  encoder.layers.encoder_layer_0.self_attention.out_proj: Linear(32, 32)"
            " — weight read directly by its parent, not factorizable") in lines
    assert "  Factorizing encoder.layers.encoder_layer_0.mlp.0: Linear(32, 64) → rank 16" in lines
    attn = out.encoder.layers.encoder_layer_0.self_attention
    assert isinstance(attn.out_proj, nn.Linear)
    with torch.no_grad():
        assert out(x).shape == (2, 10)

    eps = vc.compute_adaptive_epsilons(model, 0.9, min_layer_size=10)
    assert "encoder.layers.encoder_layer_0.mlp.0" in eps
    assert not any(k.endswith("out_proj") for k in eps)
    adaptive = vc.apply_adaptive_lrf(model, eps, min_layer_size=10)
    # The MLP is factorized; conv_proj (3 input channels), out_proj and the 10-class head are skipped.
    assert _lines(capsys)[-2] == "[Adaptive LRF] Done.  Factorized: 2  Skipped: 3"
    with torch.no_grad():
        assert adaptive(x).shape == (2, 10)


def test_shifted_window_attention_keeps_its_projections(capsys):
    _seed()
    model = nn.Sequential(ShiftedWindowAttention(16, [4, 4], [2, 2], num_heads=2)).eval()
    x = torch.randn(1, 8, 8, 16)
    out = vc.apply_low_rank_factorization(model, min_layer_size=4)
    assert _lines(capsys)[3:5] == [
        "  Skipping  0.qkv: Linear(16, 48) — weight read directly by its parent, not factorizable",
        "  Skipping  0.proj: Linear(16, 16) — weight read directly by its parent, not factorizable",
    ]
    assert vc.compute_adaptive_epsilons(model, min_layer_size=4)["_summary"]["layers_analysed"] == 0
    adaptive = vc.apply_adaptive_lrf(model, {}, min_layer_size=4)
    assert _lines(capsys)[-2] == "[Adaptive LRF] Done.  Factorized: 0  Skipped: 2"
    with torch.no_grad():
        assert out(x).shape == adaptive(x).shape == (1, 8, 8, 16)


# ---------------------------------------------------------------------------
# Adaptive epsilons


def _energy_rank(weight, threshold):
    """Smallest r whose leading singular values hold `threshold` of the energy."""
    e = torch.linalg.svdvals(weight.reshape(weight.shape[0], -1).float()).square()
    frac = e.cumsum(0) / e.sum()
    hits = torch.nonzero(frac >= threshold)
    return int(hits[0]) + 1 if len(hits) else len(e)


def _energy_model():
    _seed()
    # 11 strong singular values out of 69: the rank the energy asks for is 11,
    # and int(69 * (11 / 69)) is 10.
    s = [10.0] * 11 + [1.0] * 58
    return nn.Sequential(OrderedDict(
        crafted=_linear_with_singular_values(69, 80, s),
        random=nn.Linear(100, 70),
        conv=nn.Conv2d(72, 96, 3),
        small=nn.Linear(64, 200),                # 64 is not above min_layer_size
    ))


@pytest.mark.parametrize("threshold", [0.5, 0.9, 0.99])
def test_adaptive_epsilons_reach_the_threshold(threshold, capsys):
    model = _energy_model()
    assert int(69 * (11 / 69)) == 10
    eps = vc.compute_adaptive_epsilons(model, energy_threshold=threshold)
    assert list(eps) == ["crafted", "random", "conv", "_summary"]
    for name in ["crafted", "random", "conv"]:
        layer = getattr(model, name)
        dim_min = min(layer.weight.shape[:2])
        r_star = _energy_rank(layer.weight.data, threshold)
        expected = min(1.0, max(0.01, r_star / dim_min))
        assert eps[name] == pytest.approx(expected, rel=1e-12, abs=0)
        assert format(eps[name], ".3f") == format(expected, ".3f")
        # The walks turn the epsilon back into at least r_star ranks.
        assert int(dim_min * eps[name]) == min(r_star, dim_min)

    out = vc.apply_adaptive_lrf(model, eps)
    if threshold == 0.9:
        assert out.crafted[0].out_features == 11
        assert "  Linear crafted: ε=0.159 → rank 11" in _lines(capsys)


def test_summary_and_printed_distribution(capsys):
    # Layers whose energy needs 5, 35, 95 and 100 of 100 singular values.
    layers = OrderedDict()
    for k in (5, 35, 95, 100):
        layers[f"l{k}"] = _linear_with_singular_values(100, 100, [1.0] * k + [1e-3] * (100 - k))
    model = nn.Sequential(layers)
    eps = vc.compute_adaptive_epsilons(model)
    values = [eps[f"l{k}"] for k in (5, 35, 95, 100)]
    assert values == pytest.approx([0.05, 0.35, 0.95, 1.0])
    assert list(eps)[-1] == "_summary"
    summary = eps["_summary"]
    assert list(summary) == ["layers_analysed", "mean_epsilon", "min_epsilon", "max_epsilon"]
    assert summary["layers_analysed"] == 4
    assert summary["mean_epsilon"] == pytest.approx(sum(values) / 4)
    assert (summary["min_epsilon"], summary["max_epsilon"]) == (min(values), max(values))
    assert _lines(capsys) == [
        "",
        "[Adaptive ε] Analysing singular value decay  (threshold=99%)...",
        "  Analysed 4 layers",
        f"  ε range: 0.050 – 1.000  (mean={sum(values) / 4:.3f})",
        "  Distribution: <0.1:1  0.3-0.5:1  ≥0.9:2  ",
    ]


def test_no_eligible_layer(capsys):
    zero = nn.Linear(100, 100)
    nn.init.zeros_(zero.weight)
    model = nn.Sequential(zero, nn.Linear(64, 100), nn.Conv2d(128, 128, 3, groups=2), nn.ReLU())
    eps = vc.compute_adaptive_epsilons(model, 0.9)
    assert eps == {"_summary": {"layers_analysed": 0, "mean_epsilon": 0.0, "min_epsilon": 1.0, "max_epsilon": 0.0}}
    assert _lines(capsys) == ["", "[Adaptive ε] Analysing singular value decay  (threshold=90%)...",
                              "  No eligible layers found."]


@pytest.mark.parametrize("threshold, expected", [
    (1.5, 1.0),                 # no candidate: every singular value
    (0.0, 0.01),                # first position qualifies: 1/100 raised to 0.01
])
def test_threshold_extremes(threshold, expected):
    model = nn.Sequential(nn.Linear(100, 120))
    assert vc.compute_adaptive_epsilons(model, threshold)["0"] == expected


def test_large_kernel_epsilon_is_clamped_and_skipped_on_request():
    _seed()
    model = nn.Sequential(nn.Conv2d(96, 128, 3), nn.Conv2d(96, 96, (1, 3)), nn.Conv2d(96, 96, 1))
    eps = vc.compute_adaptive_epsilons(model, 0.999)
    assert eps["0"] == 1.0           # needs more than 96 of its 128 singular values
    eps = vc.compute_adaptive_epsilons(model, 0.999, skip_large_kernels=True)
    assert [k for k in eps if k != "_summary"] == ["2"]


# ---------------------------------------------------------------------------
# Adaptive driver


@pytest.mark.parametrize("layer, record, kwargs, line, counts", [
    (nn.Linear(65, 65), {"fc": 0.5}, {}, "  Linear fc: ε=0.500 → rank 32", (1, 0)),
    (nn.Linear(64, 200), {"fc": 0.5}, {}, None, (0, 1)),                       # size test: <= min_layer_size
    (nn.Linear(100, 100), {"fc": 0.015}, {}, None, (0, 1)),                   # rank 1 < min_rank
    (nn.Linear(100, 100), {"fc": 0.02}, {}, "  Linear fc: ε=0.020 → rank 2", (1, 0)),
    (nn.Linear(100, 100), {}, {}, "  Linear fc: ε=0.900 → rank 90", (1, 0)),  # global fallback
    (nn.Linear(100, 100), {"fc": 2.0}, {}, "  Linear fc: ε=2.000 → rank 100", (1, 0)),
    (nn.Conv2d(128, 128, 3, groups=2), {"fc": 0.5}, {}, None, (0, 1)),
    (nn.Conv2d(128, 128, (3, 1)), {"fc": 0.5}, dict(skip_large_kernels="yes"), None, (0, 1)),
    (nn.Conv2d(128, 96, 1), {"fc": 0.5}, dict(skip_large_kernels=True), "  Conv2d fc: ε=0.500 → rank 48", (1, 0)),
    (nn.Conv2d(128, 64, 3), {"fc": 0.5}, {}, None, (0, 1)),
], ids=["linear", "size", "min-rank", "rank-equals-min", "fallback", "eps-above-1", "grouped", "large-kernel",
        "pointwise", "conv-size"])
def test_adaptive_skip_rules(capsys, layer, record, kwargs, line, counts):
    out = vc.apply_adaptive_lrf(_single(layer), record, **kwargs)
    lines = _lines(capsys)
    assert lines[:2] == ["", "[Adaptive LRF] Applying per-layer adaptive factorization..."]
    assert lines[3:] == ([line] if line else []) + [
        f"[Adaptive LRF] Done.  Factorized: {counts[0]}  Skipped: {counts[1]}", ""]
    assert isinstance(out.fc, nn.Sequential) == bool(counts[0])


def test_adaptive_fallback_count_and_inputs_untouched(capsys):
    _seed()
    model = nn.Sequential(nn.Linear(80, 80), nn.Linear(80, 80), nn.Linear(80, 80))
    record = {"0": 0.25, "1": 0.5, "2": 0.75, "_summary": {}}
    before = {k: v.clone() for k, v in model.state_dict().items()}
    out = vc.apply_adaptive_lrf(model, record, global_epsilon=1)
    assert _lines(capsys)[2:6] == [
        "  Global fallback ε=1  (used for 1 layers)",
        "  Linear 0: ε=0.250 → rank 20",
        "  Linear 1: ε=0.500 → rank 40",
        "  Linear 2: ε=0.750 → rank 60",
    ]
    assert record == {"0": 0.25, "1": 0.5, "2": 0.75, "_summary": {}}
    assert all(type(m) is nn.Linear for m in model)
    for k, v in model.state_dict().items():
        assert torch.equal(v, before[k])
    assert [m[0].out_features for m in out] == [20, 40, 60]

    vc.apply_adaptive_lrf(model, {})
    assert _lines(capsys)[2] == "  Global fallback ε=0.9  (used for 4 layers)"
    with pytest.raises(TypeError):
        vc.apply_adaptive_lrf(model, None)
    assert "[Adaptive LRF] Done." not in capsys.readouterr().out


def test_adaptive_walk_order_and_no_revisit(capsys):
    model = _Net()
    out = vc.apply_adaptive_lrf(model, {"block.inner.1.0": 0.5}, global_epsilon=0.25, min_layer_size=8)
    assert _lines(capsys)[3:] == [
        "  Conv2d block.conv: ε=0.250 → rank 4",
        "  Linear block.inner.0: ε=0.250 → rank 4",
        "  Linear block.inner.1.0: ε=0.500 → rank 6",
        "[Adaptive LRF] Done.  Factorized: 3  Skipped: 3",    # stem (3 in), head (5 out), out_proj
        "",
    ]
    with torch.no_grad():
        assert out(torch.randn(2, 3, 8, 8)).shape == (2, 5)


def test_signatures():
    import inspect
    assert str(inspect.signature(vc.apply_low_rank_factorization)) == (
        "(model: 'nn.Module', epsilon: 'float' = 0.5, min_layer_size: 'int' = 10, min_rank: 'int' = 2, "
        "skip_large_kernels: 'bool' = False) -> 'nn.Module'")
    assert str(inspect.signature(vc.apply_adaptive_lrf)) == (
        "(model: 'nn.Module', adaptive_epsilons: 'dict', global_epsilon: 'float' = 0.9, "
        "min_layer_size: 'int' = 64, min_rank: 'int' = 2, skip_large_kernels: 'bool' = False) -> 'nn.Module'")
    assert str(inspect.signature(vc.compute_adaptive_epsilons)) == (
        "(model: 'nn.Module', energy_threshold: 'float' = 0.99, min_layer_size: 'int' = 64, "
        "skip_large_kernels: 'bool' = False) -> 'dict'")
    assert str(inspect.signature(vc._decompose_conv_layer)) == (
        "(conv_layer: 'nn.Conv2d', epsilon: 'float') -> 'nn.Sequential'")
    names = [n for n in vars(vc) if n in {"_decompose_linear_layer", "_decompose_conv_layer",
                                          "apply_low_rank_factorization", "compute_adaptive_epsilons",
                                          "apply_adaptive_lrf"}]
    assert names == ["_decompose_linear_layer", "_decompose_conv_layer", "apply_low_rank_factorization",
                     "compute_adaptive_epsilons", "apply_adaptive_lrf"]
