"""The epsilon search on deterministic landscapes: output, budget, anchors, refinement, final selection,
runs that share one cache file, and the fingerprint that ties a file to one model."""

import inspect
import json
import re

import numpy as np
import pytest
import torch
from torch import nn

import veltranox.optimization as optimization
from search_fixtures import RULE, TABLE_RULE, EpsLandscape, lines

ANCHORS = [0.1667, 0.3333, 0.5, 0.6667, 0.8333]


def peak(at):
    return lambda eps: 2.0 - 2 * abs(eps - at)


def table(values, default):
    """A landscape given anchor by anchor (by cache key); other epsilons get `default`."""
    return lambda eps: values.get(str(round(eps, 4)), default)


@pytest.fixture
def land(monkeypatch, tmp_path):
    return EpsLandscape(monkeypatch, tmp_path, peak(0.55))


GOLDEN_FIVE_TRIALS = "\n".join([
    "  [ε-search] Baseline: 90.00%  20.00 MB  2.00 ms",
    "  [ε-search] Budget: 5 trials on CPU (no proxy — GPU float32 faster than CPU INT8).",
    "",
    RULE,
    "EPSILON SEARCH — PHASE 1: ANCHOR SAMPLING",
    RULE,
    "  Baseline : 90.00%  |  20.00 MB  |  2.00 ms",
    "  Anchors  : [0.1667, 0.3333, 0.5, 0.6667, 0.8333]  (ternary budget: 0 evals → 0 iterations)",
    "",
    "  ε=0.17  acc=88.0%  size=3.33 MB  lat=2.0 ms  score=1.233",
    "  ε=0.33  acc=88.0%  size=6.67 MB  lat=2.0 ms  score=1.567",
    "  ε=0.50  acc=88.0%  size=10.00 MB  lat=2.0 ms  score=1.900",
    "  ε=0.67  acc=88.0%  size=13.33 MB  lat=2.0 ms  score=1.767",
    "  ε=0.83  acc=88.0%  size=16.67 MB  lat=2.0 ms  score=1.433",
    "",
    TABLE_RULE,
    "       ε   accuracy      size    latency     score",
    TABLE_RULE,
    "  ε=0.17     88.0%    3.33 MB      2.0 ms     1.233",
    "  ε=0.33     88.0%    6.67 MB      2.0 ms     1.567",
    "  ε=0.50     88.0%   10.00 MB      2.0 ms     1.900  ← best",
    "  ε=0.67     88.0%   13.33 MB      2.0 ms     1.767",
    "  ε=0.83     88.0%   16.67 MB      2.0 ms     1.433",
    TABLE_RULE,
    "",
    RULE,
    "EPSILON SEARCH — PHASE 2: BINARY SEARCH REFINEMENT",
    RULE,
    "  Refining ε=0.50 → [0.3333, 0.6667]  budget=0 evals",
    "",
    "",
    "  Ternary search done.  0 evaluation(s).",
    "",
    RULE,
    "EPSILON SEARCH — PHASE 3: FINAL SELECTION",
    RULE,
    "",
    "  Rank         ε   Accuracy      Size    Latency     Score  Phase",
    TABLE_RULE,
    "  #  1   ε=0.5000    88.00%   10.00 MB      2.0 ms     1.900  anchor",
    "  #  2   ε=0.6667    88.00%   13.33 MB      2.0 ms     1.767  anchor",
    "  #  3   ε=0.3333    88.00%    6.67 MB      2.0 ms     1.567  anchor",
    "",
    "",
    "  ✅ Optimal epsilon : 0.5000",
    "     Accuracy       : 88.00%  (drop: 2.00%)",
    "     Size           : 10.00 MB",
    "     Latency        : 2.00 ms",
    "     Score          : 1.900",
    "",
    "",
])


def test_five_trial_run_prints_every_phase_and_returns_the_triple(land, capsys):
    optimal, all_results, history = land.run(num_trials=5)
    assert capsys.readouterr().out == GOLDEN_FIVE_TRIALS
    assert land.evaluated == ANCHORS and land.latency_calls == []

    assert optimal == 0.5 and type(optimal) is float
    assert history == [{"phase": "anchor", "epsilon": a, "score": peak(0.55)(a), "accuracy": 88.0,
                        "size_mb": 20.0 * a, "latency_ms": 2.0, "iteration": 0} for a in ANCHORS]
    assert all(list(entry) == ["phase", "epsilon", "score", "accuracy", "size_mb", "latency_ms", "iteration"]
               for entry in history)
    saved = land.file()
    assert list(saved) == ["_fingerprint"] + [str(a) for a in ANCHORS]
    assert list(all_results) == [str(a) for a in ANCHORS]
    for key, copy in all_results.items():
        assert copy == saved[key] and copy["phase"] == "anchor" and copy["proxy_score"] is None
        assert list(copy) == ["epsilon", "accuracy", "size_mb", "latency_ms", "score", "phase", "proxy_score",
                              "real_score"]


def test_default_budget_refines_between_the_neighbours_of_the_best_anchor(land, capsys):
    optimal, all_results, history = land.run()
    out = lines(capsys)
    assert "  Anchors  : [0.1667, 0.3333, 0.5, 0.6667, 0.8333]  (ternary budget: 10 evals → 5 iterations)" in out
    assert "  Refining ε=0.50 → [0.3333, 0.6667]  budget=5 evals" in out
    assert "  Ternary search done.  10 evaluation(s)." in out
    assert [line.split()[2] for line in out if line.startswith("    iter ")][:2] == [
        "epsilon=0.4444", "epsilon=0.5556"]

    refined = history[5:]
    assert [e["phase"] for e in history[:5]] == ["anchor"] * 5 and len(refined) == 10
    assert [e["iteration"] for e in refined] == [0, 0, 1, 1, 2, 2, 3, 3, 4, 4]
    assert all(list(e) == ["phase", "iteration", "score", "epsilon", "accuracy", "size_mb", "latency_ms",
                           "proxy_score", "real_score"] and e["phase"] == "ternary" for e in refined)
    assert len(land.evaluated) == 15 and land.evaluated[5:7] == [0.3333 + (0.6667 - 0.3333) / 3, 0.6667 - (0.6667 - 0.3333) / 3]
    # The probe point itself is factorized; key and entry carry it rounded.
    assert land.evaluated[5] != 0.4444 and all_results["0.4444"]["epsilon"] == 0.4444

    file = land.file()
    assert [file[str(e["epsilon"])]["phase"] for e in refined] == ["ternary"] * 10
    best_key = max((k for k in all_results), key=lambda k: all_results[k]["score"])
    assert optimal == float(best_key) and abs(optimal - 0.55) < 0.01


def test_tolerance_and_latency_weight_change_nothing(monkeypatch, tmp_path, capsys):
    outcomes = []
    for kwargs in [{}, {"tolerance": 0.5, "w_latency": 100.0}, {"tolerance": 1e-9}]:
        land = EpsLandscape(monkeypatch, tmp_path / str(len(outcomes)), peak(0.3))
        (tmp_path / str(len(outcomes))).mkdir()
        result = land.run(**kwargs)
        outcomes.append((result, land.evaluated, capsys.readouterr().out.replace(str(land.path), "")))
    assert outcomes[0] == outcomes[1] == outcomes[2]


@pytest.mark.parametrize("num_trials,anchors,ternary_budget,max_iter", [
    (1, ANCHORS[:1], 0, 0),
    (2, ANCHORS[:2], 0, 0),
    (3, ANCHORS[:3], 0, 0),
    (4, ANCHORS[:4], 0, 0),
    (5, ANCHORS, 0, 0),
    (6, ANCHORS, 1, 0),
    (7, ANCHORS, 2, 1),
    (15, ANCHORS, 10, 5),
])
def test_budget_table(land, capsys, num_trials, anchors, ternary_budget, max_iter):
    _, _, history = land.run(num_trials=num_trials, device="cuda")
    out = lines(capsys)
    assert out[1] == f"  [ε-search] Budget: {num_trials} trials on CUDA (no proxy — GPU float32 faster than CPU INT8)."
    assert f"  Anchors  : {anchors}  (ternary budget: {ternary_budget} evals → {max_iter} iterations)" in out
    assert sum(line.startswith("  Refining ε=") and line.endswith(f"budget={max_iter} evals") for line in out) == 1
    assert f"  Ternary search done.  {2 * max_iter} evaluation(s)." in out
    assert land.evaluated[:len(anchors)] == anchors and len(land.evaluated) == len(anchors) + 2 * max_iter
    assert len(history) == len(anchors) + 2 * max_iter


@pytest.mark.parametrize("num_trials,anchor,low,high", [
    (1, 0.1667, "0.0167", "0.1667"),
    (2, 0.3333, "0.1667", "0.4999"),
])
def test_few_anchors_refine_at_the_boundary(monkeypatch, tmp_path, capsys, num_trials, anchor, low, high):
    land = EpsLandscape(monkeypatch, tmp_path, peak(0.9))
    land.run(num_trials=num_trials)
    out = lines(capsys)
    assert f"  ⚠  Refine anchor at boundary ε={anchor:.2f}." in out
    assert f"  Refining ε={anchor:.2f} → [{low}, {high}]  budget=0 evals" in out


@pytest.mark.parametrize("num_trials", [0, -1, -5])
def test_a_budget_below_one_raises_before_anything_is_loaded_or_run(land, monkeypatch, capsys, num_trials):
    loads = []
    monkeypatch.setattr(optimization, "_load_cache", lambda path: loads.append(path) or {})
    with pytest.raises(ValueError) as error:
        land.run(num_trials=num_trials, baseline_latency_ms=None)
    assert str(error.value) == f"num_trials must be at least 1, got {num_trials!r}"
    assert loads == [] and land.evaluated == [] and land.latency_calls == []
    assert capsys.readouterr().out == "" and not land.path.exists()


# ---------------------------------------------------------------- Phase 1: anchors


def _entry(eps, score, accuracy=88.0, **extra):
    return {"epsilon": eps, "accuracy": accuracy, "size_mb": 1.0, "latency_ms": 2.0, "score": score, **extra}


def test_cached_anchors_are_relabelled_in_place_and_saved_once_each(land, capsys, monkeypatch):
    stored = {
        "0.1667": _entry(0.1667, 1.1, phase="uncached", proxy_score=0.7, real_score=1.1),
        "0.3333": _entry(0.3333, 1.2, phase="ternary", proxy_score=0.7),
        "0.5": _entry(0.5, 1.3, phase=None),
        "0.6667": _entry(0.6667, 1.4),
        "0.8333": _entry(0.8333, 1.0, phase="anchor"),
    }
    land.store(stored)
    real_save = optimization._save_cache
    saves = []
    monkeypatch.setattr(optimization, "_save_cache", lambda cache, path: saves.append(path) or real_save(cache, path))

    optimal, all_results, history = land.run(num_trials=5)
    assert land.evaluated == [] and saves == [str(land.path)] * 5
    assert [all_results[k]["phase"] for k in stored] == ["anchor", "ternary", "anchor", "anchor", "anchor"]
    assert all(all_results[k]["proxy_score"] is None for k in stored)
    assert [e["phase"] for e in history] == ["anchor"] * 5
    assert [e["score"] for e in history] == [1.1, 1.2, 1.3, 1.4, 1.0]
    saved = land.file()
    assert list(saved) == list(stored) + ["_fingerprint"]
    assert saved["0.6667"] == {**stored["0.6667"], "phase": "anchor", "proxy_score": None}
    # An entry without real_score gains None in its copy only.
    assert list(all_results["0.6667"])[-2:] == ["proxy_score", "real_score"] and "real_score" not in saved["0.6667"]
    assert optimal == 0.6667
    assert "  ε=0.67     88.0%    1.00 MB      2.0 ms     1.400  ← best" in lines(capsys)


@pytest.mark.parametrize("scores,accuracies,best,refine,info", [
    ({"0.3333": 1.5, "0.6667": 1.5}, {}, 0.3333, 0.3333, None),
    ({"0.8333": 3.0, "0.6667": 1.5}, {"0.8333": 74.0}, 0.8333, 0.6667,
     "  ℹ️  CQI-best ε=0.83 has 16.0pp drop (>15pp relaxed limit). Refining ε=0.67 instead."),
    ({"0.8333": 3.0, "0.6667": 1.5}, {"0.8333": 75.0}, 0.8333, 0.8333, None),
    ({"0.5": 3.0, "0.6667": 1.5}, {"0.1667": 10.0, "0.3333": 10.0, "0.5": 10.0, "0.6667": 10.0, "0.8333": 10.0},
     0.5, 0.5, None),
], ids=["tie keeps the smaller", "best beyond the relaxed limit", "drop equal to the limit", "none viable"])
def test_best_and_refine_anchor(monkeypatch, tmp_path, capsys, scores, accuracies, best, refine, info):
    land = EpsLandscape(monkeypatch, tmp_path, table(scores, 1.0), table(accuracies, 88.0))
    land.run(num_trials=5)
    out = lines(capsys)
    marked = [line for line in out if line.endswith("  ← best")]
    assert len(marked) == 1 and marked[0].startswith(f"  ε={best:.2f}  ")
    assert any(line.startswith(f"  Refining ε={refine:.2f} → ") for line in out)
    info_lines = [line for line in out if line.startswith("  ℹ️")]
    assert info_lines == ([info] if info else [])
    if info:
        assert out[out.index(info) + 1] == ""
    boundary = refine in (ANCHORS[0], ANCHORS[-1])
    assert (f"  ⚠  Refine anchor at boundary ε={refine:.2f}." in out) is boundary


def test_an_interrupted_run_keeps_what_it_finished(monkeypatch, tmp_path):
    def accuracy(eps):
        if eps == 0.5:
            raise KeyboardInterrupt
        return 88.0

    land = EpsLandscape(monkeypatch, tmp_path, peak(0.55), accuracy)
    with pytest.raises(KeyboardInterrupt):
        land.run(num_trials=5)
    assert list(land.file()) == ["_fingerprint", "0.1667", "0.3333"]

    land.accuracy = lambda eps: 88.0
    land.evaluated.clear()
    land.run(num_trials=5)
    assert land.evaluated == [0.5, 0.6667, 0.8333]


def test_a_failed_anchor_is_evaluated_again_by_the_next_run(monkeypatch, tmp_path, capsys):
    def accuracy(eps):
        if eps == 0.3333:
            raise RuntimeError("out of memory")
        return 88.0

    land = EpsLandscape(monkeypatch, tmp_path, peak(0.55), accuracy)
    _, all_results, _ = land.run(num_trials=5)
    assert "  ⚠️  Failed to evaluate ε=0.3333: out of memory" in lines(capsys)
    assert all_results["0.3333"]["failed"] is True and all_results["0.3333"]["phase"] == "anchor"
    assert list(all_results["0.3333"])[-1] == "failed"

    land.accuracy = lambda eps: 88.0
    land.evaluated.clear()
    _, all_results, _ = land.run(num_trials=5)
    assert land.evaluated == [0.3333] and "failed" not in all_results["0.3333"]


def test_a_rerun_on_the_same_file_evaluates_nothing_and_returns_the_same(land, capsys):
    first = land.run()
    first_out = capsys.readouterr().out
    land.evaluated.clear()
    second = land.run()
    assert land.evaluated == []
    assert second == first and capsys.readouterr().out == first_out


def test_probe_points_that_round_to_cached_keys_are_not_evaluated_again(monkeypatch, tmp_path, capsys):
    land = EpsLandscape(monkeypatch, tmp_path, peak(0.5))
    # Interval [0.3333, 0.6667]: the first pass probes 0.44443 and 0.55557.
    stored = {"0.4444": _entry(0.4444, 0.5, phase="anchor"), "0.5556": _entry(0.5556, 0.5, phase="uncached")}
    land.store(stored)
    _, all_results, history = land.run(num_trials=7)
    assert land.evaluated == ANCHORS
    assert [e["phase"] for e in history[5:]] == ["anchor", "uncached"]
    assert all_results["0.5556"]["phase"] == "uncached"
    assert "  Ternary search done.  2 evaluation(s)." in lines(capsys)


# ---------------------------------------------------------------- Phase 3: final selection


@pytest.mark.parametrize("scores,accuracies,optimal,fallback", [
    ({"0.5": 1.9, "0.6667": 3.0}, {"0.6667": 85.0}, 0.6667, False),
    ({"0.5": 1.9, "0.6667": 3.0}, {"0.6667": 84.99}, 0.5, False),
    ({"0.3333": 2.0, "0.6667": 2.0}, {}, 0.3333, False),
    ({"0.3333": 2.0, "0.6667": 3.0}, {k: 50.0 for k in map(str, ANCHORS)}, 0.6667, True),
    ({"0.5": 1.0}, {}, 0.5, False),
], ids=["drop equal to the threshold", "drop just above", "tie keeps the earlier", "fallback", "floor of 1.0"])
def test_final_selection(monkeypatch, tmp_path, capsys, scores, accuracies, optimal, fallback):
    land = EpsLandscape(monkeypatch, tmp_path, table(scores, 0.5), table(accuracies, 88.0))
    result, all_results, _ = land.run(num_trials=5)
    out = lines(capsys)
    assert result == optimal and "warning" not in all_results
    assert ("  ⚠️  No epsilon within 5.0pp — returning best available." in out) is fallback
    assert f"  ✅ Optimal epsilon : {optimal:.4f}" in out
    rows = [line for line in out if line.startswith("  #")]
    assert len(rows) == 3 and rows[0].startswith(f"  #  1   ε={optimal:.4f}  ")


def test_a_winner_below_one_is_rejected_with_a_warning(monkeypatch, tmp_path, capsys):
    land = EpsLandscape(monkeypatch, tmp_path, table({"0.5": 0.999}, 0.5))
    result, all_results, _ = land.run(num_trials=5)
    text = ("Best ε=0.5000 scores 0.999 < 1.0. Accuracy drop: 2.00%. "
            "LRF makes this model worse overall — skipping LRF.")
    out = capsys.readouterr().out
    assert result is None and out.endswith("\n  ❌  " + text + "\n\n") and "✅" not in out
    assert list(all_results) == [str(a) for a in ANCHORS] + ["warning"] and all_results["warning"] == text
    assert "warning" not in land.file()


# Each pass meets the pruning key with a drop it lets through: the threshold pass, then the fallback pass.
@pytest.mark.parametrize("file_accuracy,prune_accuracy,landscape_accuracy,fallback", [
    (89.0, 90.0, 88.0, False), (50.0, 10.0, 60.0, True)])
def test_entries_of_earlier_runs_take_part_and_foreign_keys_are_passed_over(
        monkeypatch, tmp_path, capsys, file_accuracy, prune_accuracy, landscape_accuracy, fallback):
    land = EpsLandscape(monkeypatch, tmp_path, peak(0.55), lambda eps: landscape_accuracy)
    stored = {
        "0.2|1.0|1|0.0001|1": {"pruning_ratio": 0.2, "accuracy": prune_accuracy, "size_mb": 1.0, "latency_ms": 2.0,
                               "score": 9.0, "phase": "ratio_anchor"},
        "0.42": _entry(0.42, 3.0, accuracy=file_accuracy, phase="ternary"),
        "0.9": {"note": "no score"},
    }
    land.store(stored)
    optimal, all_results, _ = land.run(num_trials=5)
    out = lines(capsys)
    assert ("  ⚠️  No epsilon within 5.0pp — returning best available." in out) is fallback
    assert optimal == 0.42
    assert f"  #  1   ε=0.4200  {file_accuracy:>7.2f}%    1.00 MB      2.0 ms     3.000  ternary" in out
    assert list(all_results) == ["0.42"] + [str(a) for a in ANCHORS]
    assert all_results["0.42"] == {**stored["0.42"], "proxy_score": None, "real_score": None}
    saved = land.file()
    assert saved["0.42"] == stored["0.42"] and saved["0.2|1.0|1|0.0001|1"] == stored["0.2|1.0|1|0.0001|1"]


def test_an_entry_without_phase_shows_a_question_mark(land, capsys):
    land.store({"0.55": _entry(0.55, 5.0)})
    land.run(num_trials=1)
    assert "  #  1   ε=0.5500    88.00%    1.00 MB      2.0 ms     5.000  ?" in lines(capsys)


# ---------------------------------------------------------------- set-up: baseline latency


class TinyBertEncoder(nn.Linear):
    pass


@pytest.mark.parametrize("model_class,latency,expected_lines,dtype", [
    (nn.Linear, {"mean_ms": 3.25},
     ["  [ε-search] Baseline latency measured: 3.25 ms", "  [ε-search] Baseline: 90.00%  20.00 MB  3.25 ms"], None),
    (TinyBertEncoder, {"mean_ms": 3.25},
     ["  [ε-search] Baseline latency measured: 3.25 ms", "  [ε-search] Baseline: 90.00%  20.00 MB  3.25 ms"],
     torch.long),
    (nn.Linear, RuntimeError("no timer"),
     ["  [ε-search] ⚠️  Latency measurement failed: no timer",
      "  [ε-search] Falling back to 1.0 ms (this disables latency-based ranking)",
      "  [ε-search] Baseline: 90.00%  20.00 MB  1.00 ms"], None),
    (nn.Linear, {"median_ms": 3.25},
     ["  [ε-search] ⚠️  Latency measurement failed: 'mean_ms'",
      "  [ε-search] Falling back to 1.0 ms (this disables latency-based ranking)",
      "  [ε-search] Baseline: 90.00%  20.00 MB  1.00 ms"], None),
], ids=["measured", "bert class", "failed", "no mean_ms"])
def test_baseline_latency_is_measured_when_not_given(land, capsys, model_class, latency, expected_lines, dtype):
    land.latency = latency
    land.model = model_class(3, 2)
    _, all_results, _ = land.run(num_trials=1, baseline_latency_ms=None, input_shape=(1, 3))
    out = lines(capsys)
    assert out[: len(expected_lines) + 1] == ["  [ε-search] Measuring baseline latency (10 iterations)..."] + \
        expected_lines
    assert out[len(expected_lines) + 1].startswith("  [ε-search] Budget: 1 trials on CPU")
    assert land.latency_calls == [((land.model, (1, 3), "cpu"), {"num_iterations": 10, "warmup": 3,
                                                                 "input_dtype": dtype})]
    assert all_results["0.1667"]["latency_ms"] == (3.25 if isinstance(latency, dict) and "mean_ms" in latency
                                                   else 1.0)


# ---------------------------------------------------------------- one file, one model


def test_a_file_written_for_another_model_answers_nothing(monkeypatch, tmp_path, capsys):
    land = EpsLandscape(monkeypatch, tmp_path, peak(0.55))
    land.model = nn.Linear(3, 2)
    land.run(num_trials=5)
    capsys.readouterr()

    land.model = nn.Linear(5, 2)
    land.evaluated.clear()
    _, all_results, _ = land.run(num_trials=5)
    out = lines(capsys)
    assert out[0] == (f"  [ε-search] ⚠️  Cache file {land.path} was written for another model or other settings "
                      "— starting with an empty cache.")
    assert land.evaluated == ANCHORS and list(all_results) == [str(a) for a in ANCHORS]
    fingerprint = land.file()["_fingerprint"]
    assert re.fullmatch("[0-9a-f]{64}", fingerprint.pop("weights_sha256"))
    assert fingerprint == {
        "model_class": "torch.nn.modules.linear.Linear", "num_parameters": 12, "baseline_accuracy": 90.0,
        "baseline_size": 20.0, "min_layer_size": 64, "w_accuracy": 1.0, "w_size": 1.0}
    assert list(land.file())[0] == "_fingerprint"

    land.evaluated.clear()
    land.run(num_trials=5)
    assert land.evaluated == [] and "Cache file" not in capsys.readouterr().out


@pytest.mark.parametrize("change", [{"min_layer_size": 32}, {"w_size": 2.0}, {"baseline_accuracy": 91.0},
                                    {"baseline_latency_ms": 7.0, "input_shape": (1, 3)}])
def test_settings_in_the_fingerprint_start_a_new_cache(land, capsys, change):
    land.run(num_trials=1)
    capsys.readouterr()
    land.evaluated.clear()
    land.run(num_trials=1, **change)
    reused = "baseline_latency_ms" in change
    assert (land.evaluated == []) is reused
    assert ("was written for another model" in capsys.readouterr().out) is not reused


def test_numpy_baselines_do_not_stop_the_saves(land):
    land.run(num_trials=1, baseline_accuracy=np.float32(90.0), baseline_size=np.float32(20.0),
             min_layer_size=np.int64(64))
    fingerprint = land.file()["_fingerprint"]
    assert fingerprint["baseline_accuracy"] == 90.0 and fingerprint["min_layer_size"] == 64
    land.evaluated.clear()
    land.run(num_trials=1)
    assert land.evaluated == []


# ---------------------------------------------------------------- the score function


def test_score_function_is_a_new_local_function_per_call(land, monkeypatch):
    real = optimization._ternary_search
    seen = []
    monkeypatch.setattr(optimization, "_ternary_search", lambda **kw: seen.append(kw) or real(**kw))
    land.run(num_trials=7)
    land.run(num_trials=7)
    first, second = seen[0]["score_fn"], seen[1]["score_fn"]
    assert first is not second
    assert first.__name__ == "_eps_score_fn"
    assert first.__qualname__ == "find_optimal_epsilon_smart.<locals>._eps_score_fn"
    assert first.__module__ == "veltranox.optimization"
    assert first.__annotations__ == {"eps": "float", "return": "Tuple[float, dict]"}
    assert str(inspect.signature(first)) == "(eps: 'float') -> 'Tuple[float, dict]'"
    assert {k: v for k, v in seen[0].items() if k != "score_fn"} == {
        "low": 0.3333, "high": 0.6667, "tolerance": 0.001, "max_iterations": 1, "phase_label": "ternary"}

    # It keeps the call's context: a point not yet cached is evaluated, labelled and saved.
    land.evaluated.clear()
    score, result = first(eps=0.61234)
    assert land.evaluated == [0.61234] and result["phase"] == "ternary" and score == result["score"]
    assert land.file()["0.6123"] == result


# ---------------------------------------------------------------- one real run (seconds)


def test_real_search_on_a_tiny_cnn(tmp_path, capsys):
    from torch.utils.data import DataLoader, TensorDataset

    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 16, 3, padding=1), nn.ReLU(),
                          nn.Flatten(), nn.Linear(16 * 8 * 8, 32), nn.ReLU(), nn.Linear(32, 4)).eval()
    state = {k: v.clone() for k, v in model.state_dict().items()}
    loader = DataLoader(TensorDataset(torch.randn(32, 3, 8, 8), torch.randint(0, 4, (32,))), batch_size=16)
    path = tmp_path / "eps.json"
    size = optimization.get_model_size_mb(model)
    accuracy = optimization.measure_accuracy(model, loader, "cpu")
    optimal, all_results, history = optimization.find_optimal_epsilon_smart(
        model, loader, "cpu", accuracy, size, num_trials=9, cache_path=str(path), min_layer_size=8,
        input_shape=(1, 3, 8, 8), accuracy_drop_threshold=100.0)
    out = capsys.readouterr().out
    assert "[ε-search] Baseline latency measured: " in out and "⚠" not in out.replace("⚠  Refine", "")
    assert len(history) == 9 and len(all_results) == len(json.loads(path.read_text())) - 1
    assert optimal is None or optimal == float(max(all_results, key=lambda k: all_results[k]["score"]))
    assert all(torch.equal(v, state[k]) for k, v in model.state_dict().items())
