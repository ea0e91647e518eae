"""plot_epsilon_landscape: the four-panel image of an epsilon search."""

import inspect
import re
import pathlib

import matplotlib.axes
import matplotlib.pyplot as plt
import numpy as np
import pytest
from PIL import Image

import veltranox.visualization as vis
from plot_capture import bar_rects, capture, check_bad_call, hex_color, legend_labels, text_by_content, texts

BLUE, GREEN, RED, ORANGE, GREY_MID, DARK = "#3498db", "#2ecc71", "#e74c3c", "#f39c12", "#bdc3c7", "#2c3e50"
GOLD, SILVER, BRONZE = "#ffd700", "#c0c0c0", "#cd7f32"

PARAMS = ("results: 'dict', search_history: 'list', optimal_epsilon: 'Optional[float]', "
          "baseline_accuracy: 'float', baseline_size: 'float', save_path: 'str' = 'epsilon_landscape.png'")

TITLE = "Epsilon Landscape — LRF Compression Quality Index Search"

# The report module's functions, in the order the module binds them.
BINDING_ORDER = ["_safe_get", "_fmt", "_bar_pair", "_ensure_model_metrics", "plot_epsilon_landscape",
                 "plot_pruning_report", "_parse_techniques", "_draw_technique_panel", "generate_compression_report"]


def _reference():
    namespace = {}
    exec(f"def plot_epsilon_landscape({PARAMS}) -> 'None': pass", namespace)
    return namespace["plot_epsilon_landscape"]


def entry(eps, score, phase="anchor", accuracy=None, size_mb=None):
    """An evaluation record as the epsilon search stores it."""
    return {"epsilon": eps, "accuracy": 90.0 - 10 * eps if accuracy is None else accuracy,
            "size_mb": 20.0 * eps if size_mb is None else size_mb, "latency_ms": 1.0, "score": score,
            "phase": phase, "proxy_score": None, "real_score": None}


def results_of(*entries):
    return {str(round(e["epsilon"], 4)): e for e in entries}


def history_of(results, refinements=()):
    anchors = [dict(e, iteration=0) for e in results.values() if isinstance(e, dict) and e.get("phase") == "anchor"]
    return anchors + [dict(e, iteration=i // 2) for i, e in enumerate(refinements)]


# Anchor scores 1.1/1.5/1.3/0.9 give a spline worth 1.45 at 0.5 and about 0.7094 at 0.95.
FOUR = [entry(0.2, 1.1), entry(0.4, 1.5), entry(0.6, 1.3), entry(0.8, 0.9)]


@pytest.fixture
def cap(monkeypatch):
    with capture(monkeypatch) as c:
        yield c


def draw(cap, results, history=(), optimal=None, *rest):
    vis.plot_epsilon_landscape(results, list(history), optimal, 90.0, 10.0, *rest)
    return cap.axes


def star(ax):
    found = [c for c in ax.collections if c.get_label().startswith("Optimal")]
    return found[0] if found else None


# --- signature and frame ---------------------------------------------------

def test_signature_matches_table():
    fn, ref = vis.plot_epsilon_landscape, _reference()
    assert str(inspect.signature(fn)) == f"({PARAMS}) -> 'None'"
    assert inspect.signature(fn) == inspect.signature(ref)
    assert fn.__name__ == fn.__qualname__ == "plot_epsilon_landscape"
    assert fn.__module__ == "veltranox.visualization"
    assert fn.__defaults__ == ("epsilon_landscape.png",)
    assert fn.__kwdefaults__ is None
    assert list(fn.__annotations__.items()) == [
        ("results", "dict"), ("search_history", "list"), ("optimal_epsilon", "Optional[float]"),
        ("baseline_accuracy", "float"), ("baseline_size", "float"), ("save_path", "str"), ("return", "None")]


def test_plots_are_bound_in_module_order():
    bound = [name for name in vars(vis) if name in BINDING_ORDER]
    assert bound == [name for name in BINDING_ORDER if name in bound]
    assert {"plot_epsilon_landscape", "plot_pruning_report"} <= set(bound)


@pytest.mark.parametrize("args,kwargs", [
    (({}, [], None, 1.0), {}),
    (({}, [], None, 1.0, 2.0, "a.png", 7), {}),
    (({}, [], None, 1.0), {"save_path": "a.png"}),
    (({}, [], None, 1.0, 2.0), {"bogus": 1}),
    (({}, [], None, 1.0, 2.0), {"results": {}}),
])
def test_bad_calls_raise_before_any_figure(args, kwargs, monkeypatch):
    check_bad_call(vis.plot_epsilon_landscape, _reference(), args, kwargs, monkeypatch)


@pytest.mark.parametrize("results,history,error", [
    (None, [], AttributeError),
    (results_of(entry(0.2, 1.0), {"epsilon": 0.4, "score": 1.0, "phase": "anchor"}), [], KeyError),
    (results_of(entry(0.2, 1.0), entry(0.4, None)), [], TypeError),
    ({}, None, TypeError),
    ({}, [3], AttributeError),
], ids=["results-none", "anchor-without-accuracy", "unorderable-scores", "history-none", "history-item"])
def test_unreadable_input_fails_before_the_figure(results, history, error, capsys):
    plt.close("all")
    with pytest.raises(error):
        vis.plot_epsilon_landscape(results, history, 0.4, 0, 0)
    assert plt.get_fignums() == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("optimal,title", [
    (None, TITLE + "\n(no viable epsilon found — CQI < 1.0)"),
    (0.0, TITLE),
    (0.4, TITLE),
])
def test_title_and_save(cap, capsys, optimal, title):
    vis.plot_epsilon_landscape(results_of(*FOUR), history_of(results_of(*FOUR)), optimal, None, "ignored")
    fig = cap.fig
    assert fig._suptitle.get_text() == title
    assert (fig._suptitle.get_fontsize(), fig._suptitle.get_fontweight(), fig._suptitle.get_position()[1]) == \
        (16, "bold", 0.98)
    assert hex_color(fig.get_facecolor()) == "#f8f9fa"
    assert cap.layouts == [((), {"rect": [0, 0, 1, 0.96]})]
    assert cap.saved == [(("epsilon_landscape.png",), {"dpi": 200, "bbox_inches": "tight",
                                                        "facecolor": fig.get_facecolor()})]
    assert capsys.readouterr().out == "📊 Epsilon landscape saved → 'epsilon_landscape.png'\n"


def test_baselines_change_nothing(cap):
    results = results_of(*FOUR, entry(0.5, 1.4, "ternary"))
    history = history_of(results, [results["0.5"]])
    for baseline in [(None, None), ("a", "b"), (95.0, 44.0)]:
        vis.plot_epsilon_landscape(results, history, 0.4, *baseline)
    snapshots = [[(texts(ax), [tuple(map(tuple, c.get_offsets())) for c in ax.collections])
                  for ax in fig.axes[:4]] for fig in cap.closed]
    assert snapshots[0] == snapshots[1] == snapshots[2]


# --- data preparation ------------------------------------------------------

def test_only_scored_numeric_keys_take_part(cap):
    results = {
        "0.5": entry(0.5, 1.2),
        "warning": "Best ε=0.5000 scores 0.900 < 1.0.",
        "0.10": entry(0.1, 1.3),
        "0.3": "text",
        "0.7": None,
        "0.9": {"epsilon": 0.9, "phase": "anchor"},
        "0.2|1.0|1|0.0001|1": {"score": 9.0, "accuracy": 1.0, "size_mb": 1.0, "phase": "anchor"},
        ("tuple", "key"): {"score": 8.0, "accuracy": 1.0, "size_mb": 1.0, "phase": "anchor"},
        "0.6": entry(0.6, 1.1, "ternary"),
        "0.8": {"score": 1.0, "accuracy": 80.0, "size_mb": 4.0},
    }
    ax1, _, _, ax4 = draw(cap, results)
    assert [tuple(p) for p in ax1.collections[0].get_offsets()] == [(0.1, 1.3), (0.5, 1.2)]
    assert texts(ax1) == ["ε=0.10", "ε=0.50"]
    assert [t.get_text() for t in ax4.get_yticklabels()] == ["ε=0.60", "ε=0.50", "ε=0.10"]


@pytest.mark.parametrize("results,curve", [
    (results_of(*FOUR[:3]), False),
    (results_of(*FOUR), True),
    ({"0.2": entry(0.2, 1.0), "0.5": entry(0.5, 1.2), "0.50": entry(0.5, 1.3), "0.8": entry(0.8, 1.1)}, False),
], ids=["three", "four", "repeated-epsilon"])
def test_curve_needs_four_distinct_anchors(cap, capsys, results, curve):
    refinement = [entry(0.5, 1.4, "ternary")]
    ax1, _, ax3, _ = draw(cap, results, history_of(results, refinement), 0.5)
    assert ("Interpolated curve" in legend_labels(ax1)) is curve
    assert ("Landscape" in legend_labels(ax3)) is curve
    if curve:
        line = ax1.lines[0]
        assert len(line.get_xdata()) == 300
        assert (line.get_xdata()[0], line.get_xdata()[-1]) == (0.2, 0.8)
        assert np.allclose(np.diff(line.get_xdata()), 0.6 / 299)
        assert (line.get_linestyle(), hex_color(line.get_color()), line.get_alpha()) == ("--", BLUE, 0.5)
        assert np.array_equal(ax3.lines[0].get_xdata(), line.get_xdata())
        assert np.array_equal(ax3.lines[0].get_ydata(), line.get_ydata())
    assert capsys.readouterr().out.count("\n") == 1


# Results under the optimum's key, the optimum, and where the star goes (on
# both CQI panels); the curve is fitted through FOUR unless `anchors` differs.
@pytest.mark.parametrize("stored,optimal,anchors,height,label", [
    ({"0.5": entry(0.5, 1.2, "ternary")}, 0.5, FOUR, 1.2, "Optimal ε=0.50"),
    ({}, 0.5, FOUR, 1.45, "Optimal ε=0.50"),
    ({"0.5": entry(0.5, 0.0, "ternary")}, 0.5, FOUR, 1.45, "Optimal ε=0.50"),
    ({"0.5": {"accuracy": 1.0}}, 0.5, FOUR, 1.45, "Optimal ε=0.50"),
    ({}, 0.95, FOUR, 0.709375, "Optimal ε=0.95"),
    ({}, 0.5, FOUR[:3], 0.0, "Optimal ε=0.50"),
    ({"0.3333": entry(0.3333, 1.7, "ternary")}, 0.33333, FOUR, 1.7, "Optimal ε=0.33"),
], ids=["stored", "missing-key", "stored-zero", "no-score", "extrapolated", "no-curve", "rounded-key"])
def test_star_height(cap, stored, optimal, anchors, height, label):
    results = dict(results_of(*anchors), **stored)
    refinement = [entry(0.3, 1.0, "ternary")]
    ax1, ax2, ax3, _ = draw(cap, results, history_of(results, refinement), optimal)
    for ax in (ax1, ax3):
        marker = star(ax)
        (point,) = marker.get_offsets()
        assert tuple(point) == pytest.approx((optimal, height), abs=1e-4)
        assert (marker.get_label(), marker.get_zorder()) == (label, 10)
        assert hex_color(marker.get_facecolor()[0]) == "#ff0000"
    assert legend_labels(ax1)[-1] == label and legend_labels(ax3)[-1] == label
    assert legend_labels(ax2)[-1] == label


# --- CQI landscape and accuracy vs size -----------------------------------

def test_anchor_panels(cap):
    results = results_of(*FOUR, entry(0.5, 1.4, "ternary"))
    ax1, ax2, _, _ = draw(cap, results, history_of(results), 0.4)
    anchors = ax1.collections[0]
    assert [tuple(p) for p in anchors.get_offsets()] == [(0.2, 1.1), (0.4, 1.5), (0.6, 1.3), (0.8, 0.9)]
    assert (anchors.get_label(), anchors.get_zorder(), hex_color(anchors.get_facecolor()[0])) == \
        ("Anchor points", 5, BLUE)
    assert texts(ax1) == ["ε=0.20", "ε=0.40", "ε=0.60", "ε=0.80"]
    assert [a.xy for a in ax1.texts] == [(0.2, 1.1), (0.4, 1.5), (0.6, 1.3), (0.8, 0.9)]
    assert all(a.xyann == (0, 9) and a.get_ha() == "center" for a in ax1.texts)
    assert legend_labels(ax1) == ["Interpolated curve", "No improvement (CQI=1.0)", "Anchor points",
                                  "Optimal ε=0.40"]
    assert list(ax1.lines[1].get_ydata()) == [1.0, 1.0]

    twin = cap.fig.axes[4]
    accuracy, = ax2.lines[:1]
    size, = twin.lines
    assert list(accuracy.get_xdata()) == [0.2, 0.4, 0.6, 0.8]
    assert list(accuracy.get_ydata()) == pytest.approx([88.0, 86.0, 84.0, 82.0])
    assert list(size.get_ydata()) == pytest.approx([4.0, 8.0, 12.0, 16.0])
    assert (hex_color(accuracy.get_color()), accuracy.get_marker(), accuracy.get_linestyle()) == (GREEN, "o", "-")
    assert (hex_color(size.get_color()), size.get_marker(), size.get_linestyle()) == (RED, "s", "--")
    assert list(ax2.lines[1].get_xdata()) == [0.4, 0.4]
    assert legend_labels(ax2) == ["Accuracy (%)", "Size (MB)", "Optimal ε=0.40"]
    assert legend_labels(twin) is None
    assert (ax2.get_ylabel(), twin.get_ylabel()) == ("Accuracy (%)", "Size (MB)")
    assert hex_color(ax2.yaxis.label.get_color()) == GREEN and hex_color(twin.yaxis.label.get_color()) == RED


def test_no_optimum_and_no_anchors(cap):
    ax1, ax2, ax3, ax4 = draw(cap, {}, [], None)
    assert len(ax1.collections[0].get_offsets()) == 0 and texts(ax1) == []
    assert legend_labels(ax1) == ["No improvement (CQI=1.0)", "Anchor points"]
    assert legend_labels(ax2) == ["Accuracy (%)", "Size (MB)"]
    assert star(ax1) is None
    assert texts(ax3) == ["Search converged on\nanchor points\n\nNo binary search iterations needed"]
    assert texts(ax4) == ["No candidates available."]
    assert legend_labels(ax4) is None and bar_rects(ax4) == [] and ax4.get_xlabel() == ""


# --- search path -----------------------------------------------------------

def test_search_path_numbers_evaluations_in_history_order(cap):
    results = results_of(*FOUR)
    refinement = [entry(0.6, 1.3, "anchor"), entry(0.5, 1.4, "ternary"), entry(0.3, 1.35, "ternary"),
                  entry(0.7, 1.1, "ternary"), entry(0.7, 1.1, "ternary")]
    ax3 = draw(cap, results, history_of(results, refinement), 0.4)[2]
    diamonds = ax3.collections[0]
    assert [tuple(p) for p in diamonds.get_offsets()] == [(0.5, 1.4), (0.3, 1.35), (0.7, 1.1), (0.7, 1.1)]
    assert (diamonds.get_label(), diamonds.get_zorder(), hex_color(diamonds.get_facecolor()[0])) == \
        ("Binary search evaluations", 5, ORANGE)
    assert texts(ax3) == ["1", "2", "3", "4"]
    assert [a.xy for a in ax3.texts] == [(0.5, 1.4), (0.3, 1.35), (0.7, 1.1), (0.7, 1.1)]
    assert all(a.xyann == (0, 8) and hex_color(a.get_color()) == ORANGE for a in ax3.texts)
    assert tuple(star(ax3).get_offsets()[0]) == (0.4, 1.5)
    assert legend_labels(ax3) == ["Landscape", "Binary search evaluations", "Optimal ε=0.40"]
    assert (ax3.get_xlabel(), ax3.get_ylabel(), ax3.get_title()) == ("Epsilon (ε)", "CQI", "Binary Search Path")


def test_search_path_without_refinement_shows_the_message(cap):
    results = results_of(*FOUR)
    ax3 = draw(cap, results, history_of(results), 0.4)[2]
    (message,) = ax3.texts
    assert message.get_text() == "Search converged on\nanchor points\n\nNo binary search iterations needed"
    assert (message.get_fontsize(), hex_color(message.get_color())) == (14, "#7f8c8d")
    assert len(ax3.collections) == 0 and len(ax3.lines) == 0 and legend_labels(ax3) is None
    assert ax3.get_title() == "Binary Search Path"


# --- top candidates --------------------------------------------------------

# Bars from the bottom up: the best candidate is the top bar.
@pytest.mark.parametrize("entries,ticks,widths,colors", [
    ([entry(0.4, 1.2)], ["ε=0.40"], [1.2], [GOLD]),
    ([entry(0.4, 1.2), entry(0.6, 1.3)], ["ε=0.40", "ε=0.60"], [1.2, 1.3], [SILVER, GOLD]),
    ([entry(0.6, 1.2), entry(0.3333, 1.3), entry(0.3311, 1.0), entry(0.8, 0.5)],
     ["ε=0.33", "ε=0.60", "ε=0.33"], [1.0, 1.2, 1.3], [BRONZE, SILVER, GOLD]),
    ([entry(0.6, 1.2), entry(0.2, 1.2), entry(0.4, 1.2), entry(0.1, 1.2)],
     ["ε=0.40", "ε=0.20", "ε=0.10"], [1.2, 1.2, 1.2], [BRONZE, SILVER, GOLD]),
], ids=["one", "two", "three-of-four", "equal-scores-lower-first"])
def test_top_candidates_order_and_colours(cap, entries, ticks, widths, colors):
    ax4 = draw(cap, results_of(*entries))[3]
    assert [t.get_text() for t in ax4.get_yticklabels()] == ticks
    bars = bar_rects(ax4)
    assert [b.get_width() for b in bars] == widths
    assert [hex_color(b.get_facecolor()) for b in bars] == colors
    assert [b.get_y() + b.get_height() / 2 for b in bars] == pytest.approx(list(range(len(ticks))))
    assert all(b.get_x() == 0 and b.get_alpha() == 0.85 for b in bars)
    assert legend_labels(ax4) == ["No improvement (CQI=1.0)"]
    assert ax4.get_xlim()[0] == 0 and ax4.get_xlim()[1] > 1.0
    assert ax4.get_xlabel() == "CQI (Compression Quality Index)" and ax4.get_title() == "Top 3 Candidates"


def test_candidate_label(cap):
    ax4 = draw(cap, results_of(entry(0.4, 1.23456, accuracy=85.27, size_mb=12.3456), entry(0.6, 0.0)))[3]
    label = text_by_content(ax4, "  85.3%  |  12.35 MB  |  score=1.235")
    assert label.get_position() == (1.23456, 1)
    assert (label.get_va(), label.get_fontsize(), hex_color(label.get_color())) == ("center", 9, DARK)
    assert text_by_content(ax4, "  84.0%  |  12.00 MB  |  score=0.000").get_position() == (0.0, 0)


# Best score first in each list; the chosen epsilon; the expected note and its height.
@pytest.mark.parametrize("scored,optimal,note", [
    ([(0.4, 1.20), (0.6, 1.152), (0.2, 0.5)], 0.6, ("← tie-break: higher ε chosen", 1.3)),
    ([(0.6, 1.20), (0.4, 1.19), (0.2, 0.5)], 0.4, ("← tie-break: lower ε chosen", 1.3)),
    ([(0.4, 1.20), (0.6, 1.104)], 0.6, None),
    ([(0.4, 20.0), (0.6, 19.0)], 0.6, None),
    ([(0.4, 1.20), (0.6, 1.19), (0.5, 1.18), (0.8, 1.0)], 0.8, None),
    ([(0.4, 1.20), (0.6, 1.19)], 0.4, None),
    ([(0.4, 0.0), (0.6, 0.0)], 0.6, None),
], ids=["gap-4%", "lower-chosen", "gap-8%", "gap-exactly-5%", "chosen-not-shown", "best-chosen", "zero-best"])
def test_tie_break_note(cap, scored, optimal, note):
    ax4 = draw(cap, results_of(*(entry(e, s) for e, s in scored)), (), optimal)[3]
    notes = [t for t in ax4.texts if t.get_text().startswith("←")]
    if note is None:
        assert notes == []
    else:
        (drawn,) = notes
        assert (drawn.get_text(), drawn.get_position()) == (note[0], (0.0, pytest.approx(note[1])))
        assert (hex_color(drawn.get_color()), drawn.get_style(), drawn.get_fontsize()) == (RED, "italic", 8)


# --- failures and the real file --------------------------------------------

def _fail(*args, **kwargs):
    raise OSError("disk full")


@pytest.mark.parametrize("case", ["panel", "savefig", "plot-returns-two-lines"])
def test_failure_after_the_figure_closes_it_and_prints_nothing(monkeypatch, capsys, case):
    plt.close("all")
    results = results_of(*FOUR)
    history = history_of(results)
    if case == "panel":
        history.append({"phase": "ternary", "epsilon": 0.5})
        error, message = KeyError, "score"
    elif case == "savefig":
        monkeypatch.setattr(plt, "savefig", _fail)
        error, message = OSError, "disk full"
    else:
        real_plot = matplotlib.axes.Axes.plot
        monkeypatch.setattr(matplotlib.axes.Axes, "plot", lambda self, *a, **k: real_plot(self, *a, **k) * 2)
        error, message = ValueError, "too many values to unpack (expected 1)"
    with pytest.raises(error, match=re.escape(message)):
        vis.plot_epsilon_landscape(results, history, 0.4, 90.0, 10.0)
    assert plt.get_fignums() == []
    assert capsys.readouterr().out == ""


def test_real_save_without_extension(tmp_path, capsys):
    plt.close("all")
    results = results_of(*FOUR, entry(0.5, 1.4, "ternary"))
    vis.plot_epsilon_landscape(results, history_of(results, [results["0.5"]]), 0.5, 90.0, 10.0,
                               pathlib.Path(tmp_path) / "landscape")
    written = tmp_path / "landscape.png"
    assert capsys.readouterr().out == f"📊 Epsilon landscape saved → '{written}'\n"
    assert sorted(tmp_path.iterdir()) == [written]
    with Image.open(written) as image:
        assert image.format == "PNG"
        width, height = image.size
    assert 3000 < width < 3400 and 2200 < height < 2600
    assert plt.get_fignums() == []
