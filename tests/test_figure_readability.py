"""What a reader meets in the drawn figures: caller texts as written, no text over a label or a
title, only glyphs the figure font has, and the printed name of the file that was written."""

import warnings

import matplotlib.pyplot as plt
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

import veltranox.visualization as viz
from report_fixtures import FULL, PALETTE, closed  # noqa: F401

PRUNING_REPORT = {
    "layers_pruned": [
        {"name": "features.0", "original_channels": 96, "remaining_channels": 67, "fraction_removed": 0.3},
        {"name": "features.3", "original_channels": 128, "remaining_channels": 90, "fraction_removed": 0.297}],
    "original_params": 380_000, "pruned_params": 250_000, "pruning_ratio": 0.3, "model_type": "cnn",
    "all_importance_scores": [i / 100 for i in range(200)], "importance_threshold": 0.6,
    "behavioral_probe": {"metric": "kl_divergence", "value": 0.02, "severity": "acceptable",
                         "recommendation": "Small behaviour change. Run evaluation to confirm accuracy."},
    "fine_tune_epochs": 2, "fine_tune_history": [{"epoch": 1, "acc": 95.0}, {"epoch": 2, "acc": 96.5}],
}

# A small CNN's run: values below 1 in three of the four charts.
SMALL_RUN = {"original_size_mb": 1.52, "compressed_size_mb": 0.41, "original_params": 380_000,
             "compressed_params": 120_000, "original_accuracy": 97.8, "compressed_accuracy": 96.9,
             "original_latency_ms": 0.55, "compressed_latency_ms": 0.31, "pruning_report": PRUNING_REPORT}

MAIN_JOB_LABELS = ["BN Fusion", "Structured Pruning (ratio=0.30)", "Low-Rank Factorization (ε=0.5000)",
                   "Weight Clustering (k=16)", "Quantization (dynamic)"]

BAR_CHARTS = ["Accuracy", "Model Size (MB)", "Parameter Count (M)", "Inference Latency (ms)",
              "Low-Rank Factorization", "Quantization"]


@pytest.fixture
def low_dpi(monkeypatch):
    """Real saves at a tenth of the reports' resolution: same file names and drawing, less time."""
    real_savefig = plt.savefig
    monkeypatch.setattr(plt, "savefig", lambda *args, **kwargs: real_savefig(*args, **{**kwargs, "dpi": 20}))


def dashboard(kept_open, metrics, labels, save_path=None):
    """A real dashboard (no models: every metric given), drawn and kept open to be read."""
    viz.generate_compression_report(None, None, {**metrics, "techniques_used": labels}, save_path=save_path)
    (fig,) = kept_open
    fig.canvas.draw()
    return fig, fig.canvas.get_renderer()


def axes_titled(fig, title):
    (ax,) = [ax for ax in fig.axes if ax.get_title() == title]
    return ax


@pytest.mark.parametrize("metrics,labels", [
    (SMALL_RUN, MAIN_JOB_LABELS),
    (SMALL_RUN, ["Low-Rank Factorization (ε=0.3)", "Quantization (static)"]),
    ({**FULL, "size_before_quantization_mb": 44.7},
     ["Structured Pruning", "Low-Rank Factorization (adaptive)", "Weight Clustering", "KD Fine-tune",
      "Quantization (fp16)", "GPTQ INT4"]),
], ids=["main-job", "one-technique-row", "six-panels"])
def test_nothing_is_drawn_over_a_label_or_a_title(metrics, labels, closed):  # noqa: F811
    fig, renderer = dashboard(closed, metrics, labels)

    for title in ["Low-Rank Factorization", "Quantization"]:
        ax = axes_titled(fig, title)
        footer = ax.texts[-1].get_window_extent(renderer)
        for label in ax.get_xticklabels():
            assert footer.y1 < label.get_window_extent(renderer).y0, (title, label.get_text())

    for title in BAR_CHARTS:
        ax = axes_titled(fig, title)
        title_box = ax.title.get_window_extent(renderer)
        frame = ax.get_window_extent(renderer)
        for text in ax.texts:
            assert not text.get_window_extent(renderer).overlaps(title_box), (title, text.get_text())
        for value_label in ax.texts[:2]:
            assert value_label.get_window_extent(renderer).y1 <= frame.y1, (title, value_label.get_text())


@pytest.mark.parametrize("key", ["lrf", "quantization"])
@pytest.mark.parametrize("figsize", [(3, 2), (6.4, 4.8), (16, 3)])
def test_footer_hangs_below_the_category_labels_at_any_size(key, figsize):
    fig = Figure(figsize=figsize)
    ax = fig.add_subplot()
    viz._draw_technique_panel(ax, key, {"quant_mode": "dynamic", "lrf_epsilon": 0.5}, {}, PALETTE)
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    renderer = canvas.get_renderer()
    footer = ax.texts[-1].get_window_extent(renderer)
    assert all(footer.y1 < label.get_window_extent(renderer).y0 for label in ax.get_xticklabels())


@pytest.mark.parametrize("values,top", [
    ([0.38, 0.12], 0.38 * 1.15),
    ([None, 2.0], 2.3),
    ([None, None], None),  # nothing positive: the autoscaled range stays
    ([-1.0, -3.0], None),
])
def test_bar_pair_without_limits_leaves_room_for_its_labels(values, top):
    auto = Figure().add_subplot()
    auto.bar(["a", "b"], [v or 0.0 for v in values])
    ax = Figure().add_subplot()
    viz._bar_pair(ax, ["a", "b"], values, ["#111111", "#222222"], "Y", "T")
    assert ax.get_ylim() == pytest.approx((auto.get_ylim()[0], top if top else auto.get_ylim()[1]))
    assert ax.get_autoscaley_on()


def test_caller_texts_with_dollars_are_drawn_as_written(closed, low_dpi, tmp_path, capsys):  # noqa: F811
    labels = ["Pruning (budget $5 to $3)", r"Low-Rank Factorization ($\frac$)", r"Quantization ($\frac$)"]
    path = tmp_path / "dollars.png"
    fig, _ = dashboard(closed, SMALL_RUN, labels, save_path=str(path))
    assert path.is_file() and capsys.readouterr().out.endswith(f"saved → '{path}'\n")

    assert fig._suptitle.get_text() == "Model Compression Report\n" + " → ".join(labels)
    badges = axes_titled(fig, "Techniques Applied").texts
    assert [t.get_text() for t in badges] == ["✓  " + label for label in labels]
    quant = axes_titled(fig, "Quantization")
    drawn = [fig._suptitle, *badges, quant.texts[-1], *quant.get_xticklabels()]
    assert quant.get_xticklabels()[1].get_text() == "Post-quant\n($\\frac$)"
    assert not any(t.get_parse_math() for t in drawn)


def _landscape(path):
    def entry(eps, score, phase="anchor"):
        return {"epsilon": eps, "accuracy": 90.0 - 10 * eps, "size_mb": 20.0 * eps, "latency_ms": 1.0,
                "score": score, "phase": phase}
    results = {str(e["epsilon"]): e for e in [entry(0.2, 1.1), entry(0.4, 1.5), entry(0.6, 1.3), entry(0.8, 0.9),
                                              entry(0.45, 1.48, "ternary")]}
    history = list(results.values())
    # 0.45 scores within 5 % of the best: the chosen epsilon carries the tie-break note.
    viz.plot_epsilon_landscape(results, history, 0.45, 90.0, 10.0, path)
    viz.plot_epsilon_landscape({}, [], None, 90.0, 10.0, path)


def _probe(severity):
    return lambda path: viz.plot_pruning_report(
        {**PRUNING_REPORT, "behavioral_probe": {**PRUNING_REPORT["behavioral_probe"], "severity": severity}}, path)


RICH_DASHBOARD = {
    **SMALL_RUN, "size_before_quantization_mb": 1.0, "gptq_report": {"layers_quantized": 3},
    "kd_history": [{"loss": 1.2, "acc": 0.9}, {"loss": 0.8, "acc": 0.95}],
    "techniques_used": ["BN Fusion", "Structured Pruning (ratio=0.30)", "Low-Rank Factorization (ε=0.5, adaptive)",
                        "Weight Clustering (k=16)", "KD Fine-tune (T=4.0, α=0.7)", "Quantization (dynamic)",
                        "GPTQ INT4"]}


@pytest.mark.parametrize("draw", [
    lambda path: viz.generate_compression_report(None, None, RICH_DASHBOARD, save_path=path),
    lambda path: viz.generate_compression_report(None, None, {**RICH_DASHBOARD, "kd_history": None},
                                                 save_path=path),
    *[_probe(severity) for severity in ["negligible", "acceptable", "moderate", "high", "unknown"]],
    lambda path: viz.plot_pruning_report({"behavioral_probe": None, "original_params": 10, "pruned_params": 5},
                                         path),
    _landscape,
], ids=["dashboard", "dashboard-kd-card", "probe-negligible", "probe-acceptable", "probe-moderate",
        "probe-high", "probe-unknown", "no-probe", "landscape"])
def test_every_glyph_drawn_is_in_the_figure_font(draw, low_dpi, tmp_path, capsys):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        draw(str(tmp_path / "figure.png"))
    assert "saved" in capsys.readouterr().out
    assert [str(w.message) for w in caught if "missing from font" in str(w.message)] == []


REPORTS = {
    "dashboard": lambda path: viz.generate_compression_report(None, None, dict(FULL), save_path=path),
    "pruning": lambda path: viz.plot_pruning_report({}, path),
    "landscape": lambda path: viz.plot_epsilon_landscape({}, [], None, 90.0, 10.0, path),
}


NAMES = [("", ".png"), ("out/", "out/.png"), ("out/.", "out/.png"), (".hidden", ".hidden.png"),
         ("noext", "noext.png"), ("named.png", "named.png")]


# The dashboard shows itself for an empty path instead of saving.
@pytest.mark.parametrize("report,save_path,written", [
    (report, save_path, written) for report in REPORTS for save_path, written in NAMES
    if save_path or report != "dashboard"])
def test_printed_name_is_the_only_file_written(report, save_path, written, low_dpi, tmp_path, monkeypatch,
                                              capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "out").mkdir()
    REPORTS[report](save_path)
    printed = capsys.readouterr().out.splitlines()[-1]
    assert printed.endswith(f" saved → '{written}'")
    files = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*") if p.is_file())
    assert files == [written]
