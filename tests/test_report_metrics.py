"""Compression report: signatures, helpers, metric fill-in, derived metrics, CQI and the console summary."""

import inspect
import warnings

import pytest
import torch
from torch import nn

import veltranox.visualization as viz
from reference_functions import reference
from report_fixtures import (DERIVED, FULL, Recorder, cqi, measures, models, panels, plant_module,  # noqa: F401
                             report)

REPORT_SIGNATURES = [
    ("_safe_get", "d: 'dict', key: 'str', default=None", None),
    ("_fmt", "value, fmt: 'str' = '.2f', suffix: 'str' = ''", "str"),
    ("_bar_pair",
     "ax: 'plt.Axes', labels: 'List[str]', values: 'List[Optional[float]]', colors: 'List[str]', ylabel: 'str', "
     "title: 'str', ylim: 'Optional[tuple]' = None", "None"),
    ("_ensure_model_metrics",
     "original_model: 'nn.Module', compressed_model: 'nn.Module', metrics_dict: 'dict', dataloader=None, "
     "device: 'Optional[str]' = None, input_shape: 'tuple' = (1, 3, 224, 224), latency_iterations: 'int' = 100, "
     "latency_warmup: 'int' = 10", "dict"),
    ("generate_compression_report",
     "original_model: 'nn.Module', compressed_model: 'nn.Module', metrics_dict: 'Dict[str, Any]', "
     "save_path: 'Optional[str]' = 'compression_report.png', dataloader=None, device: 'Optional[str]' = None, "
     "input_shape: 'tuple' = (1, 3, 224, 224), latency_iterations: 'int' = 100, latency_warmup: 'int' = 10",
     "dict"),
]
RULE = "=" * 80


@pytest.mark.parametrize("name,params,result", REPORT_SIGNATURES, ids=[s[0] for s in REPORT_SIGNATURES])
def test_signature_matches_table(name, params, result):
    fn = getattr(viz, name)
    ref = reference(name, params, result)
    assert str(inspect.signature(fn)) == str(inspect.signature(ref))
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "veltranox.visualization")
    assert fn.__defaults__ == ref.__defaults__
    assert fn.__annotations__ == ref.__annotations__
    assert list(fn.__annotations__) == list(ref.__annotations__)
    assert fn.__doc__


def test_report_functions_are_bound_in_module_order():
    names = [s[0] for s in REPORT_SIGNATURES]
    assert [n for n in vars(viz) if n in names] == names


@pytest.mark.parametrize("args,kwargs", [
    ((1, 2), {}),
    (tuple(range(10)), {}),
    ((1, 2, 3), {"save": "x"}),
    ((1, 2, 3, "a.png"), {"save_path": "b.png"}),
])
def test_bad_calls_raise_before_any_work(args, kwargs, measures, capsys):
    ref = reference("generate_compression_report", REPORT_SIGNATURES[-1][1], "dict")
    with pytest.raises(TypeError) as expected:
        ref(*args, **kwargs)
    with pytest.raises(TypeError) as got:
        viz.generate_compression_report(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert capsys.readouterr().out == ""
    assert not measures["get_model_size_mb"].calls


@pytest.mark.parametrize("args,expected", [
    (({"k": None}, "k", 5), 5),
    (({"k": 0}, "k", 5), 0),
    (({"k": []}, "k", 5), []),
    (({}, "k"), None),
    (({"k": "v"}, "k"), "v"),
])
def test_safe_get(args, expected):
    assert viz._safe_get(*args) == expected


def test_safe_get_lookup_errors_propagate():
    with pytest.raises(AttributeError):
        viz._safe_get(None, "k")
    assert viz._safe_get(d={"k": None}, key="k", default=1) == 1


@pytest.mark.parametrize("args,kwargs,expected", [
    ((None,), {}, "N/A"),
    ((None, ".1f", "%"), {}, "N/A"),
    ((3.14159,), {}, "3.14"),
    ((12.5, ".1f", "%"), {}, "12.5%"),
    ((0,), {}, "0.00"),
    ((0.0,), {"suffix": "× speedup"}, "0.00× speedup"),
    ((2_000_000, ",.0f"), {}, "2,000,000"),
    ((2.5,), {"fmt": ".3f", "suffix": 7}, "2.5007"),
    ((torch.tensor(1.5).item(),), {}, "1.50"),
])
def test_fmt(args, kwargs, expected):
    assert viz._fmt(*args, **kwargs) == expected


def test_fmt_format_errors_propagate():
    with pytest.raises(ValueError):
        viz._fmt("text")


# ---------------------------------------------------------------------------
# Metric fill-in


def _sizes_and_counts(measures, models):
    measures["get_model_size_mb"].result = lambda model: 10.0 if model is models[0] else 2.5
    measures["count_parameters"].result = lambda model: 9 if model is models[0] else 3


@pytest.mark.parametrize("dataloader,device", [(None, "cpu"), ("loader", None)])
def test_fill_in_without_loader_or_device_measures_sizes_and_counts_only(dataloader, device, models, measures,
                                                                          capsys):
    _sizes_and_counts(measures, models)
    caller = {"techniques_used": ["x"], "original_params": 0, "compressed_size_mb": None}
    m = viz._ensure_model_metrics(*models, caller, dataloader=dataloader, device=device)
    assert m == {"techniques_used": ["x"], "original_params": 0, "compressed_size_mb": 2.5,
                 "original_size_mb": 10.0, "compressed_params": 3}
    assert list(m) == ["techniques_used", "original_params", "compressed_size_mb", "original_size_mb",
                       "compressed_params"]
    assert measures["get_model_size_mb"].calls == [((models[0],), {}), ((models[1],), {})]
    assert measures["count_parameters"].calls == [((models[1],), {})]  # 0 is a value, not a gap
    assert not measures["measure_accuracy"].calls and not measures["measure_latency"].calls
    assert capsys.readouterr().out == ""
    assert caller == {"techniques_used": ["x"], "original_params": 0, "compressed_size_mb": None}


def test_fill_in_measures_everything_missing_in_order(models, measures, capsys):
    order = []
    for name, rec in measures.items():
        def answer(*args, _name=name, **kwargs):
            order.append(_name)
            return {"mean_ms": 4.0, "std_ms": 1.0} if _name == "measure_latency" else 1.0
        rec.result = answer
    caller = {"original_accuracy": None, "compressed_latency_ms": 0.0}
    m = viz._ensure_model_metrics(*models, caller, "loader", "cuda", (1, 3, 8, 8), 7, 2)
    assert order == ["get_model_size_mb", "get_model_size_mb", "count_parameters", "count_parameters",
                     "measure_accuracy", "measure_accuracy", "measure_latency"]
    assert list(m) == ["original_accuracy", "compressed_latency_ms", "original_size_mb", "compressed_size_mb",
                       "original_params", "compressed_params", "compressed_accuracy", "original_latency_ms"]
    assert m["original_latency_ms"] == 4.0 and m["compressed_latency_ms"] == 0.0
    assert measures["measure_accuracy"].calls == [((models[0], "loader", "cuda"), {}),
                                                  ((models[1], "loader", "cuda"), {})]
    assert measures["measure_latency"].calls == [((models[0], (1, 3, 8, 8), "cuda"), {"num_iterations": 7,
                                                                                        "warmup": 2})]
    assert capsys.readouterr().out == ("  [Report] Computing original model accuracy...\n"
                                       "  [Report] Computing compressed model accuracy...\n"
                                       "  [Report] Computing original model latency...\n")
    assert caller == {"original_accuracy": None, "compressed_latency_ms": 0.0}


def test_failed_measurements_warn_and_leave_their_keys(models, measures, capsys):
    _sizes_and_counts(measures, models)

    def accuracy(model, loader, device):
        if model is models[0]:
            raise RuntimeError("no data")
        return 80.0

    def latency(model, *args, **kwargs):
        if model is models[0]:
            return {"median_ms": 1.0}
        raise ValueError()

    measures["measure_accuracy"].result = accuracy
    measures["measure_latency"].result = latency
    m = viz._ensure_model_metrics(*models, {"compressed_latency_ms": None}, "loader", "cpu")
    assert "original_accuracy" not in m and "original_latency_ms" not in m
    assert m["compressed_accuracy"] == 80.0 and m["compressed_latency_ms"] is None
    assert capsys.readouterr().out.split("\n") == [
        "  [Report] Computing original model accuracy...",
        "  [Report] Warning: original accuracy failed: no data",
        "  [Report] Computing compressed model accuracy...",
        "  [Report] Computing original model latency...",
        "  [Report] Warning: original latency failed: 'mean_ms'",
        "  [Report] Computing compressed model latency...",
        "  [Report] Warning: compressed latency failed: ",
        "",
    ]


def test_errors_outside_the_measurement_guard_propagate(models, measures, capsys):
    measures["get_model_size_mb"].result = OSError("unreadable")
    with pytest.raises(OSError, match="unreadable"):
        viz._ensure_model_metrics(*models, {}, "loader", "cpu")
    assert capsys.readouterr().out == ""
    measures["get_model_size_mb"].result = 1.0
    measures["measure_accuracy"].result = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        viz._ensure_model_metrics(*models, {}, "loader", "cpu")


class QuantizedBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)


class my_quantized_head(nn.Module):
    pass


class Int8Linear(nn.Linear):
    pass


def _dynamic_int8():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return torch.ao.quantization.quantize_dynamic(nn.Sequential(nn.Linear(4, 4)), {nn.Linear},
                                                      dtype=torch.qint8)


@pytest.mark.parametrize("make_compressed,compressed_device", [
    (lambda: nn.Sequential(nn.ReLU(), QuantizedBlock()), "cpu"),
    (lambda: nn.Sequential(my_quantized_head()), "cpu"),
    (_dynamic_int8, "cpu"),
    (lambda: torch.ao.nn.quantized.Quantize(1.0, 0, torch.quint8), "cpu"),
    (lambda: nn.Sequential(Int8Linear(4, 4)), "cuda"),
], ids=["class-name", "lower-case-name", "quantize_dynamic", "torch-Quantize", "no-match"])
def test_quantized_compressed_model_is_measured_on_cpu(make_compressed, compressed_device, measures):
    measures["measure_accuracy"].result = 50.0
    measures["measure_latency"].result = {"mean_ms": 1.0}
    original = nn.Sequential(QuantizedBlock())  # the original model is always measured on `device`
    viz._ensure_model_metrics(original, make_compressed(), {}, "loader", "cuda")
    assert [c[0][2] for c in measures["measure_accuracy"].calls] == ["cuda", compressed_device]
    assert [c[0][2] for c in measures["measure_latency"].calls] == ["cuda", compressed_device]


def test_text_models_are_timed_on_token_ids(capsys):
    # A float dummy input fails in a text model's embedding; both latencies must be measured.
    from text_fixtures import TinyTextClassifier, token_loader
    from veltranox.compression import apply_quantization
    from veltranox.zoo import NLPClassifierWrapper

    text_model = TinyTextClassifier(3)
    text_model.embed = nn.Embedding(128, 8)  # room for the dummy input's token ids
    original = NLPClassifierWrapper(text_model).eval()
    compressed = apply_quantization(original, None, mode="dynamic")
    m = viz._ensure_model_metrics(original, compressed, {}, token_loader(), "cpu", input_shape=(1, 5),
                                  latency_iterations=2, latency_warmup=1)
    assert m["original_latency_ms"] > 0 and m["compressed_latency_ms"] > 0
    assert "Warning" not in capsys.readouterr().out


# ---------------------------------------------------------------------------
# Derived metrics and the result


@pytest.mark.parametrize("metrics,expected", [
    (FULL, {"size_ratio": 44.7 / 11.2, "size_reduction": (1 - 11.2 / 44.7) * 100, "param_reduction": 75.0,
            "acc_drop": 93.21 - 92.8, "speedup": 2.0}),
    ({"original_size_mb": 5.0, "compressed_size_mb": 5.0, "original_params": 4, "compressed_params": 4},
     {"size_ratio": 1.0, "size_reduction": 0.0, "param_reduction": 0.0}),
    ({"original_size_mb": 5.0, "compressed_size_mb": 0, "original_params": 3, "compressed_params": 0},
     {"size_ratio": None, "size_reduction": None, "param_reduction": None}),
    ({"original_size_mb": 10.0, "compressed_size_mb": -2.0, "original_params": 3, "compressed_params": 2},
     {"size_ratio": None, "size_reduction": 120.0, "param_reduction": (1 - 2 / 3) * 100}),
    ({"original_accuracy": 0.0, "compressed_accuracy": 0.0, "original_latency_ms": 3.0, "compressed_latency_ms": 0},
     {"acc_drop": 0.0, "speedup": None, "cqi": None}),
    ({"original_accuracy": 90.0, "compressed_accuracy": 92.5}, {"acc_drop": -2.5}),
    ({"compressed_accuracy": 92.5}, {"acc_drop": None, "cqi": None}),
])
def test_derived_metrics(metrics, expected, report):
    result = report(dict(metrics))
    for key, value in expected.items():
        assert result[key] == (pytest.approx(value) if value is not None else None), key


def test_result_is_a_new_dict_with_the_derived_keys_last(report, panels):
    pruning = {"layers_pruned": []}
    caller = {"extra": 1, "size_ratio": 99, "pruning_report": pruning, **FULL}
    snapshot = dict(caller)
    result = report(caller)
    assert caller == snapshot
    assert result is not caller and result["pruning_report"] is pruning
    assert list(result) == list(caller) + [k for k in DERIVED if k != "size_ratio"]
    assert result["size_ratio"] == pytest.approx(44.7 / 11.2) and result["extra"] == 1
    # no labels: a fresh empty list for the parser on every call; a caller's list as it is
    report({})
    report({"techniques_used": None})
    first, second = panels.parser.calls[-2][0][0], panels.parser.calls[-1][0][0]
    assert first == second == [] and first is not second
    labels = []
    report({"techniques_used": labels})
    assert panels.parser.calls[-1][0][0] is labels


# ---------------------------------------------------------------------------
# CQI

CQI_LINE = "  CQI        : {}  (CQI > 1.0 = better than original tradeoff)\n"


@pytest.mark.parametrize("changes,expected_args,expected", [
    ({}, (92.8, 11.2, 93.21, 44.7, 6.25, 12.5), 1.5),
    ({"compressed_size_mb": None}, (92.8, 1.0, 93.21, 1.0, 6.25, 12.5), 1.5),
    ({"original_size_mb": 0}, (92.8, 1.0, 93.21, 1.0, 6.25, 12.5), 1.5),
    ({"compressed_accuracy": 0.0, "compressed_latency_ms": None}, (0.0, 11.2, 93.21, 44.7, None, 12.5), 1.5),
    ({"cqi": None}, (92.8, 11.2, 93.21, 44.7, 6.25, 12.5), 1.5),
    ({"cqi": 0.0}, None, 0.0),
    ({"cqi": 2}, None, 2),
    ({"compressed_accuracy": None}, None, None),
    ({"original_accuracy": 0}, None, None),
    ({"original_accuracy": None}, None, None),
], ids=["all", "no-comp-size", "zero-orig-size", "zero-comp-acc", "cqi-none", "given-0", "given-2",
        "no-comp-acc", "zero-orig-acc", "no-orig-acc"])
def test_cqi(changes, expected_args, expected, report, cqi, capsys):
    result = report({**FULL, **changes})
    assert cqi.calls == ([(expected_args, {})] if expected_args else [])
    assert result["cqi"] == expected
    out = capsys.readouterr().out
    if expected is None:
        assert "CQI" not in out
    else:
        assert CQI_LINE.format(format(expected, ".3f")) in out


def test_failed_cqi_warns_and_the_report_goes_on(report, cqi, capsys):
    cqi.result = ZeroDivisionError("float division by zero")
    result = report(dict(FULL))
    assert result["cqi"] is None
    out = capsys.readouterr().out
    assert "  [Report] Warning: CQI failed: float division by zero\n" in out
    assert "  CQI        :" not in out
    cqi.result = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        report(dict(FULL))


@pytest.mark.parametrize("package,top_level,warning", [
    (None, True, None),
    ({}, True, "cannot import name 'compression_quality_index' from 'veltranox.optimization' (unknown location)"),
    (None, None, "import of optimization halted; None in sys.modules"),
], ids=["falls-back", "no-fallback-for-a-missing-name", "neither"])
def test_cqi_import(package, top_level, warning, report, monkeypatch, capsys):
    fallback = Recorder(0.75)
    for name, attrs in [("veltranox.optimization", package),
                        ("optimization", {"compression_quality_index": fallback} if top_level else None)]:
        if attrs is None:
            monkeypatch.setitem(__import__("sys").modules, name, None)
        else:
            plant_module(monkeypatch, name, **attrs)
    result = report(dict(FULL))
    out = capsys.readouterr().out
    if warning is None:
        assert result["cqi"] == 0.75 and len(fallback.calls) == 1
        assert "Warning" not in out
    else:
        assert result["cqi"] is None and not fallback.calls
        assert f"  [Report] Warning: CQI failed: {warning}\n" in out


# ---------------------------------------------------------------------------
# Console summary

FULL_TEXT = f"""
{RULE}
COMPRESSION REPORT
  Techniques: pruning (30%) → lrf (ε=0.5) → bn fusion
{RULE}
  Size       : 44.70 MB  →  11.20 MB  (74.94% smaller,  3.99×)
  Parameters : 2,000,000  →  500,000  (75.00% fewer)
  Accuracy   : 93.21%  →  92.80%  (drop: 0.41%)
  Latency    : 12.500 ms  →  6.250 ms  (2.00×)
  CQI        : 1.500  (CQI > 1.0 = better than original tradeoff)
  Pruning    : 12 layers  30.0% params removed

  ✅  Excellent compression! Ready to deploy.
{RULE}

"""

EMPTY_TEXT = f"""
{RULE}
COMPRESSION REPORT
{RULE}
  Size       : N/A MB  →  N/A MB  (N/A% smaller,  N/A×)
  Parameters : N/A  →  N/A  (N/A% fewer)
  Accuracy   : N/A%  →  N/A%  (drop: N/A%)
  Latency    : N/A ms  →  N/A ms  (N/A×)
{RULE}

"""


def test_console_summary_of_a_full_record(report, capsys):
    pruning = {"layers_pruned": [{}] * 12, "original_params": 2_000_000, "pruned_params": 1_400_000}
    report({**FULL, "techniques_used": ["pruning (30%)", "lrf (ε=0.5)", "bn fusion"], "pruning_report": pruning})
    assert capsys.readouterr().out == FULL_TEXT


def test_console_summary_of_an_empty_record(report, capsys):
    report({"techniques_used": []})
    assert capsys.readouterr().out == EMPTY_TEXT


EXCELLENT = "  ✅  Excellent compression! Ready to deploy."
GOOD = "  ✅  Good compression with acceptable accuracy loss."
MINIMAL = "  ⚠️   Minimal compression. Consider more aggressive settings."
TOO_HIGH = "  ❌  Accuracy drop too high. Raise epsilon or reduce k."


@pytest.mark.parametrize("orig_acc,comp_acc,size_ratio,verdict", [
    (90.0, 89.5, 1.5, MINIMAL),
    (90.0, 89.0, 3.0, GOOD),
    (90.0, 89.0, 2.0, TOO_HIGH),
    (50.0, 48.01, 2.01, GOOD),
    (90.0, 88.0, 100.0, TOO_HIGH),
    (90.0, 90.0, 1.51, EXCELLENT),
    (90.0, 90.4, 4.0, EXCELLENT),
    (90.0, 92.5, 4.0, EXCELLENT),  # an accuracy gain is no drop
    (90.0, 92.5, None, MINIMAL),
    (90.0, 89.8, None, MINIMAL),
    (90.0, 88.5, None, TOO_HIGH),
    (90.0, None, 4.0, None),
], ids=lambda v: {EXCELLENT: "excellent", GOOD: "good", MINIMAL: "minimal", TOO_HIGH: "too-high"}.get(v, str(v)))
def test_verdict(orig_acc, comp_acc, size_ratio, verdict, report, capsys):
    sizes = {"original_size_mb": size_ratio, "compressed_size_mb": 1.0} if size_ratio else {}
    report({"original_accuracy": orig_acc, "compressed_accuracy": comp_acc, "cqi": 1.0, **sizes})
    lines = capsys.readouterr().out.split("\n")
    closing = len(lines) - 3
    assert lines[closing] == RULE
    if verdict is None:
        assert lines[closing - 1].startswith("  CQI")
    else:
        assert lines[closing - 2:closing] == ["", verdict]
        drop = format(orig_acc - comp_acc, ".2f")
        assert f"(drop: {drop}%)" in lines[closing - 5]
