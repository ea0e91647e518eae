"""Batch-norm fusion: what is folded, what is not, and that outputs are kept."""

import copy

import pytest
import torch
import torchvision
from torch import nn

from veltranox.compression import _fuse_conv_bn_pair, _fuse_linear_bn_pair, apply_bn_fusion


def randomise_batch_norms(model, seed=0):
    """Fresh batch-norms are nearly the identity and would hide a wrong formula."""
    gen = torch.Generator().manual_seed(seed)
    for module in model.modules():
        if isinstance(module, nn.modules.batchnorm._BatchNorm):
            n = module.num_features
            if module.running_mean is not None:
                module.running_mean.copy_(torch.rand(n, generator=gen) * 2 - 1)
                module.running_var.copy_(torch.rand(n, generator=gen) * 1.5 + 0.25)
            if module.weight is not None:
                module.weight.data.copy_(torch.rand(n, generator=gen) + 0.5)
                module.bias.data.copy_(torch.rand(n, generator=gen) - 0.5)
    return model


class ResidualBlock(nn.Module):
    def __init__(self, c_in=4, c_out=8):
        super().__init__()
        self.conv1 = nn.Conv2d(c_in, c_out, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(c_out)
        self.relu = nn.ReLU()
        self.conv2 = nn.Conv2d(c_out, c_out, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(c_out)
        self.downsample = nn.Sequential(nn.Conv2d(c_in, c_out, 1, bias=False), nn.BatchNorm2d(c_out))

    def forward(self, x):
        out = self.relu(self.bn1(self.conv1(x)))
        return self.relu(self.bn2(self.conv2(out)) + self.downsample(x))


def assert_same_output(model, fused, x, atol=1e-5):
    model.eval()
    fused.eval()
    with torch.no_grad():
        torch.testing.assert_close(fused(x), model(x), atol=atol, rtol=1e-5)


def test_residual_block_folds_three_pairs_and_keeps_its_output(capsys):
    block = randomise_batch_norms(ResidualBlock())
    fused = apply_bn_fusion(block)
    assert fused._bn_fusion_report == {"pairs_fused": 3, "bn_params_removed": 3 * 4 * 8}
    for name in ["bn1", "bn2"]:
        assert isinstance(getattr(fused, name), nn.Identity)
    assert isinstance(fused.downsample[1], nn.Identity)
    assert type(fused.conv1) is nn.Conv2d and fused.conv1.bias is not None
    assert_same_output(block, fused, torch.randn(2, 4, 6, 6))
    out = capsys.readouterr().out
    assert out == ("\n[BN Fusion] Scanning for Conv→BN and Linear→BN pairs...\n"
                   "[BN Fusion] Done.  Pairs fused: 3  BN params eliminated: 96\n\n")


def test_resnet18_fused_output_matches():
    torch.manual_seed(0)
    model = randomise_batch_norms(torchvision.models.resnet18(weights=None, num_classes=10)).eval()
    fused = apply_bn_fusion(model)
    assert fused._bn_fusion_report["pairs_fused"] == 20
    assert not any(isinstance(m, nn.BatchNorm2d) for m in fused.modules())
    assert_same_output(model, fused, torch.randn(2, 3, 32, 32), atol=1e-4)


def test_thousands_are_grouped_in_the_closing_line(capsys):
    model = nn.Sequential(nn.Linear(4, 300), nn.BatchNorm1d(300))
    apply_bn_fusion(model)
    assert "BN params eliminated: 1,200\n" in capsys.readouterr().out


def test_callers_model_is_untouched():
    model = randomise_batch_norms(ResidualBlock()).train()
    before = copy.deepcopy(model.state_dict())
    apply_bn_fusion(model)
    assert model.training
    assert isinstance(model.bn1, nn.BatchNorm2d) and isinstance(model.downsample[1], nn.BatchNorm2d)
    after = model.state_dict()
    assert before.keys() == after.keys()
    assert all(torch.equal(before[k], after[k]) for k in before)


def _seq(*layers):
    return nn.Sequential(*layers)


@pytest.mark.parametrize(
    "build,pairs,kept_bn",
    [
        (lambda: _seq(nn.ReLU()), 0, 0),
        (lambda: nn.Conv2d(3, 4, 3), 0, 0),
        (lambda: _seq(nn.BatchNorm2d(3), nn.Conv2d(3, 4, 1)), 0, 1),
        (lambda: _seq(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4, track_running_stats=False)), 0, 1),
        (lambda: _seq(nn.Conv2d(3, 16, 1), nn.BatchNorm2d(32)), 0, 1),
        (lambda: _seq(nn.Conv2d(3, 4, 1), nn.BatchNorm1d(4)), 0, 1),
        (lambda: _seq(nn.Linear(3, 4), nn.BatchNorm2d(4)), 0, 1),
        (lambda: _seq(nn.Conv1d(3, 4, 1), nn.BatchNorm1d(4)), 0, 1),
        (lambda: _seq(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4), nn.BatchNorm2d(4)), 1, 1),
        (lambda: _seq(nn.Conv2d(3, 4, 1), nn.ReLU(), nn.BatchNorm2d(4)), 0, 1),
        (lambda: _seq(nn.Linear(3, 4), nn.BatchNorm1d(4), nn.Linear(4, 4), nn.BatchNorm1d(4)), 2, 0),
    ],
    ids=["no-bn", "single-conv", "bn-before-conv", "no-running-stats", "channel-mismatch", "conv-bn1d",
         "linear-bn2d", "conv1d", "two-bns", "not-neighbours", "two-linear-pairs"],
)
def test_which_pairs_are_folded(build, pairs, kept_bn):
    model = build()
    fused = apply_bn_fusion(model)
    assert fused._bn_fusion_report["pairs_fused"] == pairs
    remaining = [m for m in fused.modules() if isinstance(m, nn.modules.batchnorm._BatchNorm)]
    assert len(remaining) == kept_bn
    if pairs == 0:
        assert fused._bn_fusion_report["bn_params_removed"] == 0


def test_sequential_keeps_the_indices_of_later_entries():
    model = _seq(nn.Linear(3, 4), nn.BatchNorm1d(4), nn.ReLU(), nn.Linear(4, 2))
    fused = apply_bn_fusion(model)
    assert [type(m) for m in fused] == [nn.Linear, nn.Identity, nn.ReLU, nn.Linear]
    assert fused[3] is not model[3] and torch.equal(fused[3].weight, model[3].weight)


def test_second_call_folds_nothing_and_replaces_the_report():
    fused = apply_bn_fusion(_seq(nn.Conv2d(3, 64, 1), nn.BatchNorm2d(64)))
    assert fused._bn_fusion_report == {"pairs_fused": 1, "bn_params_removed": 256}
    again = apply_bn_fusion(fused)
    assert again._bn_fusion_report == {"pairs_fused": 0, "bn_params_removed": 0}


def test_folded_layers_are_plain_layers_in_training_mode():
    class MyConv(nn.Conv2d):
        pass

    model = _seq(MyConv(3, 4, 1), nn.BatchNorm2d(4))
    fused = apply_bn_fusion(model)
    assert type(fused[0]) is nn.Conv2d
    assert fused[0].training and fused[1].training
    assert not fused.training
    assert fused[0].weight.requires_grad and fused[0].weight.grad_fn is None


@pytest.mark.parametrize(
    "conv",
    [
        nn.Conv2d(4, 8, 3, stride=2, padding=1, bias=True),
        nn.Conv2d(4, 8, 3, padding=2, dilation=2, groups=2, bias=False),
        nn.Conv2d(8, 8, 3, padding=1, groups=8),
        nn.Conv2d(4, 8, 3, padding=1, padding_mode="reflect"),
        nn.Conv2d(4, 8, 3, padding=1, padding_mode="circular"),
    ],
    ids=["strided-bias", "dilated-grouped-nobias", "depthwise", "reflect", "circular"],
)
def test_conv_fold_matches_batch_norm_of_conv(conv):
    bn = randomise_batch_norms(nn.BatchNorm2d(8, eps=1e-3)).eval()
    conv.eval()
    fused = _fuse_conv_bn_pair(conv, bn).eval()
    assert fused.groups == conv.groups and fused.padding_mode == conv.padding_mode
    x = torch.randn(2, conv.in_channels, 7, 7)
    with torch.no_grad():
        torch.testing.assert_close(fused(x), bn(conv(x)), atol=1e-5, rtol=1e-5)


def test_conv_without_bias_gets_beta_minus_scaled_mean():
    conv = nn.Conv2d(2, 3, 1, bias=False)
    bn = randomise_batch_norms(nn.BatchNorm2d(3))
    fused = _fuse_conv_bn_pair(conv, bn)
    scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
    torch.testing.assert_close(fused.bias.data, (bn.bias - bn.running_mean * scale).detach())


def test_linear_fold_matches_and_leaves_arguments_alone():
    linear = nn.Linear(5, 6)
    bn = randomise_batch_norms(nn.BatchNorm1d(6)).eval()
    weight_before, stats_before = linear.weight.clone(), bn.running_mean.clone()
    fused = _fuse_linear_bn_pair(linear, bn)
    x = torch.randn(7, 5)
    with torch.no_grad():
        torch.testing.assert_close(fused(x), bn(linear(x)), atol=1e-5, rtol=1e-5)
    assert torch.equal(linear.weight, weight_before) and torch.equal(bn.running_mean, stats_before)


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
@pytest.mark.parametrize("with_bias", [True, False])
def test_fold_keeps_the_source_dtype(dtype, with_bias):
    conv = nn.Conv2d(3, 4, 1, bias=with_bias).to(dtype)
    linear = nn.Linear(3, 4, bias=with_bias).to(dtype)
    for fold, layer, bn in [(_fuse_conv_bn_pair, conv, nn.BatchNorm2d(4)), (_fuse_linear_bn_pair, linear, nn.BatchNorm1d(4))]:
        randomise_batch_norms(bn)
        fused = fold(layer, bn)
        assert fused.weight.dtype == dtype and fused.bias.dtype == dtype
        scale = bn.weight / torch.sqrt(bn.running_var + bn.eps)
        expected = layer.weight.float() * scale.view(-1, *([1] * (layer.weight.dim() - 1)))
        torch.testing.assert_close(fused.weight.float(), expected.detach().to(dtype).float())


def test_bias_takes_the_weight_dtype_when_the_source_bias_differs():
    linear = nn.Linear(3, 4)
    linear.bias.data = linear.bias.data.double()
    fused = _fuse_linear_bn_pair(linear, nn.BatchNorm1d(4))
    assert fused.bias.dtype == torch.float32


def test_batch_norm_without_affine_folds_as_pure_normalisation():
    model = _seq(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4, affine=False))
    randomise_batch_norms(model)
    model.eval()
    fused = apply_bn_fusion(model)
    assert fused._bn_fusion_report == {"pairs_fused": 1, "bn_params_removed": 8}
    assert_same_output(model, fused, torch.randn(2, 3, 5, 5))


def test_errors_propagate_and_print_no_closing_line(capsys, monkeypatch):
    import veltranox.compression as compression

    def broken(conv, bn):
        raise RuntimeError("fold failed")

    monkeypatch.setattr(compression, "_fuse_conv_bn_pair", broken)
    with pytest.raises(RuntimeError, match="fold failed"):
        compression.apply_bn_fusion(_seq(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4)))
    assert "Done." not in capsys.readouterr().out
