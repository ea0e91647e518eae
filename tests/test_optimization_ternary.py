"""Ternary search: probes, stop rule, update rule, history entries and progress lines."""

import math

import pytest

from veltranox.optimization import _ternary_search


class Scorer:
    """A score function of the search protocol that records its probes."""

    def __init__(self, score, result=None):
        self.score = score
        self.result = result or (lambda x: {"epsilon": x, "accuracy": 50.0})
        self.probes = []

    def __call__(self, x):
        self.probes.append(x)
        return self.score(x), self.result(x)


def test_probes_close_in_on_the_peak(capsys):
    scorer = Scorer(lambda x: -(x - 0.7) ** 2)
    best, history = _ternary_search(scorer, 0, 1, 1e-9, 3)
    assert scorer.probes == pytest.approx([1 / 3, 2 / 3, 5 / 9, 7 / 9, 19 / 27, 23 / 27])
    assert best == pytest.approx((5 / 9 + 23 / 27) / 2)
    assert [e["iteration"] for e in history] == [0, 0, 1, 1, 2, 2]
    lines = capsys.readouterr().out.splitlines()
    assert [line.split()[1] for line in lines] == ["1", "1", "2", "2", "3", "3"]


def test_upper_probe_is_measured_down_from_high():
    scorer = Scorer(lambda x: 0.0)
    _ternary_search(scorer, 0.2, 0.9, 0.001, 1)
    assert scorer.probes == [0.2 + (0.9 - 0.2) / 3, 0.9 - (0.9 - 0.2) / 3]
    assert scorer.probes[1] != 0.2 + 2 * (0.9 - 0.2) / 3


@pytest.mark.parametrize("score", [lambda x: 1.0, lambda x: math.nan], ids=["ties", "nan"])
def test_equal_or_incomparable_scores_keep_the_lower_part(score):
    best, history = _ternary_search(Scorer(score), 0.0, 1.0, 1e-9, 4)
    assert best == pytest.approx((2 / 3) ** 4 / 2)
    assert len(history) == 8


@pytest.mark.parametrize("low,high,tolerance,max_iterations,calls,best", [
    (0.0, 1.0, 0.001, 0, 0, 0.5),
    (0.0, 1.0, 0.001, -3, 0, 0.5),
    (0.5, 0.5005, 0.001, 5, 0, 0.50025),
    (1.0, 0.0, 0.001, 5, 0, 0.5),
    (0.0, 0.5, 0.5, 3, 2, 0.5 * (2 / 3) / 2),
    (0, 3, 1, 1, 2, 1.0),
], ids=["no iterations", "negative iterations", "narrower than tolerance", "reversed", "width equals tolerance",
        "int bounds"])
def test_stop_rule(capsys, low, high, tolerance, max_iterations, calls, best):
    scorer = Scorer(lambda x: 0.0)
    result, history = _ternary_search(scorer, low, high, tolerance, max_iterations)
    assert len(scorer.probes) == len(history) == calls
    assert result == pytest.approx(best) and type(result) is float
    assert all(type(p) is float for p in scorer.probes)
    assert len(capsys.readouterr().out.splitlines()) == calls


def test_int_bounds_probe_at_thirds():
    scorer = Scorer(lambda x: 0.0)
    assert _ternary_search(scorer, 0, 3, 1, 1) == (1.0, [{"phase": "ternary", "iteration": 0, "score": 0.0,
                                                          "epsilon": 1.0, "accuracy": 50.0},
                                                         {"phase": "ternary", "iteration": 0, "score": 0.0,
                                                          "epsilon": 2.0, "accuracy": 50.0}])
    assert scorer.probes == [1.0, 2.0]


def test_iterations_must_be_an_int():
    with pytest.raises(TypeError):
        _ternary_search(Scorer(lambda x: 0.0), 0.0, 1.0, 0.001, 2.0)


def test_entries_take_the_results_keys_and_are_new_dicts():
    results = []

    def result(x):
        r = {"epsilon": round(x, 4), "accuracy": 71.25, "size_mb": 1.0, "latency_ms": None, "score": 9.0,
             "phase": "ternary", "proxy_score": None, "real_score": None}
        results.append(r)
        return r

    _, history = _ternary_search(Scorer(lambda x: x, result), 0.0, 0.9, 0.001, 1, phase_label="ratio_ternary")
    assert [list(e) for e in history] == [["phase", "iteration", "score", "epsilon", "accuracy", "size_mb",
                                           "latency_ms", "proxy_score", "real_score"]] * 2
    assert history[0] == {"phase": "ternary", "iteration": 0, "score": 9.0, "epsilon": 0.3, "accuracy": 71.25,
                          "size_mb": 1.0, "latency_ms": None, "proxy_score": None, "real_score": None}
    assert history[0] is not results[0]
    results[0]["phase"] = "relabelled"
    assert history[0]["phase"] == "ternary"


def test_phase_label_shows_only_without_a_result_phase():
    _, history = _ternary_search(Scorer(lambda x: 1.0, lambda x: {"pruning_ratio": x}), 0.0, 0.9, 0.001, 1,
                                 phase_label="ratio_ternary")
    assert [e["phase"] for e in history] == ["ratio_ternary"] * 2
    assert list(history[0]) == ["phase", "iteration", "score", "pruning_ratio"]


def test_progress_lines_follow_the_score_functions_own_lines(capsys):
    def score(x):
        print(f"evaluating {x:.2f}")
        return {0.3: 1.2366, 0.6: 0.5}[round(x, 1)]

    def result(x):
        if round(x, 1) == 0.3:
            return {"epsilon": 0.27777, "accuracy": 71.25, "score": 5.0}
        return {"score": 5.0}

    best, history = _ternary_search(Scorer(score, result), 0.0, 0.9, 0.001, 1)
    assert capsys.readouterr().out.splitlines() == [
        "evaluating 0.30",
        "evaluating 0.60",
        "    iter 1  epsilon=0.2778  acc=71.2%  score=1.237",
        "    iter 1  pruning_ratio=0.6000  acc=0.0%  score=0.500",
    ]
    # The update rule and the line use the returned score; the entry keeps the result's.
    assert [e["score"] for e in history] == [5.0, 5.0]
    assert best == pytest.approx(0.3)


@pytest.mark.parametrize("returned,error", [
    (None, TypeError), ((1.0,), ValueError), ((1.0, {}, 2), ValueError), ((1.0, [1]), TypeError),
    ((None, {"epsilon": 0.1}), TypeError),
])
def test_errors_propagate(capsys, returned, error):
    with pytest.raises(error):
        _ternary_search(lambda x: returned, 0.0, 1.0, 0.001, 2)
