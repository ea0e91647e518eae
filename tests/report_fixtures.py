"""Stand-ins shared by the compression report tests.

The report reaches its collaborators through globals of veltranox.visualization
and a call-time import of the scoring function, so each can be replaced here by
a recording stand-in.
"""

import sys
import types

import matplotlib.pyplot as plt
import pytest
import torch

import veltranox.visualization as viz

PANEL_KEYS = ["pruning", "lrf", "clustering", "kd", "quantization", "gptq"]
PALETTE = {"BLUE": "#3498db", "GREEN": "#2ecc71", "RED": "#e74c3c", "ORANGE": "#f39c12", "PURPLE": "#9b59b6",
           "GREY": "#bdc3c7", "AMBER": "#f0a020"}
DERIVED = ["size_ratio", "size_reduction", "param_reduction", "acc_drop", "speedup", "cqi"]

# The eight measurements of a complete run.
FULL = {"original_size_mb": 44.7, "compressed_size_mb": 11.2, "original_params": 2_000_000,
        "compressed_params": 500_000, "original_accuracy": 93.21, "compressed_accuracy": 92.8,
        "original_latency_ms": 12.5, "compressed_latency_ms": 6.25}


class Recorder:
    """A callable that records its calls and answers from `result` (a value or a function of the call)."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if callable(self.result):
            return self.result(*args, **kwargs)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def parse_by_key(techniques):
    """Flags set by labels that name the flag (any case)."""
    text = " ".join(t.lower() for t in techniques)
    return {key: key in text for key in ["bn_fusion"] + PANEL_KEYS}


@pytest.fixture
def models():
    return torch.nn.Linear(3, 2), torch.nn.Linear(3, 1)


@pytest.fixture
def measures(monkeypatch):
    """The four measurement globals, replaced by recorders that find nothing (None)."""
    recs = {name: Recorder() for name in ["get_model_size_mb", "count_parameters", "measure_accuracy",
                                          "measure_latency"]}
    for name, rec in recs.items():
        monkeypatch.setattr(viz, name, rec)
    return recs


@pytest.fixture
def panels(monkeypatch):
    """Technique flags from a stand-in parser; technique panels recorded with a copy of the metrics they saw."""
    parser = Recorder(parse_by_key)
    drawn = Recorder(lambda ax, key, info, metrics, colors: seen.append(dict(metrics)))
    seen = []
    drawn.metrics_seen = seen
    monkeypatch.setattr(viz, "_parse_techniques", parser, raising=False)
    monkeypatch.setattr(viz, "_draw_technique_panel", drawn, raising=False)
    return types.SimpleNamespace(parser=parser, drawn=drawn)


def plant_module(monkeypatch, name, **attrs):
    module = types.ModuleType(name)
    for key, value in attrs.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)
    return module


@pytest.fixture
def cqi(monkeypatch):
    """The search module's scoring function, planted as a recorder that returns 1.5."""
    rec = Recorder(1.5)
    plant_module(monkeypatch, "veltranox.optimization", compression_quality_index=rec)
    return rec


@pytest.fixture
def closed(monkeypatch):
    """Figures that the report closes, kept open for inspection and closed at teardown."""
    real_close = plt.close
    figs = []
    monkeypatch.setattr(plt, "close", figs.append)
    yield figs
    for fig in figs:
        real_close(fig)


@pytest.fixture
def report(models, measures, panels, cqi):
    """generate_compression_report with every collaborator replaced; shows instead of saving by default."""

    def run(metrics, **kwargs):
        kwargs.setdefault("save_path", None)
        return viz.generate_compression_report(*models, metrics, **kwargs)

    return run
