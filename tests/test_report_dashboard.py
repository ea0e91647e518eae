"""Compression report: the dashboard figure, inspected through its artists before it is closed."""

import pathlib
import struct
import warnings

import matplotlib
import matplotlib.pyplot as plt
import numpy as np
import pytest
from matplotlib.colors import to_rgba

import veltranox.visualization as viz
from report_fixtures import (DERIVED, FULL, PALETTE, Recorder, closed, cqi, measures,  # noqa: F401
                             models, panels, parse_by_key, report)


def cell_axes(fig, row, col):
    """The axes whose grid cell starts at (row, col)."""
    found = [ax for ax in fig.axes
             if ax.get_subplotspec().rowspan.start == row and ax.get_subplotspec().colspan.start == col]
    assert len(found) == 1, (row, col)
    return found[0]


def cell_of(ax):
    cell = ax.get_subplotspec()
    return cell.rowspan.start, cell.colspan.start


def draw(report, closed, metrics, **kwargs):
    report(metrics, **kwargs)
    assert len(closed) == 1
    return closed[0]


# ---------------------------------------------------------------------------
# Layout


@pytest.mark.parametrize("labels,height,cells,blanks", [
    ([], 11.0, {}, []),
    (["bn fusion"], 11.0, {}, []),
    (["gptq"], 14.2, {"gptq": (2, 0)}, [(2, 1), (2, 2), (2, 3)]),
    (["quantization", "bn fusion", "pruning (30%)"], 14.2, {"pruning": (2, 0), "quantization": (2, 1)},
     [(2, 2), (2, 3)]),
    (["kd", "clustering", "lrf", "pruning"], 14.2,
     {"pruning": (2, 0), "lrf": (2, 1), "clustering": (2, 2), "kd": (2, 3)}, []),
    (["pruning", "lrf", "clustering", "kd", "quantization"], 17.4,
     {"pruning": (2, 0), "lrf": (2, 1), "clustering": (2, 2), "kd": (2, 3), "quantization": (3, 0)},
     [(3, 1), (3, 2), (3, 3)]),
    (["gptq", "quantization", "kd", "clustering", "lrf", "pruning"], 17.4,
     {"pruning": (2, 0), "lrf": (2, 1), "clustering": (2, 2), "kd": (2, 3), "quantization": (3, 0),
      "gptq": (3, 1)}, [(3, 2), (3, 3)]),
], ids=["none", "bn-only", "one", "two", "four", "five", "six"])
def test_layout(labels, height, cells, blanks, report, closed, panels):
    result = report({**FULL, "techniques_used": labels})
    fig = closed[0]
    n_rows = 2 + (len(cells) + 3) // 4
    assert tuple(fig.get_size_inches()) == pytest.approx((18, height))
    assert fig.get_facecolor() == to_rgba("#f8f9fa")

    title = fig._suptitle
    assert title.get_text() == "\n".join(["Model Compression Report"] + ([" → ".join(labels)] if labels else []))
    assert title.get_position()[1] == pytest.approx(0.965 if labels else 0.98)
    assert (title.get_fontsize(), title.get_fontweight()) == (15, "bold")

    gs = fig.axes[0].get_subplotspec().get_gridspec()
    assert gs.get_geometry() == (n_rows, 4)
    assert gs.get_height_ratios() == [4.5, 6.5] + [3.2] * (n_rows - 2)
    assert gs.get_width_ratios() == [1, 1, 1, 1]
    assert (gs.left, gs.right, gs.top, gs.bottom) == (0.06, 0.96, 0.89 if labels else 0.92, 0.06)
    assert (gs.hspace, gs.wspace) == (0.55, 0.35)

    calls = panels.drawn.calls
    assert [c[0][1] for c in calls] == list(cells)
    assert [cell_of(c[0][0]) for c in calls] == list(cells.values())
    tech_info = parse_by_key(labels)
    for (ax, key, info, metrics, colors), _ in calls:
        assert info is calls[0][0][2] and info == tech_info
        assert metrics is result  # the working dict, updated in place after the panels
        assert colors == PALETTE and list(colors) == list(PALETTE)
    for seen in panels.drawn.metrics_seen:
        assert not set(DERIVED) & set(seen)

    for row, col in blanks:
        assert not cell_axes(fig, row, col).axison
    assert len(fig.axes) == 4 + 3 + len(cells) + len(blanks)


# ---------------------------------------------------------------------------
# Row 0


def bar_facts(ax):
    bars = ax.patches
    return ([b.get_height() for b in bars], [b.get_facecolor() for b in bars],
            [t.get_text() for t in ax.texts])


def test_row0_charts_of_a_full_record(report, closed):
    fig = draw(report, closed, dict(FULL))
    expected = [
        ("Accuracy", "Accuracy (%)", [93.21, 92.8], ["BLUE", "GREEN"], ["93.21", "92.80", "Drop: 0.41%"]),
        ("Model Size (MB)", "Size (MB)", [44.7, 11.2], ["BLUE", "GREEN"], ["44.70", "11.20", "↓ 74.9%  (3.99×)"]),
        ("Parameter Count (M)", "Parameters (M)", [2.0, 0.5], ["BLUE", "ORANGE"], ["2.00", "0.50", "↓ 75.0%"]),
        ("Inference Latency (ms)", "Latency (ms)", [12.5, 6.25], ["BLUE", "PURPLE"],
         ["12.50", "6.25", "↓ 2.00× faster"]),
    ]
    for col, (title, ylabel, heights, colors, texts) in enumerate(expected):
        ax = cell_axes(fig, 0, col)
        assert (ax.get_title(), ax.get_ylabel()) == (title, ylabel)
        assert [t.get_text() for t in ax.get_xticklabels()] == ["Original", "Compressed"]
        got_heights, got_colors, got_texts = bar_facts(ax)
        assert got_heights == pytest.approx(heights)
        assert got_colors == [to_rgba(PALETTE[c], 0.75) for c in colors]
        assert got_texts == texts
        verdict = ax.texts[-1]
        assert verdict.get_position() == (0.5, -0.16) and verdict.get_transform() == ax.transAxes
        assert (verdict.get_color(), verdict.get_fontweight(), verdict.get_fontsize()) == ("green", "bold", 11)
    assert cell_axes(fig, 0, 0).get_ylim() == (0, 115)


@pytest.mark.parametrize("changes,col,verdict,color", [
    ({"compressed_accuracy": 87.5}, 0, "Drop: 5.71%", "red"),
    ({"original_accuracy": 90.0, "compressed_accuracy": 87.5}, 0, "Drop: 2.50%", "orange"),
    ({"original_accuracy": 90.0, "compressed_accuracy": 88.0}, 0, "Drop: 2.00%", "orange"),
    ({"original_accuracy": 90.0, "compressed_accuracy": 89.0}, 0, "Drop: 1.00%", "green"),
    ({"original_accuracy": 90.0, "compressed_accuracy": 92.5}, 0, "Drop: -2.50%", "green"),
    ({"compressed_accuracy": None}, 0, None, None),
    ({"original_size_mb": 10.0, "compressed_size_mb": -2.0}, 1, "↓ 120.0%  (N/A×)", "green"),
    ({"compressed_size_mb": None}, 1, None, None),
    ({"original_params": 2, "compressed_params": 3}, 2, "↓ -50.0%", "green"),
    ({"compressed_params": 0}, 2, None, None),
    ({"compressed_latency_ms": 25.0}, 3, "↑ 0.50× slower", "red"),
    ({"compressed_latency_ms": 12.5}, 3, "↓ 1.00× faster", "green"),
    ({"original_latency_ms": -12.5}, 3, "↑ 2.00× slower", "red"),
    ({"compressed_latency_ms": 0}, 3, None, None),
])
def test_row0_verdict_lines(changes, col, verdict, color, report, closed):
    fig = draw(report, closed, {**FULL, **changes})
    ax = cell_axes(fig, 0, col)
    texts = [t.get_text() for t in ax.texts]
    if verdict is None:
        assert len(texts) == 2  # the two value labels only
    else:
        assert texts[-1] == verdict and ax.texts[-1].get_color() == color


@pytest.mark.parametrize("orig_acc,comp_acc,bar,ylim", [
    (90.0, 87.5, "RED", (0, 115)),
    (90.0, 88.0, "GREEN", (0, 115)),
    (90.0, 92.5, "GREEN", (0, 115)),
    (0.9, 0.85, "GREEN", (0, 115)),
    (None, 50.0, "GREEN", None),
    (0, 50.0, "GREEN", None),
])
def test_accuracy_bar_colour_and_limits(orig_acc, comp_acc, bar, ylim, report, closed):
    fig = draw(report, closed, {"original_accuracy": orig_acc, "compressed_accuracy": comp_acc})
    ax = cell_axes(fig, 0, 0)
    assert ax.patches[1].get_facecolor() == to_rgba(PALETTE[bar], 0.75)
    if ylim:
        assert ax.get_ylim() == ylim
    else:
        assert ax.get_ylim() != (0, 115) and ax.get_autoscaley_on()


@pytest.mark.parametrize("values,ylim,heights,labels", [
    ([10.0, None], (0, 20), [10.0, 0.0], [("10.00", 10.2), ("N/A", 0.2)]),
    ([None, None], None, [0.0, 0.0], [("N/A", 0.0), ("N/A", 0.0)]),
    ([3, 7.5], None, [3, 7.5], [("3.00", 3.15), ("7.50", 7.65)]),
    ([], None, [], []),
])
def test_bar_pair(values, ylim, heights, labels):
    fig, ax = plt.subplots()
    try:
        names = ["Original", "Compressed"][:len(values)]
        result = viz._bar_pair(ax, names, values, ["#111111", "#222222"][:len(values)], "Y", "T", ylim=ylim)
        assert result is None
        assert [b.get_height() for b in ax.patches] == heights
        assert [b.get_width() for b in ax.patches] == pytest.approx([0.45] * len(values))
        for bar, color in zip(ax.patches, ["#111111", "#222222"]):
            assert bar.get_facecolor() == to_rgba(color, 0.75) and bar.get_edgecolor() == to_rgba("black", 0.75)
        assert [(t.get_text(), pytest.approx(t.get_position()[1])) for t in ax.texts] == labels
        for text, bar in zip(ax.texts, ax.patches):
            assert text.get_position()[0] == pytest.approx(bar.get_x() + bar.get_width() / 2)
            assert (text.get_ha(), text.get_va(), text.get_fontweight(), text.get_fontsize()) == \
                ("center", "bottom", "bold", 11)
        assert (ax.get_ylabel(), ax.yaxis.label.get_fontweight()) == ("Y", "bold")
        assert (ax.get_title(), ax.title.get_fontweight(), ax.title.get_fontsize()) == ("T", "bold", 12)
        assert ax.yaxis.get_gridlines()[0].get_visible() and not ax.xaxis.get_gridlines()[0].get_visible()
        assert ax.yaxis.get_gridlines()[0].get_alpha() == 0.3
        if ylim:
            assert ax.get_ylim() == ylim
    finally:
        plt.close(fig)


# ---------------------------------------------------------------------------
# Row 1: summary table


def table_of(fig):
    ax = cell_axes(fig, 1, 0)
    assert ax.get_subplotspec().colspan == range(0, 2) and not ax.axison
    assert (ax.get_title(), ax.title.get_fontweight(), ax.title.get_fontsize()) == ("Summary Table", "bold", 12)
    return ax.tables[0]


def table_rows(table):
    n = max(i for i, _ in table.get_celld()) + 1
    return [[table[i, j].get_text().get_text() for j in range(4)] for i in range(n)]


def test_summary_table_of_a_full_record(report, closed):
    pruning = {"layers_pruned": [{}] * 12, "original_params": 2_000_000, "pruned_params": 600_000}
    fig = draw(report, closed, {**FULL, "cqi": 1.25, "pruning_report": pruning})
    table = table_of(fig)
    assert table_rows(table) == [
        ["Metric", "Original", "Compressed", "Change"],
        ["Accuracy (%)", "93.21", "92.80", "0.41% drop"],
        ["Size (MB)", "44.70", "11.20", "74.94% ↓"],
        ["Compression Ratio", "1.00×", "3.99×", ""],
        ["Parameters", "2,000,000", "500,000", "75.00% ↓"],
        ["Latency (ms)", "12.500", "6.250", "2.00× speedup"],
        ["CQI", "1.000 (baseline)", "1.250", "↑ 0.250"],
        ["Pruning", "2,000,000 params", "600,000 params", "12 layers  70.0% ↓"],
    ]
    backgrounds = ["#2c3e50", "white", "#ecf0f1", "white", "#ecf0f1", "white", "#ecf0f1", "white"]
    for i, bg in enumerate(backgrounds):
        for j in range(4):
            cell = table[i, j]
            assert cell.get_facecolor() == to_rgba(bg)
            assert cell.get_text().get_fontsize() == 10
            assert cell.get_width() == pytest.approx([0.28, 0.22, 0.24, 0.26][j])
    for j in range(4):
        assert table[0, j].get_text().get_color() == "white" and table[0, j].get_text().get_fontweight() == "bold"


def test_summary_table_of_an_empty_record(report, closed):
    fig = draw(report, closed, {})
    assert table_rows(table_of(fig))[1:] == [
        ["Accuracy (%)", "N/A", "N/A", "N/A"],
        ["Size (MB)", "N/A", "N/A", "N/A"],
        ["Compression Ratio", "1.00×", "N/A×", ""],
        ["Parameters", "N/A", "N/A", "N/A"],
        ["Latency (ms)", "N/A", "N/A", "N/A"],
    ]


@pytest.mark.parametrize("cqi_val,cells", [
    (1.25, ["1.250", "↑ 0.250"]),
    (1, ["1.000", "↓ 0.000"]),
    (0.8, ["0.800", "↓ 0.200"]),
])
def test_summary_table_cqi_row(cqi_val, cells, report, closed):
    rows = table_rows(table_of(draw(report, closed, {"cqi": cqi_val})))
    assert len(rows) == 7 and rows[6] == ["CQI", "1.000 (baseline)"] + cells


@pytest.mark.parametrize("comp_acc,highlight,change", [
    (88.0, False, "2.00% drop"),
    (87.5, True, "2.50% drop"),
    (92.5, True, "-2.50% drop"),
    (None, False, "N/A"),
])
def test_summary_table_accuracy_highlight(comp_acc, highlight, change, report, closed):
    table = table_of(draw(report, closed, {"original_accuracy": 90.0, "compressed_accuracy": comp_acc}))
    assert table[1, 3].get_text().get_text() == change
    expected = to_rgba("#fde8e8" if highlight else "white")
    assert all(table[1, j].get_facecolor() == expected for j in range(4))


@pytest.mark.parametrize("pruning,console,row", [
    ({"layers_pruned": [{}] * 12, "original_params": 2_000_000, "pruned_params": 1_400_000},
     "12 layers  30.0% params removed", ["2,000,000 params", "1,400,000 params", "12 layers  30.0% ↓"]),
    ({}, "0 layers  0.0% params removed", ["0 params", "0 params", "0 layers  0.0% ↓"]),
    ({"original_params": 1000}, "0 layers  100.0% params removed", ["1,000 params", "0 params", "0 layers  100.0% ↓"]),
    ({"layers_pruned": None, "original_params": 10, "pruned_params": 5},
     "0 layers  50.0% params removed", ["10 params", "5 params", "0 layers  50.0% ↓"]),
    ({"layers_pruned": [{}], "original_params": None, "pruned_params": 5},
     "1 layers  N/A% params removed", ["N/A params", "5 params", "1 layers  N/A"]),
    ({"original_params": 0, "pruned_params": None},
     "0 layers  N/A% params removed", ["0 params", "N/A params", "0 layers  N/A"]),
], ids=["full", "empty", "no-pruned", "layers-none", "original-none", "pruned-none"])
def test_pruning_line_and_row(pruning, console, row, report, closed, capsys):
    fig = draw(report, closed, {"pruning_report": pruning})
    assert f"\n  Pruning    : {console}\n" in capsys.readouterr().out
    rows = table_rows(table_of(fig))
    assert len(rows) == 7 and rows[6] == ["Pruning"] + row


# ---------------------------------------------------------------------------
# Row 1: badges and radar


def badges_of(fig):
    ax = cell_axes(fig, 1, 2)
    assert not ax.axison
    assert (ax.get_title(), ax.title.get_fontweight(), ax.title.get_fontsize()) == ("Techniques Applied", "bold", 12)
    return ax


BADGE_COLORS = ["#3498db", "#2ecc71", "#e74c3c", "#f39c12", "#9b59b6", "#1abc9c", "#e67e22"]


@pytest.mark.parametrize("n,height,centres,fontsize", [
    (1, 0.18, [0.88], 9.5),
    (4, 0.18, [0.88, 0.6675, 0.455, 0.2425], 9.5),
    (5, 0.17, [0.88, 0.71, 0.54, 0.37, 0.2], 9.5),
    (8, 0.85 / 8, None, 9),
    (9, 0.85 / 9, None, 8),
    (12, 0.85 / 12, None, 6),
])
def test_badges(n, height, centres, fontsize, report, closed):
    labels = [f"technique {i}" for i in range(n)]
    ax = badges_of(draw(report, closed, {"techniques_used": labels}))
    centres = centres or [0.88 - i * 0.85 / n for i in range(n)]
    assert len(ax.patches) == n and len(ax.texts) == n
    for i, (box, text) in enumerate(zip(ax.patches, ax.texts)):
        color = BADGE_COLORS[i % 7]
        assert (box.get_x(), box.get_width()) == pytest.approx((0.04, 0.92))
        assert box.get_height() == pytest.approx(height)
        assert box.get_y() + box.get_height() / 2 == pytest.approx(centres[i])
        assert box.get_edgecolor() == to_rgba(color)
        assert box.get_facecolor() == pytest.approx(to_rgba(color[:7] + "22"))
        assert box.get_transform() == ax.transAxes and box.get_linewidth() == 1.5
        assert text.get_text() == f"✓  technique {i}"
        assert text.get_position() == pytest.approx((0.5, centres[i]))
        assert (text.get_fontsize(), text.get_fontweight(), text.get_color()) == (fontsize, "bold", color)


def test_badge_notice_without_labels(report, closed):
    ax = badges_of(draw(report, closed, {}))
    assert not ax.patches and len(ax.texts) == 1
    notice = ax.texts[0]
    assert notice.get_text() == "No technique metadata\nprovided."
    assert (notice.get_position(), notice.get_color(), notice.get_fontsize()) == ((0.5, 0.5), PALETTE["GREY"], 11)
    assert notice.get_fontweight() == "normal"


RADAR_LABELS = ["Size\nReduction", "Speed\nImprovement", "Compression\nRatio", "Param\nReduction"]


@pytest.mark.parametrize("metrics,values,grey", [
    (FULL, [(1 - 11.2 / 44.7) * 100, 50.0, 44.7 / 11.2 * 10, 75.0], []),
    ({}, [0, 0, 0, 0], [0, 1, 2, 3]),
    ({"original_latency_ms": 4.0, "compressed_latency_ms": 1.0, "original_size_mb": 25.0,
      "compressed_size_mb": 1.0}, [96.0, 75.0, 100.0, 0], [3]),
    ({"original_latency_ms": 1.0, "compressed_latency_ms": 2.0, "original_size_mb": 8.0,
      "compressed_size_mb": 10.0, "original_params": 3, "compressed_params": 6}, [0, 0, 8.0, 0], []),
    ({"original_latency_ms": -1.0, "compressed_latency_ms": 1.0, "original_size_mb": 10.0,
      "compressed_size_mb": 1.0}, [90.0, 0, 100.0, 0], [1, 3]),
], ids=["full", "empty", "capped", "grew", "negative-speedup"])
def test_radar(metrics, values, grey, report, closed):
    fig = draw(report, closed, dict(metrics))
    ax = cell_axes(fig, 1, 3)
    assert ax.name == "polar"
    assert ax.get_title() == "Compression\nScore" and ax.title.get_fontsize() == 11
    outline = ax.lines[0]
    assert list(outline.get_xdata()) == pytest.approx([0, np.pi / 2, np.pi, 3 * np.pi / 2, 0])
    assert list(outline.get_ydata()) == pytest.approx(values + values[:1])
    assert (outline.get_color(), outline.get_linewidth(), outline.get_marker()) == (PALETTE["GREEN"], 2, "o")
    fill = ax.patches[0]
    assert fill.get_facecolor() == pytest.approx(to_rgba(PALETTE["GREEN"], 0.25))
    labels = ax.get_xticklabels()
    assert [t.get_text() for t in labels] == RADAR_LABELS
    default = matplotlib.rcParams["xtick.labelcolor"]
    default = matplotlib.rcParams["xtick.color"] if default == "inherit" else default
    assert [i for i, t in enumerate(labels) if t.get_color() == PALETTE["GREY"]] == grey
    assert all(t.get_color() == default for i, t in enumerate(labels) if i not in grey)
    assert ax.get_ylim() == (0, 100)
    assert list(ax.get_yticks()) == [25, 50, 75, 100]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["25%", "50%", "75%", "100%"]


# ---------------------------------------------------------------------------
# Closing, saving and showing


@pytest.mark.parametrize("where", ["panel", "bar_pair", "close-fails-too"])
def test_failure_closes_the_figure_and_propagates_the_same_error(where, report, panels, monkeypatch, tmp_path,
                                                                  capsys):
    error = RuntimeError("drawing failed")
    if where == "bar_pair":
        monkeypatch.setattr(viz, "_bar_pair", Recorder(error))
    else:
        panels.drawn.result = error
    if where == "close-fails-too":
        real_close = plt.close

        def close(fig):
            real_close(fig)
            raise ValueError("close failed")

        monkeypatch.setattr(plt, "close", close)
    before = plt.get_fignums()
    with pytest.raises(RuntimeError) as raised:
        report({**FULL, "techniques_used": ["pruning"]}, save_path=str(tmp_path / "never.png"))
    assert raised.value is error
    assert plt.get_fignums() == before
    assert "saved" not in capsys.readouterr().out
    assert not (tmp_path / "never.png").exists()


def test_failed_save_closes_the_figure(report, tmp_path, capsys):
    before = plt.get_fignums()
    with pytest.raises(FileNotFoundError):
        report(dict(FULL), save_path=str(tmp_path / "missing" / "report.png"))
    assert plt.get_fignums() == before
    assert "saved" not in capsys.readouterr().out


@pytest.mark.parametrize("save_path", [None, ""])
def test_without_a_path_the_figure_is_shown_and_closed(save_path, report, closed, monkeypatch, capsys):
    shown = Recorder()
    saved = Recorder()
    monkeypatch.setattr(plt, "show", shown)
    monkeypatch.setattr(plt, "savefig", saved)
    result = report(dict(FULL), save_path=save_path)
    assert shown.calls == [((), {})] and not saved.calls
    assert len(closed) == 1 and list(result)[-6:] == DERIVED
    assert "saved" not in capsys.readouterr().out


def test_show_under_agg_is_silent(report):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        report(dict(FULL), save_path=None)


@pytest.mark.parametrize("save_path,written,rc_format", [
    ("report", "report.png", None),
    ("report.", "report.png", None),
    ("out.v2/report", "out.v2/report.png", None),
    (pathlib.Path("out/report"), "out/report.png", None),
    ("report", "report.pdf", "pdf"),
    ("report.png", "report.png", None),
    (pathlib.Path("out/report.pdf"), pathlib.Path("out/report.pdf"), None),
    (b"report", b"report", None),
], ids=["bare", "dot", "dotted-folder", "path", "rc-format", "extension", "path-extension", "bytes"])
def test_saved_line_names_the_file_written(save_path, written, rc_format, report, closed, monkeypatch, capsys):
    if rc_format:
        monkeypatch.setitem(matplotlib.rcParams, "savefig.format", rc_format)
    saved = Recorder()
    monkeypatch.setattr(plt, "savefig", saved)
    report(dict(FULL), save_path=save_path)
    (args, kwargs), = saved.calls
    assert args == (written,) and type(args[0]) is type(written)
    assert kwargs == {"dpi": 200, "bbox_inches": "tight", "facecolor": closed[0].get_facecolor()}
    assert capsys.readouterr().out.endswith(f"📊 Compression report saved → '{written}'\n")


def _png_facts(path):
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", data[16:24])
    at = data.index(b"pHYs")
    ppu_x, ppu_y, unit = struct.unpack(">IIB", data[at + 4:at + 13])
    assert unit == 1  # metres
    return width, height, ppu_x * 0.0254


def test_real_save(models, measures, panels, cqi, tmp_path, capsys):
    target = tmp_path / "dashboard"
    metrics = {**FULL, "techniques_used": ["pruning (30%)", "lrf (ε=0.5)", "quantization"],
               "pruning_report": {"layers_pruned": [{}] * 3, "original_params": 100, "pruned_params": 70}}
    before = plt.get_fignums()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a glyph missing from the default font would warn
        viz.generate_compression_report(*models, metrics, save_path=str(target))
    assert plt.get_fignums() == before
    written = tmp_path / "dashboard.png"
    assert not target.exists() and written.exists()
    assert capsys.readouterr().out.endswith(f"📊 Compression report saved → '{written}'\n")

    width, height, dpi = _png_facts(written)
    assert 3300 < width < 3500 and 2500 < height < 2900
    assert dpi == pytest.approx(199.9996, abs=1e-3)
    pixels = plt.imread(written)
    corners = [pixels[0, 0], pixels[0, -1], pixels[-1, 0], pixels[-1, -1]]
    for corner in corners:
        assert tuple(np.round(corner[:3] * 255).astype(int)) == (0xf8, 0xf9, 0xfa)
