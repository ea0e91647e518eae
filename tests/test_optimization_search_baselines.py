"""Both searches and the baselines they are given: any number type is taken as a float, a baseline that is not
finite is refused before anything runs, and a NaN score is never an optimum."""

import json
import math

import numpy as np
import pytest
import torch

import veltranox.optimization as optimization
from search_fixtures import EpsLandscape, PruneLandscape, lines

CQI = optimization.compression_quality_index
NAN, INF = float("nan"), float("inf")

# Each search with the smallest budget that runs all of its phases.
SEARCHES = {"epsilon": (EpsLandscape, 7), "pruning": (PruneLandscape, 12)}


@pytest.fixture(params=list(SEARCHES))
def land(request, monkeypatch, tmp_path):
    """A flat landscape scored by the real CQI, so that the baselines reach every score."""
    cls, trials = SEARCHES[request.param]
    land = cls(monkeypatch, tmp_path, lambda point: 1.0)
    monkeypatch.setattr(optimization, "compression_quality_index", CQI)
    land.trials = trials
    return land


def _numbers(record):
    return [record[k] for k in ("accuracy", "size_mb", "latency_ms", "score")]


@pytest.mark.parametrize("make", [np.float32, np.float64, torch.tensor, lambda v: torch.tensor(v, dtype=torch.float16),
                                  int],
                         ids=["numpy float32", "numpy float64", "0-d tensor", "0-d float16 tensor", "int"])
def test_baselines_of_any_number_type_are_saved_and_reused(land, make):
    given = dict(baseline_accuracy=make(90), baseline_size=make(20), baseline_latency_ms=make(2))
    optimal, all_results, history = land.run(num_trials=land.trials, **given)
    assert land.path.exists()
    saved = land.file()
    assert list(all_results) == [k for k in saved if k != "_fingerprint"]
    assert all(type(x) is float for record in all_results.values() for x in _numbers(record))
    assert {record["latency_ms"] for record in all_results.values()} == {2.0}
    json.dumps([optimal, all_results, history])

    # The same baselines as numbers of any kind find every evaluation in the file.
    land.evaluated.clear()
    assert land.run(num_trials=land.trials, **given)[0] == optimal
    assert land.run(num_trials=land.trials)[0] == optimal
    assert land.evaluated == []


def test_a_failed_evaluation_records_the_baselines_as_floats(land):
    def fail(point):
        raise RuntimeError("no memory")

    land.accuracy = fail
    _, all_results, _ = land.run(num_trials=land.trials, baseline_size=np.float32(20.0),
                                 baseline_latency_ms=torch.tensor(2.0))
    records = [r for k, r in all_results.items() if k != "warning"]
    assert all(r["failed"] and type(r["size_mb"]) is float and type(r["latency_ms"]) is float for r in records)
    assert set(land.file()) - {"_fingerprint"} == set(all_results) - {"warning"}


@pytest.mark.parametrize("name,value", [
    ("baseline_accuracy", NAN), ("baseline_accuracy", INF), ("baseline_accuracy", np.float32("nan")),
    ("baseline_accuracy", torch.tensor(-INF)), ("baseline_size", NAN), ("baseline_size", -INF),
    ("baseline_size", np.float64("inf")), ("baseline_latency_ms", INF), ("baseline_latency_ms", -INF),
    ("baseline_latency_ms", NAN), ("baseline_latency_ms", np.float32("inf")),
], ids=["nan accuracy", "inf accuracy", "numpy nan accuracy", "tensor -inf accuracy", "nan size", "-inf size",
        "numpy inf size", "inf latency", "-inf latency", "nan latency", "numpy inf latency"])
def test_a_baseline_that_is_not_finite_is_refused_before_anything_runs(land, monkeypatch, capsys, name, value):
    loads = []
    monkeypatch.setattr(optimization, "_load_cache", lambda path: loads.append(path) or {})
    with pytest.raises(ValueError) as error:
        land.run(num_trials=land.trials, **{"baseline_latency_ms": None, name: value})
    assert str(error.value) == f"{name} must be a finite number, got {float(value)!r}"
    assert capsys.readouterr().out == "" and loads == []
    assert land.evaluated == [] and land.latency_calls == [] and not land.path.exists()


@pytest.mark.parametrize("name,value", [
    ("baseline_accuracy", "high"), ("baseline_accuracy", None), ("baseline_size", [20.0]),
    ("baseline_latency_ms", "fast"), ("baseline_latency_ms", torch.ones(2)), ("baseline_size", 10 ** 400),
], ids=["text accuracy", "None accuracy", "list size", "text latency", "two-element latency", "huge int size"])
def test_a_baseline_that_does_not_convert_raises_as_float_does(land, capsys, name, value):
    with pytest.raises(Exception) as expected:
        float(value)
    with pytest.raises(expected.type) as error:
        land.run(num_trials=land.trials, **{name: value})
    assert str(error.value) == str(expected.value)
    assert capsys.readouterr().out == "" and land.evaluated == [] and not land.path.exists()


@pytest.mark.parametrize("given,measured,shown", [(None, 1, "3.25"), (0, 0, "0.00")], ids=["None", "zero"])
def test_a_latency_of_none_is_still_measured_and_zero_used_as_given(land, capsys, given, measured, shown):
    _, all_results, _ = land.run(num_trials=land.trials, baseline_accuracy=np.float32(90.0),
                                 baseline_latency_ms=given)
    assert len(land.latency_calls) == measured
    assert any(line.endswith(f"Baseline: 90.00%  20.00 MB  {shown} ms") for line in lines(capsys))
    assert {record["latency_ms"] for record in all_results.values()} == {float(shown)}


def test_a_search_whose_every_accuracy_is_nan_returns_no_optimum(land, capsys):
    land.accuracy = lambda point: NAN
    optimal, all_results, _ = land.run(num_trials=land.trials)
    out = capsys.readouterr().out
    assert optimal is None and "✅" not in out
    assert all_results["warning"].startswith("Best ") and " scores nan < 1.0." in all_results["warning"]
    assert out.endswith(f"  ❌  {all_results['warning']}\n\n")
    assert all(math.isnan(r["score"]) for k, r in all_results.items() if k != "warning")


@pytest.mark.parametrize("score,viable", [(1.0, True), (NAN, False), (0.999, False)])
def test_the_cqi_floor_lets_a_nan_score_through_in_neither_search(land, monkeypatch, score, viable):
    monkeypatch.setattr(optimization, "compression_quality_index", lambda *a, **k: score)
    optimal, all_results, _ = land.run(num_trials=land.trials)
    assert (optimal is not None) is viable and ("warning" in all_results) is not viable
