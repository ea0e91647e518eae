"""The pruning-parameter search on deterministic landscapes: output, budget split, ratio anchors and
refinement, max-ratio grid, steps comparison, final validation, reruns on one file and the fingerprint."""

import inspect
import json
import re

import pytest
from torch import nn

import veltranox.optimization as optimization
from search_fixtures import LOADER, RULE, PruneLandscape, lines

SEARCH_KWARGS = ["pruning_ratio", "fine_tune_epochs", "fine_tune_lr", "iterative_steps", "baseline_accuracy",
                 "baseline_size", "baseline_latency_ms", "cache", "cache_path", "model_type", "num_classes",
                 "num_calibration_batches", "max_pruning_ratio", "round_to", "isomorphic", "input_shape",
                 "latency_iters", "w_accuracy", "w_size", "w_latency", "w_kl"]
ENTRY_KEYS = ["phase", "pruning_ratio", "max_pruning_ratio", "iterative_steps", "accuracy", "score", "kl_divergence",
              "size_mb", "latency_ms", "iteration"]


def ridge(cfg):
    """Best near ratio 0.45, maximum ratio 0.52 and one step."""
    ratio, max_ratio, steps = cfg
    return 2.0 - 2 * abs(ratio - 0.45) - 0.5 * abs(max_ratio - 0.52) - (0.1 if steps == 2 else 0.0)


@pytest.fixture
def land(monkeypatch, tmp_path):
    return PruneLandscape(monkeypatch, tmp_path, ridge, kl=lambda cfg: 0.25)


GOLDEN_DEFAULT = "\n".join([
    "  [prune-search] Baseline: 90.00%  20.00 MB  2.00 ms",
    "  [prune-search] Budget: 16 trials on CPU (real model, no proxy).",
    "  Budget allocation → ratio: 9  grid: 6  iter_steps: 1",
    "",
    RULE,
    "PRUNING SEARCH — PHASE 1: RATIO ANCHORS",
    RULE,
    "  Anchors  : [0.2, 0.4, 0.6, 0.8, 1.0]  (ft_epochs=1, lr=1e-04)",
    "",
    "  ratio=0.200  acc=88.0%  size=5.00 MB  lat=2.0 ms  score=1.260  KL=0.250",
    "  ratio=0.400  acc=88.0%  size=5.00 MB  lat=2.0 ms  score=1.660  KL=0.250",
    "  ratio=0.600  acc=88.0%  size=5.00 MB  lat=2.0 ms  score=1.460  KL=0.250",
    "  ratio=0.800  acc=88.0%  size=5.00 MB  lat=2.0 ms  score=1.060  KL=0.250",
    "  ratio=1.000  acc=88.0%  size=5.00 MB  lat=2.0 ms  score=0.660  KL=0.250",
    "",
    "  Best anchor ratio = 0.4000  (score=1.660)",
    "",
    RULE,
    "PRUNING SEARCH — PHASE 1b: RATIO REFINEMENT",
    RULE,
    "",
    "  Binary search in [0.200, 0.600]  budget=2 evals",
    "",
    "    iter 1  pruning_ratio=0.3333  acc=88.0%  score=1.527",
    "    iter 1  pruning_ratio=0.4667  acc=88.0%  score=1.727",
    "    iter 2  pruning_ratio=0.4222  acc=88.0%  score=1.704",
    "    iter 2  pruning_ratio=0.5111  acc=88.0%  score=1.638",
    "",
    "  Best ratio after refinement: 0.4667",
    "",
    RULE,
    "PRUNING SEARCH — PHASE 2: MAX-RATIO GRID",
    RULE,
    "  Fixed ratio=0.4667  max_ratio candidates: [0.2, 0.36, 0.52, 0.68, 0.84, 1.0]",
    "",
    "  max_ratio=0.20  acc=88.0%  score=1.807  KL=0.250",
    "  max_ratio=0.36  acc=88.0%  score=1.887  KL=0.250",
    "  max_ratio=0.52  acc=88.0%  score=1.967  KL=0.250",
    "  max_ratio=0.68  acc=88.0%  score=1.887  KL=0.250",
    "  max_ratio=0.84  acc=88.0%  score=1.807  KL=0.250",
    "  max_ratio=1.00  acc=88.0%  score=1.727  KL=0.250",
    "",
    "  Best max_ratio = 0.52  (score=1.967)",
    "",
    RULE,
    "PRUNING SEARCH — PHASE 3: ITERATIVE STEPS COMPARISON",
    RULE,
    "",
    "  steps=1  acc=88.0%  score=1.967",
    "  steps=2  acc=88.0%  score=1.867",
    "  → Best: iterative_steps = 1",
    "",
    RULE,
    "PRUNING SEARCH — PHASE 4: FINAL VALIDATION",
    RULE,
    "",
    "  ratio=0.4667  max_ratio=0.52  steps=1",
    "  Accuracy : 88.00%  (drop: 2.00%)",
    "  Size     : 5.00 MB",
    "  Latency  : 2.00 ms",
    "  Score    : 1.967  KL=0.2500",
    "",
    "  ✅ Optimal pruning params: {'pruning_ratio': 0.4667, 'pruning_max_ratio': 0.52, 'iterative_steps': 1}",
    "",
    "",
])

KEYS_DEFAULT = ["0.2|1.0|1|0.0001|1", "0.4|1.0|1|0.0001|1", "0.6|1.0|1|0.0001|1", "0.8|1.0|1|0.0001|1",
                "1.0|1.0|1|0.0001|1", "0.3333|1.0|1|0.0001|1", "0.4667|1.0|1|0.0001|1", "0.4222|1.0|1|0.0001|1",
                "0.5111|1.0|1|0.0001|1", "0.4667|0.2|1|0.0001|1", "0.4667|0.36|1|0.0001|1", "0.4667|0.52|1|0.0001|1",
                "0.4667|0.68|1|0.0001|1", "0.4667|0.84|1|0.0001|1", "0.4667|0.52|1|0.0001|2"]


def test_default_run_prints_every_phase_and_returns_the_triple(land, capsys):
    optimal, all_results, history = land.run()
    assert capsys.readouterr().out == GOLDEN_DEFAULT
    assert optimal == {"pruning_ratio": 0.4667, "pruning_max_ratio": 0.52, "iterative_steps": 1}
    assert list(optimal) == ["pruning_ratio", "pruning_max_ratio", "iterative_steps"]
    assert len(land.evaluated) == 15 and (0.4667, 1.0, 1) not in land.evaluated[9:]

    assert list(all_results) == KEYS_DEFAULT
    phases = [all_results[k]["phase"] for k in KEYS_DEFAULT]
    assert phases == ["ratio_anchor"] * 5 + ["ratio_ternary"] * 4 + ["max_ratio_grid"] * 2 + [
        "final_validation"] + ["max_ratio_grid"] * 2 + ["iter_steps"]
    winner = all_results["0.4667|0.52|1|0.0001|1"]
    assert winner["proxy_score"] == winner["real_score"] == winner["score"]
    # Copies carry what the records hold: no defaults added, nothing of the fingerprint.
    assert all(list(copy) == list(land.file()[key]) for key, copy in all_results.items())
    # The relabels after the last save stay in memory only.
    assert land.file()["0.4667|0.52|1|0.0001|2"]["phase"] == "uncached"
    assert land.file()["0.4667|0.52|1|0.0001|1"]["phase"] == "max_ratio_grid"

    assert [e["phase"] for e in history] == ["ratio_anchor"] * 5 + ["ratio_ternary"] * 4 + [
        "max_ratio_grid"] * 6 + ["iter_steps"]
    pruning_form = history[:5] + history[9:]
    assert all(list(e) == ENTRY_KEYS for e in pruning_form)
    assert history[0] == {"phase": "ratio_anchor", "pruning_ratio": 0.2, "max_pruning_ratio": 1.0,
                          "iterative_steps": 1, "accuracy": 88.0, "score": ridge((0.2, 1.0, 1)),
                          "kl_divergence": 0.25, "size_mb": 5.0, "latency_ms": 2.0, "iteration": 0}
    assert history[-1] == {**history[11], "phase": "iter_steps"}
    assert [e["iteration"] for e in history[5:9]] == [0, 0, 1, 1]
    assert list(history[5])[:4] == ["phase", "iteration", "score", "pruning_ratio"]


def test_run_eval_passes_the_fixed_settings_and_the_callers_values(land, monkeypatch):
    real = optimization._evaluate_pruning_config
    calls = []
    monkeypatch.setattr(optimization, "_evaluate_pruning_config",
                        lambda *a, **k: calls.append((a, k)) or real(*a, **k))
    max_ratio = 0.77777
    land.run(num_trials=8, max_pruning_ratio=max_ratio, num_calibration_batches=3, round_to=4, isomorphic=True,
             model_type="cnn", num_classes=7, input_shape=(1, 3, 8, 8), w_accuracy=1.5, w_size=0.5, w_latency=9.0,
             w_kl=2.0)
    args, kwargs = calls[0]
    assert args == (land.model, LOADER, LOADER, "cpu") and list(kwargs) == SEARCH_KWARGS
    assert kwargs["max_pruning_ratio"] is max_ratio
    assert {k: kwargs[k] for k in SEARCH_KWARGS if k not in ("cache", "cache_path", "max_pruning_ratio")} == {
        "pruning_ratio": 0.1556, "fine_tune_epochs": 1, "fine_tune_lr": 1e-4, "iterative_steps": 1,
        "baseline_accuracy": 90.0, "baseline_size": 20.0, "baseline_latency_ms": 2.0, "model_type": "cnn",
        "num_classes": 7, "num_calibration_batches": 10, "round_to": 4, "isomorphic": True,
        "input_shape": (1, 3, 8, 8), "latency_iters": 0, "w_accuracy": 1.5, "w_size": 0.5, "w_latency": 9.0,
        "w_kl": 2.0}
    assert kwargs["cache_path"] == str(land.path) and all(k["cache"] is kwargs["cache"] for _, k in calls)
    assert land.pruning_calls[0]["num_calibration_batches"] == 10
    # The anchors: the caller's value in the history entries, its two-place rounding in the records.
    assert land.evaluated[4] == (0.7778, 0.78, 1)


@pytest.mark.parametrize("num_trials,ratio,grid,iterations", [
    (0, 5, 2, 0), (1, 5, 2, 0), (5, 5, 2, 0), (8, 5, 2, 0), (10, 6, 3, 0), (11, 6, 4, 0), (12, 7, 4, 1),
    (16, 9, 6, 2), (20, 12, 7, 3), (50, 30, 19, 12), (-3, 5, 2, 0),
])
def test_budget_split(monkeypatch, tmp_path, capsys, num_trials, ratio, grid, iterations):
    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: 1.5 - abs(cfg[0] - 0.5))
    _, _, history = land.run(num_trials=num_trials, device="cuda")
    out = lines(capsys)
    assert out[1] == f"  [prune-search] Budget: {num_trials} trials on CUDA (real model, no proxy)."
    assert out[2] == f"  Budget allocation → ratio: {ratio}  grid: {grid}  iter_steps: 1"
    phases = [e["phase"] for e in history]
    assert phases.count("ratio_anchor") == 5 and phases.count("max_ratio_grid") == grid
    assert phases.count("ratio_ternary") == 2 * iterations and phases[-1] == "iter_steps"
    assert any(line.startswith("  Binary search in [") for line in out) is (iterations > 0)
    assert any(line.startswith("  Best ratio after refinement: ") for line in out) is (iterations > 0)


@pytest.mark.parametrize("max_ratio,anchors,text", [
    (1.0, [0.2, 0.4, 0.6, 0.8, 1.0], "[0.2, 0.4, 0.6, 0.8, 1.0]"),
    (0.5, [0.1, 0.2, 0.3, 0.4, 0.5], "[0.1, 0.2, 0.3, 0.4, 0.5]"),
    (0.7, [0.14, 0.28, 0.42, 0.56, 0.7], "[0.14, 0.28, 0.42, 0.56, 0.7]"),
    (0.77777, [0.1556, 0.3111, 0.4667, 0.6222, 0.7778], "[0.1556, 0.3111, 0.4667, 0.6222, 0.7778]"),
    (0.0, [0.0] * 5, "[0.0, 0.0, 0.0, 0.0, 0.0]"),
])
def test_ratio_anchors(land, capsys, max_ratio, anchors, text):
    _, _, history = land.run(num_trials=8, max_pruning_ratio=max_ratio)
    out = lines(capsys)
    assert f"  Anchors  : {text}  (ft_epochs=1, lr=1e-04)" in out
    entries = history[:5]
    assert [e["pruning_ratio"] for e in entries] == anchors
    assert all(e["max_pruning_ratio"] is max_ratio and e["phase"] == "ratio_anchor" for e in entries)
    assert sum(line.startswith("  ratio=") and "  acc=" in line for line in out) == 5
    fresh = list(dict.fromkeys(anchors))
    assert land.evaluated[:len(fresh)] == [(a, round(max_ratio, 2), 1) for a in fresh]


@pytest.mark.parametrize("max_ratio,num_trials,best,interval", [
    (1.0, 16, 0.2, "[0.010, 0.400]"),
    (1.0, 16, 0.6, "[0.400, 0.800]"),
    (1.0, 16, 1.0, "[0.800, 1.000]"),
    (0.5, 16, 0.1, "[0.010, 0.200]"),
    (0.5, 16, 0.5, "[0.400, 0.500]"),
])
def test_refinement_interval(monkeypatch, tmp_path, capsys, max_ratio, num_trials, best, interval):
    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: 3.0 - abs(cfg[0] - best))
    land.run(num_trials=num_trials, max_pruning_ratio=max_ratio)
    out = lines(capsys)
    assert f"  Best anchor ratio = {best:.4f}  (score=3.000)" in out
    assert f"  Binary search in {interval}  budget=2 evals" in out


@pytest.mark.parametrize("scores,accuracies,best", [
    ({0.4: 2.0, 0.8: 2.0}, {}, 0.4),
    ({0.8: 3.0, 0.6: 2.0}, {0.8: 75.0}, 0.8),
    ({0.8: 3.0, 0.6: 2.0}, {0.8: 74.99}, 0.6),
    ({0.8: 3.0, 0.6: 2.0}, {r: 10.0 for r in (0.2, 0.4, 0.6, 0.8, 1.0)}, 0.8),
], ids=["tie keeps the smaller", "drop equal to the relaxed limit", "beyond it", "none within it"])
def test_best_anchor(monkeypatch, tmp_path, capsys, scores, accuracies, best):
    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: scores.get(cfg[0], 1.0),
                          lambda cfg: accuracies.get(cfg[0], 88.0))
    land.run(num_trials=8)
    assert f"  Best anchor ratio = {best:.4f}  (score={scores[best]:.3f})" in lines(capsys)


def test_the_best_one_step_ratio_may_come_from_an_earlier_run(land, capsys):
    stored = {"0.45|1.0|1|0.0001|1": {"pruning_ratio": 0.45, "max_pruning_ratio": 1.0, "iterative_steps": 1,
                                      "accuracy": 88.0, "size_mb": 5.0, "latency_ms": 2.0, "score": 1.95,
                                      "phase": "max_ratio_grid"},
              "0.47|1.0|1|0.0001|2": {"pruning_ratio": 0.47, "max_pruning_ratio": 1.0, "iterative_steps": 2,
                                      "accuracy": 88.0, "size_mb": 5.0, "latency_ms": 2.0, "score": 99.0}}
    land.store(stored)
    optimal, all_results, _ = land.run()
    assert "  Best ratio after refinement: 0.4500" in lines(capsys)
    assert list(all_results)[:2] == list(stored)
    assert "proxy_score" not in all_results["0.45|1.0|1|0.0001|1"]


def _low_ratio_tempts(low_accuracy):
    """Ratios below 0.3 score best (2.0) at `low_accuracy`; from 0.3 on the accuracy is 88 and the score peaks
    at 0.45."""
    return (lambda cfg: 2.0 if cfg[0] < 0.3 else 1.5 - abs(cfg[0] - 0.45),
            lambda cfg: low_accuracy if cfg[0] < 0.3 else 88.0)


@pytest.mark.parametrize("low_accuracy,best,optimal", [
    (68.0, 0.4667, {"pruning_ratio": 0.4667, "pruning_max_ratio": 0.2, "iterative_steps": 1}),
    (74.99, 0.4667, {"pruning_ratio": 0.4667, "pruning_max_ratio": 0.2, "iterative_steps": 1}),
    (75.0, 0.2, None),
], ids=["far beyond the relaxed limit", "just beyond it", "drop equal to it"])
def test_the_refinement_keeps_the_relaxed_accuracy_limit(monkeypatch, tmp_path, capsys, low_accuracy, best,
                                                          optimal):
    score, accuracy = _low_ratio_tempts(low_accuracy)
    land = PruneLandscape(monkeypatch, tmp_path, score, accuracy)
    result, all_results, _ = land.run()
    out = lines(capsys)
    assert f"  Best ratio after refinement: {best:.4f}" in out
    assert f"  Fixed ratio={best:.4f}  max_ratio candidates: [0.2, 0.36, 0.52, 0.68, 0.84, 1.0]" in out
    assert result == optimal
    if optimal is None:
        assert all_results["warning"] == "Best config drops accuracy 15.00% (threshold: 5.0pp). Skipping pruning."


def test_entries_of_an_earlier_run_beyond_the_limit_are_passed_over(monkeypatch, tmp_path, capsys):
    score, accuracy = _low_ratio_tempts(68.0)
    land = PruneLandscape(monkeypatch, tmp_path, score, accuracy)
    stored = {"0.35|1.0|1|0.0001|1": {"pruning_ratio": 0.35, "max_pruning_ratio": 1.0, "iterative_steps": 1,
                                      "accuracy": 60.0, "size_mb": 5.0, "latency_ms": 2.0, "score": 9.0},
              "0.38|1.0|1|0.0001|1": {"pruning_ratio": 0.38, "max_pruning_ratio": 1.0, "iterative_steps": 1,
                                      "accuracy": 80.0, "size_mb": 5.0, "latency_ms": 2.0, "score": 3.0}}
    land.store(stored)
    land.run(accuracy_drop_threshold=0.0)
    assert "  Best ratio after refinement: 0.3800" in lines(capsys)


def test_with_no_entry_within_the_limit_every_entry_competes(monkeypatch, tmp_path, capsys):
    score, _ = _low_ratio_tempts(0.0)
    land = PruneLandscape(monkeypatch, tmp_path, score, lambda cfg: 60.0)
    optimal, all_results, _ = land.run()
    out = lines(capsys)
    assert "  Best anchor ratio = 0.2000  (score=2.000)" in out and "  Best ratio after refinement: 0.2000" in out
    assert optimal is None and all_results["warning"].startswith("Best config drops accuracy 30.00%")


@pytest.mark.parametrize("max_ratio,num_trials,candidates", [
    (1.0, 8, [0.2, 1.0]),
    (1.0, 10, [0.2, 0.6, 1.0]),
    (1.0, 12, [0.2, 0.47, 0.73, 1.0]),
    (1.0, 14, [0.2, 0.4, 0.6, 0.8, 1.0]),
    (1.0, 16, [0.2, 0.36, 0.52, 0.68, 0.84, 1.0]),
    (1.0, 20, [0.2, 0.33, 0.47, 0.6, 0.73, 0.87, 1.0]),
    (0.5, 16, [0.2, 0.26, 0.32, 0.38, 0.44, 0.5]),
    (0.3, 16, [0.2, 0.22, 0.24, 0.26, 0.28, 0.3]),
    (0.1, 16, [0.2, 0.21, 0.22, 0.23, 0.24, 0.25]),
    (0.25, 22, [0.2, 0.21, 0.21, 0.22, 0.23, 0.24, 0.24, 0.25]),
    (1.5, 16, [0.2, 0.46, 0.72, 0.98, 1.24, 1.5]),
])
def test_max_ratio_grid(monkeypatch, tmp_path, capsys, max_ratio, num_trials, candidates):
    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: 1.5 - abs(cfg[1] - 0.21))
    _, _, history = land.run(num_trials=num_trials, max_pruning_ratio=max_ratio)
    out = lines(capsys)
    fixed = next(line for line in out if line.startswith("  Fixed ratio="))
    assert fixed.endswith(f"  max_ratio candidates: {candidates}")
    grid = [e for e in history if e["phase"] == "max_ratio_grid"]
    assert [e["max_pruning_ratio"] for e in grid] == candidates
    assert sum(line.startswith("  max_ratio=") for line in out) == len(candidates)
    best = 0.21 if 0.21 in candidates else 0.2
    assert f"  Best max_ratio = {best:.2f}  (score={1.5 - abs(best - 0.21):.3f})" in out


@pytest.mark.parametrize("score1,score2,acc1,acc2,steps,verdict", [
    (1.5, 1.5, 88.0, 88.0, 1, None),
    (1.5, 1.6, 88.0, 88.0, 2, None),
    (1.0, 0.5, 88.0, 88.0, 1, None),
    (0.999, 0.5, 88.0, 88.0, 1,
     "Best config scores 0.999 < 1.0. Accuracy drop: 2.00%. Pruning makes this model worse overall — skipping "
     "pruning."),
    (1.5, 0.5, 85.0, 88.0, 1, None),
    (1.5, 0.5, 84.99, 88.0, 1, "Best config drops accuracy 5.01% (threshold: 5.0pp). Skipping pruning."),
    (0.5, 0.4, 70.0, 70.0, 1,
     "Best config scores 0.500 < 1.0. Accuracy drop: 20.00%. Pruning makes this model worse overall — skipping "
     "pruning."),
    (1.5, 0.5, 95.0, 88.0, 1, None),
], ids=["tie", "two steps", "floor of 1.0", "below the floor", "drop equal to the threshold", "drop above it",
        "both: floor first", "negative drop"])
def test_steps_comparison_and_final_validation(monkeypatch, tmp_path, capsys, score1, score2, acc1, acc2, steps,
                                               verdict):
    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: score1 if cfg[2] == 1 else score2,
                          lambda cfg: acc1 if cfg[2] == 1 else acc2)
    optimal, all_results, history = land.run(num_trials=8)
    out = capsys.readouterr().out
    assert f"  → Best: iterative_steps = {steps}\n\n" in out
    assert history[-1]["phase"] == "iter_steps" and history[-1]["iterative_steps"] == steps
    winner = all_results[f"0.2|0.2|1|0.0001|{steps}"]
    assert winner["phase"] == "final_validation"
    assert winner["proxy_score"] == winner["real_score"] == winner["score"]
    assert all_results["0.2|0.2|1|0.0001|2"]["phase"] == ("final_validation" if steps == 2 else "iter_steps")
    if verdict is None:
        assert optimal == {"pruning_ratio": 0.2, "pruning_max_ratio": 0.2, "iterative_steps": steps}
        assert "warning" not in all_results and "❌" not in out
    else:
        assert optimal is None and out.endswith(f"  ❌  {verdict}\n\n")
        assert list(all_results)[-1] == "warning" and all_results["warning"] == verdict


def test_a_record_without_kl_prints_no_kl_part(monkeypatch, tmp_path, capsys):
    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: 1.5)
    _, _, history = land.run(num_trials=8)
    out = lines(capsys)
    assert "  ratio=0.200  acc=88.0%  size=5.00 MB  lat=2.0 ms  score=1.500" in out
    assert "  Score    : 1.500" in out and "KL" not in "\n".join(out)
    assert all(e["kl_divergence"] is None for e in history)


def test_every_evaluation_failed(monkeypatch, tmp_path, capsys):
    def fail(cfg):
        raise RuntimeError("no memory")

    land = PruneLandscape(monkeypatch, tmp_path, lambda cfg: 1.0, fail)
    optimal, all_results, _ = land.run(num_trials=8)
    out = capsys.readouterr().out
    assert out.count("  ⚠️  Pruning eval failed (ratio=") == 7
    assert "  Best max_ratio = 0.20  (score=0.000)" in out
    assert optimal is None and all_results["warning"].startswith("Best config scores 0.000 < 1.0. Accuracy drop: 90.00%")
    assert all(v["failed"] is True for k, v in all_results.items() if k != "warning")


# ---------------------------------------------------------------- set-up


@pytest.mark.parametrize("given,latency,shown,calls", [
    (0.0, {"mean_ms": 3.25}, "0.00", 0),
    (None, {"mean_ms": 3.25}, "3.25", 1),
    (None, RuntimeError("no timer"), "1.00", 1),
    (None, {"median_ms": 3.25}, "1.00", 1),
], ids=["given zero", "measured", "failed", "no mean_ms"])
def test_baseline_latency(land, capsys, given, latency, shown, calls):
    land.latency = latency
    _, all_results, _ = land.run(num_trials=8, baseline_latency_ms=given, input_shape=(1, 3))
    out = lines(capsys)
    head = ["  [prune-search] Measuring baseline latency (10 iterations)..."] * calls + [
        f"  [prune-search] Baseline: 90.00%  20.00 MB  {shown} ms",
        "  [prune-search] Budget: 8 trials on CPU (real model, no proxy).",
        "  Budget allocation → ratio: 5  grid: 2  iter_steps: 1", ""]
    assert out[:len(head)] == head
    assert land.latency_calls == [((land.model, (1, 3), "cpu"), {"num_iterations": 10, "warmup": 3})] * calls
    assert {v["latency_ms"] for v in all_results.values()} == {float(shown)}


def test_a_rerun_on_the_same_file_evaluates_nothing_and_returns_the_same(land, capsys):
    first = land.run()
    first_out = capsys.readouterr().out
    before = land.path.read_text()
    land.evaluated.clear()
    second = land.run()
    assert land.evaluated == [] and capsys.readouterr().out == first_out
    assert second == first and land.path.read_text() == before


def test_a_file_written_for_another_model_answers_nothing(monkeypatch, tmp_path, capsys):
    land = PruneLandscape(monkeypatch, tmp_path, ridge)
    land.model = nn.Linear(3, 2)
    land.run(num_trials=8)
    capsys.readouterr()

    land.model = nn.Linear(5, 2)
    land.evaluated.clear()
    _, all_results, _ = land.run(num_trials=8)
    assert lines(capsys)[0] == (f"  [prune-search] ⚠️  Cache file {land.path} was written for another model or "
                                "other settings — starting with an empty cache.")
    assert len(land.evaluated) == 7
    saved = land.file()
    assert list(saved)[0] == "_fingerprint" and list(all_results) == list(saved)[1:]
    fingerprint = saved["_fingerprint"]
    assert re.fullmatch("[0-9a-f]{64}", fingerprint.pop("weights_sha256"))
    assert fingerprint == {
        "model_class": "torch.nn.modules.linear.Linear", "num_parameters": 12, "baseline_accuracy": 90.0,
        "baseline_size": 20.0, "model_type": "classifier", "num_classes": 10, "round_to": None, "isomorphic": False,
        "w_accuracy": 1.0, "w_size": 1.0, "w_kl": 1.0}

    land.evaluated.clear()
    land.run(num_trials=8)
    assert land.evaluated == [] and "Cache file" not in capsys.readouterr().out


@pytest.mark.parametrize("change,reused", [
    ({"num_classes": 4}, False), ({"round_to": 8}, False), ({"isomorphic": 1}, False), ({"w_kl": 0.5}, False),
    ({"model_type": "cnn"}, False), ({"num_calibration_batches": 3, "w_latency": 4.0}, True),
])
def test_settings_in_the_fingerprint_start_a_new_cache(land, capsys, change, reused):
    land.run(num_trials=8)
    capsys.readouterr()
    land.evaluated.clear()
    land.run(num_trials=8, **change)
    assert (land.evaluated == []) is reused
    assert ("was written for another model" in capsys.readouterr().out) is not reused


def test_ratio_score_function_is_a_local_function(land, monkeypatch):
    real = optimization._ternary_search
    seen = []
    monkeypatch.setattr(optimization, "_ternary_search", lambda **kw: seen.append(kw) or real(**kw))
    land.run(num_trials=12)
    fn = seen[0]["score_fn"]
    assert fn.__qualname__ == "find_optimal_pruning_params.<locals>._ratio_score_fn"
    assert str(inspect.signature(fn)) == "(ratio: 'float') -> 'Tuple[float, dict]'"
    assert {k: v for k, v in seen[0].items() if k != "score_fn"} == {
        "low": 0.2, "high": 0.6, "tolerance": 0.001, "max_iterations": 1, "phase_label": "ratio_ternary"}


# ---------------------------------------------------------------- one real run (seconds)


def test_real_search_on_a_tiny_cnn(tmp_path, capsys):
    import torch
    from torch.utils.data import DataLoader, TensorDataset

    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                          nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 4)).eval()
    state = {k: v.clone() for k, v in model.state_dict().items()}
    loader = DataLoader(TensorDataset(torch.randn(32, 3, 8, 8), torch.randint(0, 4, (32,))), batch_size=16)
    path = tmp_path / "prune.json"
    size = optimization.get_model_size_mb(model)
    accuracy = optimization.measure_accuracy(model, loader, "cpu")
    optimal, all_results, history = optimization.find_optimal_pruning_params(
        model, loader, loader, "cpu", accuracy, size, num_trials=8, cache_path=str(path), num_classes=4,
        input_shape=(1, 3, 8, 8), accuracy_drop_threshold=100.0)
    out = capsys.readouterr().out
    assert "Pruning eval failed" not in out and "PRUNING SEARCH — PHASE 4: FINAL VALIDATION" in out
    assert [e["phase"] for e in history].count("ratio_anchor") == 5 and history[-1]["phase"] == "iter_steps"
    assert list(all_results) == [k for k in json.loads(path.read_text()) if k != "_fingerprint"]
    assert all(type(v["kl_divergence"]) is float for v in all_results.values() if isinstance(v, dict))
    assert optimal is None or set(optimal) == {"pruning_ratio", "pruning_max_ratio", "iterative_steps"}
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())
