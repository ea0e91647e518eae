"""INT8 proxy helpers: building a proxy and checking that it picks the real model's winner."""

import pytest
import torch
from torch import nn

import veltranox.optimization as optimization
from veltranox.optimization import _build_proxy_model, _validate_proxy_correlation


def test_proxy_quantizes_linears_of_a_copy_in_eval_mode_on_cpu():
    model = nn.Sequential(nn.Conv2d(1, 2, 1), nn.Flatten(), nn.Sequential(nn.Linear(2, 3)), nn.Linear(3, 2))
    model.train()
    weights = {k: v.clone() for k, v in model.state_dict().items()}
    proxy, device = _build_proxy_model(model)
    assert device == "cpu" and proxy is not model
    assert type(proxy[0]) is nn.Conv2d and type(proxy[2][0]).__name__ == "_Int8Linear"
    assert type(proxy[3]).__name__ == "_Int8Linear"
    assert not proxy.training and all(p.device.type == "cpu" for p in proxy.parameters())
    assert [type(m) for m in model.modules()] == [nn.Sequential, nn.Conv2d, nn.Flatten, nn.Sequential, nn.Linear,
                                                  nn.Linear]
    assert model.training and all(torch.equal(v, weights[k]) for k, v in model.state_dict().items())


def test_proxy_of_a_model_without_linears_is_a_plain_copy():
    model = nn.Sequential(nn.Conv2d(1, 2, 1), nn.ReLU())
    proxy, device = _build_proxy_model(model)
    assert device == "cpu" and proxy is not model
    assert [type(m) for m in proxy.modules()] == [type(m) for m in model.modules()]
    assert not proxy.training


class Stuck(nn.Module):
    def cpu(self):
        raise RuntimeError("cannot move")


def test_failing_move_to_cpu_is_silent(capsys, monkeypatch):
    calls = []

    def quantize(model):
        calls.append(model)
        return model

    monkeypatch.setattr(optimization, "_manual_dynamic_quantize", quantize)
    model = Stuck()
    proxy, device = _build_proxy_model(model)
    assert device == "cpu" and calls == [proxy] and proxy is not model and not proxy.training
    assert capsys.readouterr().out == ""


PROXY, REAL = object(), object()
PASSED = "  [Proxy] Correlation PASSED — rank orders match."
FAILED = "  [Proxy] Correlation FAILED — rank orders differ.  Falling back to real model."


def _eval_fns(proxy_results, real_results, calls):
    def make(i):
        def eval_fn(model, device):
            calls.append((i, "proxy" if model is PROXY else "real", device))
            return proxy_results[i] if model is PROXY else real_results[i]

        return eval_fn

    return [make(i) for i in range(len(proxy_results))]


def _scores(values):
    return [v if isinstance(v, dict) else {"score": v} for v in values]


@pytest.mark.parametrize("proxy,real,expected,lines", [
    ([], [], True, []),
    ([0.5], [0.1], True, []),
    ([0.8, 0.9], [1.1, 1.3], True, [PASSED, "    proxy scores: ['0.800', '0.900']",
                                    "    real  scores: ['1.100', '1.300']"]),
    ([0.9, 0.8], [1.1, 1.3], False, [FAILED, "    proxy scores: ['0.900', '0.800']",
                                     "    real  scores: ['1.100', '1.300']"]),
    ([0.5, 0.5], [0.4, 0.7], False, None),
    ([0.5, 0.5], [0.7, 0.4], True, None),
    ([{}, 0.5, 0.2], [0.3, {"accuracy": 9}, 0.1], False, [FAILED, "    proxy scores: ['0.000', '0.500', '0.200']",
                                                          "    real  scores: ['0.300', '0.000', '0.100']"]),
    ([0.9123, 1.0456], [2, 3], True, [PASSED, "    proxy scores: ['0.912', '1.046']",
                                      "    real  scores: ['2.000', '3.000']"]),
], ids=["none", "one", "same winner", "other winner", "tie first wins, fails", "tie first wins, passes",
        "missing score is zero", "three decimals"])
def test_correlation(capsys, proxy, real, expected, lines):
    calls = []
    fns = _eval_fns(_scores(proxy), _scores(real), calls)
    assert _validate_proxy_correlation(REAL, PROXY, "cpu", "cuda", fns) is expected
    out = capsys.readouterr().out.splitlines()
    if lines is not None:
        assert out == lines
    else:
        assert out[0] == (PASSED if expected else FAILED) and len(out) == 3
    if len(fns) < 2:
        assert calls == []
    else:
        assert calls == [c for i in range(len(fns)) for c in [(i, "proxy", "cpu"), (i, "real", "cuda")]]


def test_failing_evaluation_prints_one_line_and_stops(capsys):
    calls = []

    def broken(model, device):
        calls.append(model)
        raise RuntimeError("CUDA error")

    fns = [broken] + _eval_fns([{"score": 1}], [{"score": 1}], calls)
    assert _validate_proxy_correlation(REAL, PROXY, "cpu", "cpu", fns) is False
    assert capsys.readouterr().out == "  [Proxy] Correlation eval failed: CUDA error — assuming no correlation.\n"
    assert calls == [PROXY]


def test_result_without_get_counts_as_a_failed_evaluation(capsys):
    assert _validate_proxy_correlation(REAL, PROXY, "cpu", "cpu", [lambda m, d: 1.0] * 2) is False
    assert capsys.readouterr().out.startswith("  [Proxy] Correlation eval failed: ")


def test_uncomparable_scores_and_lengthless_lists_raise():
    with pytest.raises(TypeError):
        _validate_proxy_correlation(REAL, PROXY, "cpu", "cpu", iter([lambda m, d: {}] * 2))
    calls = []
    fns = _eval_fns(_scores([None, 0.5]), _scores([0.1, 0.2]), calls)
    with pytest.raises(TypeError):
        _validate_proxy_correlation(REAL, PROXY, "cpu", "cpu", fns)
    assert len(calls) == 4


def test_interrupt_passes_through():
    def interrupted(model, device):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        _validate_proxy_correlation(REAL, PROXY, "cpu", "cpu", [interrupted, interrupted])
