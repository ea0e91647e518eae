"""plot_pruning_report: the four-panel image of a pruning report."""

import inspect
import io
import pathlib
import types

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.patches import FancyBboxPatch, Rectangle
from PIL import Image

import veltranox.visualization as vis
from plot_capture import bar_rects, capture, check_bad_call, hex_color, legend_labels, text_by_content, texts

GREEN, RED, BLUE, DARK, GREY = "#2ecc71", "#e74c3c", "#3498db", "#2c3e50", "#bdc3c7"

PARAMS = "pruning_report: 'dict', save_path: 'str' = 'pruning_report.png'"


def _reference():
    namespace = {}
    exec(f"def plot_pruning_report({PARAMS}) -> 'None': pass", namespace)
    return namespace["plot_pruning_report"]


@pytest.fixture
def cap(monkeypatch):
    with capture(monkeypatch) as c:
        yield c


def draw(cap, report, *args):
    vis.plot_pruning_report(report, *args)
    return cap.axes


# --- signature and frame ---------------------------------------------------

def test_signature_matches_table():
    fn, ref = vis.plot_pruning_report, _reference()
    assert str(inspect.signature(fn)) == f"({PARAMS}) -> 'None'"
    assert inspect.signature(fn) == inspect.signature(ref)
    assert fn.__name__ == fn.__qualname__ == "plot_pruning_report"
    assert fn.__module__ == "veltranox.visualization"
    assert fn.__defaults__ == ("pruning_report.png",)
    assert fn.__kwdefaults__ is None
    assert list(fn.__annotations__.items()) == [("pruning_report", "dict"), ("save_path", "str"), ("return", "None")]


@pytest.mark.parametrize("args,kwargs", [
    ((), {}),
    (({}, "a.png", 3), {}),
    ((), {"save_path": "a.png"}),
    (({},), {"bogus": 1}),
    (({},), {"pruning_report": {}}),
])
def test_bad_calls_raise_before_any_figure(args, kwargs, monkeypatch):
    check_bad_call(vis.plot_pruning_report, _reference(), args, kwargs, monkeypatch)


def test_report_without_get_fails_before_the_figure():
    plt.close("all")
    with pytest.raises(AttributeError):
        vis.plot_pruning_report(None)
    assert plt.get_fignums() == []


STORED_NONES = {"layers_pruned": None, "all_importance_scores": None, "importance_threshold": None,
                "behavioral_probe": None, "fine_tune_epochs": 0, "fine_tune_history": None,
                "original_params": None, "pruned_params": 5, "pruning_ratio": 0, "model_type": "unknown"}


@pytest.mark.parametrize("report", [{}, STORED_NONES, types.MappingProxyType({})],
                         ids=["empty", "stored-nones", "mapping"])
def test_empty_report_shows_every_notice(cap, capsys, report):
    vis.plot_pruning_report(report)
    fig = cap.fig
    ax1, ax2, ax3, ax4 = cap.axes
    assert fig._suptitle.get_text() == "Structured Pruning Report  (ratio=0%, model_type=unknown)"
    assert (fig._suptitle.get_fontsize(), fig._suptitle.get_fontweight(), fig._suptitle.get_position()[1]) == \
        (15, "bold", 0.98)
    assert hex_color(fig.get_facecolor()) == "#f8f9fa"

    notices = [(ax1, "No layers were pruned.", 13), (ax2, "No importance scores collected.", 13),
               (ax3, "Probe not run.", 13), (ax4, "Fine-tuning skipped.\nNo accuracy history available.", 12)]
    for ax, notice, size in notices:
        assert texts(ax) == [notice]
        text = ax.texts[0]
        assert text.get_position() == (0.5, 0.5) and text.get_transform() == ax.transAxes
        assert (hex_color(text.get_color()), text.get_fontsize()) == (GREY, size)
        assert (text.get_ha(), text.get_va()) == ("center", "center")
        assert legend_labels(ax) is None
    assert [ax.get_title() for ax in cap.axes] == [
        "Before vs After: Channel Counts", "Filter Importance Distribution",
        "Behavioral Probe — Safety Assessment", "Fine-tuning Recovery"]
    assert bar_rects(ax1) == [] and len(ax2.patches) == 0
    assert not ax3.axison and not ax4.axison and ax1.axison and ax2.axison
    assert ax3.child_axes == []
    assert hex_color(ax3.get_facecolor()) == "#f2f3f4"

    assert cap.layouts == [((), {"rect": [0, 0, 1, 0.96]})]
    assert cap.saved == [(("pruning_report.png",), {"dpi": 200, "bbox_inches": "tight",
                                                     "facecolor": fig.get_facecolor()})]
    assert capsys.readouterr().out == "📊 Pruning report saved → 'pruning_report.png'\n"


@pytest.mark.parametrize("ratio,model_type,shown", [
    (0.125, "resnet", "ratio=12%, model_type=resnet"),
    (0.3, "classifier", "ratio=30%, model_type=classifier"),
    (1, "x", "ratio=100%, model_type=x"),
    (0, None, "ratio=0%, model_type=None"),
    (0.5, 7, "ratio=50%, model_type=7"),
])
def test_title(cap, ratio, model_type, shown):
    vis.plot_pruning_report({"pruning_ratio": ratio, "model_type": model_type})
    assert cap.fig._suptitle.get_text() == f"Structured Pruning Report  ({shown})"


def test_saves_then_closes_then_prints(monkeypatch, capsys):
    events = []
    real_close = plt.close
    monkeypatch.setattr(plt, "savefig", lambda *a, **k: events.append(("save", capsys.readouterr().out)))
    monkeypatch.setattr(plt, "close", lambda fig: (events.append(("close", capsys.readouterr().out)), real_close(fig)))
    vis.plot_pruning_report({}, save_path="r.png")
    assert events == [("save", ""), ("close", "")]
    assert capsys.readouterr().out == "📊 Pruning report saved → 'r.png'\n"
    assert plt.get_fignums() == []


@pytest.mark.parametrize("save_path,written,printed", [
    ("out/report.png", "out/report.png", "out/report.png"),
    ("noext", "noext.png", "noext.png"),
    ("trailing.", "trailing.png", "trailing.png"),
    ("dir.d/noext", "dir.d/noext.png", "dir.d/noext.png"),
    (pathlib.Path("p") / "noext", "p/noext.png", "p/noext.png"),
    (pathlib.Path("p") / "x.png", pathlib.Path("p") / "x.png", "p/x.png"),
])
def test_printed_path_is_the_file_written(cap, capsys, save_path, written, printed):
    vis.plot_pruning_report({}, save_path)
    assert cap.saved[0][0] == (written,)
    assert capsys.readouterr().out == f"📊 Pruning report saved → '{printed}'\n"


def test_extension_follows_the_default_format_and_file_objects_pass_through(cap, capsys):
    with matplotlib.rc_context({"savefig.format": "pdf"}):
        vis.plot_pruning_report({}, "noext")
    buffer = io.BytesIO()
    vis.plot_pruning_report({}, buffer)
    assert [args for args, _ in cap.saved] == [("noext.pdf",), (buffer,)]
    assert capsys.readouterr().out.splitlines() == ["📊 Pruning report saved → 'noext.pdf'",
                                                    f"📊 Pruning report saved → '{buffer}'"]


def _raiser(error):
    def fail(*args, **kwargs):
        raise error
    return fail


@pytest.mark.parametrize("report,broken,error", [
    ({"pruning_ratio": None}, None, TypeError),
    ({"pruning_ratio": "x"}, None, ValueError),
    ({"layers_pruned": [{"name": "c", "original_channels": 4, "remaining_channels": 2}]}, None, KeyError),
    ({"fine_tune_epochs": 2, "fine_tune_history": [{"epoch": 1}]}, None, KeyError),
    ({}, ("savefig", OSError("disk full")), OSError),
    ({}, ("tight_layout", RuntimeError("layout")), RuntimeError),
], ids=["ratio-none", "ratio-text", "layer-without-fraction", "history-without-acc", "savefig", "layout"])
def test_failure_closes_the_figure_and_prints_nothing(monkeypatch, capsys, report, broken, error):
    plt.close("all")
    closed = []
    real_close = plt.close
    monkeypatch.setattr(plt, "close", lambda fig=None: (closed.append(fig), real_close(fig)))
    if broken:
        monkeypatch.setattr(plt, broken[0], _raiser(broken[1]))
    with pytest.raises(error):
        vis.plot_pruning_report(report)
    assert len(closed) == 1 and plt.get_fignums() == []
    assert capsys.readouterr().out == ""


def test_error_of_the_close_itself_is_dropped(monkeypatch, capsys):
    kept = []

    def failing_close(fig=None):
        kept.append(fig)
        raise RuntimeError("close failed")

    monkeypatch.setattr(plt, "close", failing_close)
    try:
        with pytest.raises(TypeError, match="NoneType"):
            vis.plot_pruning_report({"pruning_ratio": None})
    finally:
        monkeypatch.undo()
        for fig in kept:
            plt.close(fig)
    assert len(kept) == 1
    assert capsys.readouterr().out == ""


# --- channel counts --------------------------------------------------------

LAYERS = [
    {"name": "conv1", "original_channels": 64, "remaining_channels": 32, "fraction_removed": 0.5},
    {"name": "layer1.0.conv1", "original_channels": 512, "remaining_channels": 448, "fraction_removed": 0.125},
    {"name": "features.denseblock1.denselayer1.conv1", "original_channels": 250, "remaining_channels": 249,
     "fraction_removed": 0.004},
]


@pytest.mark.parametrize("layers,labels,notes,heights", [
    (LAYERS[:1], ["conv1"], ["-50%"], [65.28]),
    (LAYERS, ["conv1", "layer1.0.conv1", "denseblock1.denselayer1.conv1"], ["-50%", "-12%", "-0%"],
     [74.24, 522.24, 260.24]),
    ([{"name": "a.b", "original_channels": 10, "remaining_channels": 20, "fraction_removed": 1.0}],
     ["a.b"], ["-100%"], [20.2]),
], ids=["one", "three", "remaining-above"])
def test_channel_counts(cap, layers, labels, notes, heights):
    ax1 = draw(cap, {"layers_pruned": layers})[0]
    n = len(layers)
    rects = bar_rects(ax1)
    assert len(rects) == 2 * n
    original, remaining = rects[:n], rects[n:]
    for i, layer in enumerate(layers):
        assert original[i].get_x() + original[i].get_width() / 2 == pytest.approx(i - 0.19)
        assert remaining[i].get_x() + remaining[i].get_width() / 2 == pytest.approx(i + 0.19)
        assert original[i].get_width() == pytest.approx(0.38)
        assert (original[i].get_height(), remaining[i].get_height()) == \
            (layer["original_channels"], layer["remaining_channels"])
        assert hex_color(original[i].get_facecolor()) == BLUE and hex_color(remaining[i].get_facecolor()) == GREEN
        assert original[i].get_alpha() == 0.75
    assert texts(ax1) == notes
    for i, (text, height) in enumerate(zip(ax1.texts, heights)):
        assert text.get_position() == pytest.approx((i, height))
        assert (hex_color(text.get_color()), text.get_fontsize(), text.get_ha()) == (RED, 7, "center")
    assert [t.get_text() for t in ax1.get_xticklabels()] == labels
    assert list(ax1.get_xticks()) == list(range(n))
    assert all(t.get_rotation() == 35 and t.get_ha() == "right" and not t.get_parse_math()
               for t in ax1.get_xticklabels())
    assert ax1.get_ylabel() == "Channel Count"
    assert legend_labels(ax1) == ["Original", "Remaining"]


# --- importance distribution -----------------------------------------------

@pytest.mark.parametrize("n,bins", [(1, 10), (219, 10), (220, 11), (999, 49), (1000, 50)])
def test_bins_grow_with_the_number_of_scores(cap, n, bins):
    ax2 = draw(cap, {"all_importance_scores": list(np.linspace(0.0, 1.0, n)), "importance_threshold": 0.5})[1]
    assert len(ax2.patches) == 2 * bins


def _hist_counts(ax2):
    red = sum(p.get_height() for p in ax2.patches if hex_color(p.get_facecolor()) == RED)
    green = sum(p.get_height() for p in ax2.patches if hex_color(p.get_facecolor()) == GREEN)
    return red, green


@pytest.mark.parametrize("scores,threshold,labels,counts,span", [
    ([0.3, 0.1, 0.2, 0.2, 0.9], 0.2, ["Removed (3)", "Kept (2)", "Cutoff = 0.2000"], (3, 2), (0.1, 0.9)),
    ([0.0, 0.5, 0.0], 0, ["Removed (2)", "Kept (1)", "Cutoff = 0.0000"], (2, 1), (0.0, 0.5)),
    ([0.1, 0.2], 0.0123456, ["Removed (0)", "Kept (2)", "Cutoff = 0.0123"], (0, 2), (0.1, 0.2)),
    ([0.1, float("nan"), 0.4, float("inf")], 0.2, ["Removed (1)", "Kept (2)", "Cutoff = 0.2000"], (1, 1), (0.1, 0.4)),
    ([float("nan"), float("-inf")], 0.2, ["Removed (1)", "Kept (0)", "Cutoff = 0.2000"], (0, 0), (0.0, 1.0)),
], ids=["ties-at-cutoff", "integer-cutoff", "all-kept", "nan-and-inf", "none-finite"])
def test_importance_split_and_shared_bins(cap, scores, threshold, labels, counts, span):
    ax2 = draw(cap, {"all_importance_scores": scores, "importance_threshold": threshold})[1]
    assert legend_labels(ax2) == labels
    assert _hist_counts(ax2) == counts
    assert len(ax2.patches) == 20
    red_edges = [p.get_x() for p in ax2.patches[:10]]
    green_edges = [p.get_x() for p in ax2.patches[10:]]
    assert red_edges == green_edges
    assert red_edges[0] == pytest.approx(span[0])
    assert ax2.patches[-1].get_x() + ax2.patches[-1].get_width() == pytest.approx(span[1])
    cutoff = ax2.lines[0]
    assert list(cutoff.get_xdata()) == [threshold, threshold]
    assert (hex_color(cutoff.get_color()), cutoff.get_linestyle(), cutoff.get_linewidth()) == (DARK, "--", 1.8)
    assert (ax2.get_xlabel(), ax2.get_ylabel()) == ("Mean Absolute Activation (Importance)", "Filter Count")


# --- behavioral probe card -------------------------------------------------

KL_SCALE = ["<0.01\nnegligible", "<0.05\nacceptable", "<0.15\nmoderate", "≥0.15\nhigh"]
COSINE_SCALE = [">0.99\nnegligible", ">0.95\nacceptable", ">0.85\nmoderate", "≤0.85\nhigh"]
NO_RUN = "Probe could not run — no valid batches completed."


@pytest.mark.parametrize("probe,metric_line,severity_line,severity_color,card,scale", [
    ({"metric": "kl_divergence", "value": 0.02, "severity": "acceptable", "recommendation": "Small."},
     "KL = 0.0200", "✔  ACCEPTABLE", "#1e8449", "#d5f5e3", KL_SCALE),
    ({"metric": "kl_divergence", "value": 0.005, "severity": "negligible", "recommendation": ""},
     "KL = 0.0050", "✔  NEGLIGIBLE", "#1e8449", "#d5f5e3", KL_SCALE),
    ({"metric": "cosine_similarity", "value": 0.9712, "severity": "acceptable", "recommendation": "Minor."},
     "Cosine = 0.9712", "✔  ACCEPTABLE", "#1e8449", "#d5f5e3", COSINE_SCALE),
    ({"metric": "kl_divergence", "value": 0.1, "severity": "moderate", "recommendation": "x"},
     "KL = 0.1000", "⚠  MODERATE", "#9a7d0a", "#fef9e7", KL_SCALE),
    ({"metric": "cosine_similarity", "value": 0.5, "severity": "high", "recommendation": "x"},
     "Cosine = 0.5000", "✘  HIGH", "#922b21", "#fadbd8", COSINE_SCALE),
    ({"metric": "none", "value": None, "severity": "unknown", "recommendation": NO_RUN},
     "Metric = N/A", "?  UNKNOWN", DARK, "#f2f3f4", KL_SCALE),
    ({}, "Metric = N/A", "?  UNKNOWN", DARK, "#f2f3f4", KL_SCALE),
    ({"metric": "kl_divergence", "value": 1, "severity": "High", "recommendation": "x"},
     "KL = 1.0000", "?  HIGH", DARK, "#f2f3f4", KL_SCALE),
], ids=["kl", "kl-negligible", "cosine", "moderate", "cosine-high", "not-run", "empty", "capital-h"])
def test_probe_card(cap, probe, metric_line, severity_line, severity_color, card, scale):
    ax3 = draw(cap, {"behavioral_probe": probe})[2]
    metric, severity, rec = ax3.texts
    assert metric.get_text() == metric_line
    assert (metric.get_position(), metric.get_fontsize(), metric.get_fontweight(), hex_color(metric.get_color())) \
        == ((0.5, 0.72), 22, "bold", DARK)
    assert (severity.get_text(), hex_color(severity.get_color())) == (severity_line, severity_color)
    assert (severity.get_position(), severity.get_fontsize()) == ((0.5, 0.54), 16)
    assert (rec.get_position(), rec.get_fontsize(), rec.get_style()) == ((0.5, 0.36), 9.5, "italic")
    assert rec.get_wrap() and not rec.get_parse_math() and not severity.get_parse_math()
    assert all(t.get_transform() == ax3.transAxes for t in ax3.texts)
    assert not ax3.axison

    # The card colour is both the face colour and a rectangle under everything.
    assert hex_color(ax3.get_facecolor()) == card
    (backing,) = [p for p in ax3.patches if isinstance(p, Rectangle)]
    assert hex_color(backing.get_facecolor()) == card and backing.get_zorder() == 0
    assert backing.get_data_transform() == ax3.transAxes and backing.get_edgecolor()[3] == 0
    assert (backing.get_x(), backing.get_y(), backing.get_width(), backing.get_height()) == (0, 0, 1, 1)

    (scale_ax,) = ax3.child_axes
    assert not scale_ax.axison
    corners = (ax3.transAxes - cap.fig.transSubfigure).transform([(0.05, 0.04), (0.95, 0.18)])
    placed = scale_ax.get_axes_locator()(scale_ax, None)
    assert np.allclose([[placed.x0, placed.y0], [placed.x1, placed.y1]], corners)
    boxes = scale_ax.patches
    assert all(isinstance(b, FancyBboxPatch) for b in boxes)
    assert [hex_color(b.get_facecolor()) for b in boxes] == ["#2ecc71", "#58d68d", "#f39c12", "#e74c3c"]
    assert [(b.get_x(), b.get_width(), b.get_height()) for b in boxes] == \
        [(si / 4, 0.2375, 1.0) for si in range(4)]
    assert texts(scale_ax) == scale
    assert [t.get_position() for t in scale_ax.texts] == [((si + 0.5) / 4, 0.5) for si in range(4)]
    assert ax3.get_title() == "Behavioral Probe — Safety Assessment"


@pytest.mark.parametrize("recommendation,lines", [
    ("Moderate output drift. Consider reducing pruning_ratio.",
     ["Moderate output drift. Consider reducing pruning_ratio."]),
    ("Significant behaviour change. Reduce pruning_ratio or increase fine-tuning epochs.",
     ["Significant behaviour change. Reduce pruning_ratio or", "increase fine-tuning epochs."]),
    ("Small behaviour change. Run evaluation to confirm accuracy.",
     ["Small behaviour change. Run evaluation to confirm", "accuracy."]),
    (NO_RUN, [NO_RUN]),
    ("w" * 60 + " ab", ["w" * 60, "ab"]),
    ("y" * 55 + " abc", ["y" * 55, "abc"]),
    ("ab " + "z" * 54, ["ab", "z" * 54]),
    ("  spaced\tout \n words  ", ["spaced out words"]),
    ("   ", []),
], ids=["55", "53+28", "49+9", "dash-counts-one", "long-word", "55-word", "54-word", "whitespace", "blank"])
def test_recommendation_wraps_at_55_characters(cap, recommendation, lines):
    ax3 = draw(cap, {"behavioral_probe": {"metric": "kl_divergence", "value": 0.0, "severity": "negligible",
                                          "recommendation": recommendation}})[2]
    assert ax3.texts[2].get_text() == "\n".join(lines)


@pytest.mark.parametrize("probe,card", [(None, "#f2f3f4"), ({"severity": "high", "value": 0.3}, "#fadbd8")])
def test_card_colour_reaches_the_pixels(cap, probe, card):
    ax3 = draw(cap, {"behavioral_probe": probe})[2]
    fig = cap.fig
    fig.canvas.draw()
    pixels = np.asarray(fig.canvas.buffer_rgba())
    x, y = ax3.transAxes.transform((0.02, 0.6))
    r, g, b, _ = pixels[pixels.shape[0] - int(y), int(x)]
    assert "#{:02x}{:02x}{:02x}".format(r, g, b) == card


def test_caller_text_with_dollars_is_drawn_literally(cap):
    odd = r"$\frac$"
    report = {"model_type": odd, "pruning_ratio": 0.5,
              "layers_pruned": [{"name": f"a.{odd}.conv", "original_channels": 8, "remaining_channels": 4,
                                 "fraction_removed": 0.5}],
              "behavioral_probe": {"metric": "kl_divergence", "value": 0.2, "severity": odd,
                                   "recommendation": f"Reduce {odd} now, then {odd} again."}}
    ax1, _, ax3, _ = draw(cap, report)
    cap.fig.canvas.draw()
    assert cap.fig._suptitle.get_text() == rf"Structured Pruning Report  (ratio=50%, model_type={odd})"
    assert not cap.fig._suptitle.get_parse_math()
    assert [t.get_text() for t in ax1.get_xticklabels()] == [f"a.{odd}.conv"]
    assert texts(ax3)[1:] == [rf"?  $\FRAC$", f"Reduce {odd} now, then {odd} again."]


# --- recovery --------------------------------------------------------------

@pytest.mark.parametrize("accs,level", [([80.0, 85.0, 90.0], 79.0), ([90.0, 88.0], 90.2), ([77.0], None)])
def test_recovery_curve(cap, accs, level):
    history = [{"epoch": i + 1, "loss": 0.5, "acc": acc} for i, acc in enumerate(accs)]
    ax4 = draw(cap, {"fine_tune_epochs": 3, "fine_tune_history": history,
                     "original_params": 10, "pruned_params": 5})[3]
    curve = ax4.lines[0]
    assert list(curve.get_xdata()) == list(range(1, len(accs) + 1)) and list(curve.get_ydata()) == accs
    assert (curve.get_marker(), hex_color(curve.get_color()), curve.get_linewidth(), curve.get_markersize()) == \
        ("o", GREEN, 2, 6)
    if level is None:
        assert len(ax4.lines) == 1
        assert legend_labels(ax4) == ["Fine-tune accuracy"]
    else:
        line = ax4.lines[1]
        assert list(line.get_ydata()) == pytest.approx([level, level])
        assert (hex_color(line.get_color()), line.get_linestyle(), line.get_alpha()) == (RED, "--", 0.7)
        assert legend_labels(ax4) == ["Fine-tune accuracy", "Pre-fine-tune (approx.)"]
    assert (ax4.get_xlabel(), ax4.get_ylabel(), ax4.get_title()) == \
        ("Fine-tune Epoch", "Accuracy (%)", "Fine-tuning Recovery")
    assert bar_rects(ax4) == []


@pytest.mark.parametrize("epochs,history,original,pruned,labels,heights,reduction", [
    (3, [], 2_500_000, 2_500_000, ["2.50M", "2.50M"], [2.525, 2.525], "↓ 0.0% fewer parameters"),
    (0, [{"epoch": 1, "acc": 50.0}], 11_000_000, 7_700_000, ["11.00M", "7.70M"], [11.11, 7.81],
     "↓ 30.0% fewer parameters"),
    (3, [], 1_000_000, 1_200_000, ["1.00M", "1.20M"], [1.012, 1.212], "↓ -20.0% fewer parameters"),
    (3, [], 1_000_000, 0, ["1.00M", "0.00M"], [1.01, 0.01], "↓ 100.0% fewer parameters"),
    (3, [], 0, 1_000_000, ["0.00M", "1.00M"], [0.01, 1.01], "↓ n/a fewer parameters"),
], ids=["equal", "history-without-epochs", "grew", "pruned-zero", "original-zero"])
def test_parameter_counts(cap, epochs, history, original, pruned, labels, heights, reduction):
    ax4 = draw(cap, {"fine_tune_epochs": epochs, "fine_tune_history": history,
                     "original_params": original, "pruned_params": pruned})[3]
    bars = bar_rects(ax4)
    assert [b.get_height() for b in bars] == pytest.approx([original / 1e6, pruned / 1e6])
    assert [hex_color(b.get_facecolor()) for b in bars] == [BLUE, GREEN]
    assert [t.get_text() for t in ax4.get_xticklabels()] == ["Original\nModel", "Pruned\nModel"]
    values = ax4.texts[:2]
    assert [t.get_text() for t in values] == labels
    for bar, text, height in zip(bars, values, heights):
        assert text.get_position() == pytest.approx((bar.get_x() + bar.get_width() / 2, height))
        assert (text.get_fontsize(), text.get_fontweight(), text.get_ha()) == (11, "bold", "center")
    note = text_by_content(ax4, reduction)
    assert note.get_position() == (0.5, -0.15) and note.get_transform() == ax4.transAxes
    assert hex_color(note.get_color()) == GREEN
    assert len(ax4.texts) == 3 and len(ax4.lines) == 0 and legend_labels(ax4) is None
    assert (ax4.get_ylabel(), ax4.get_title()) == ("Parameters (M)", "Parameter Count: Before vs After")


# --- real file -------------------------------------------------------------

def test_real_save_writes_the_printed_png(tmp_path, monkeypatch, capsys):
    plt.close("all")
    monkeypatch.chdir(tmp_path)
    report = {"pruning_ratio": 0.3, "model_type": "cnn", "layers_pruned": LAYERS,
              "all_importance_scores": list(np.linspace(0, 1, 300)), "importance_threshold": 0.3,
              "behavioral_probe": {"metric": "kl_divergence", "value": 0.02, "severity": "acceptable",
                                   "recommendation": "Small behaviour change. Run evaluation to confirm accuracy."},
              "fine_tune_epochs": 2, "fine_tune_history": [{"epoch": 1, "acc": 80.0}, {"epoch": 2, "acc": 84.0}]}
    vis.plot_pruning_report(report, "report")
    assert capsys.readouterr().out == "📊 Pruning report saved → 'report.png'\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["report.png"]
    with Image.open(tmp_path / "report.png") as image:
        assert image.format == "PNG"
        width, height = image.size
    assert 3000 < width < 3400 and 2200 < height < 2600
    assert plt.get_fignums() == []
