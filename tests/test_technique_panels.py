"""The technique panels of the compression dashboard (veltranox.visualization._draw_technique_panel).

Each panel is drawn into an axes of a bare Figure (no pyplot, nothing stays open) and read back
through its artists.
"""

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import same_color, to_rgba
from matplotlib.figure import Figure

from veltranox.visualization import _draw_technique_panel, _parse_techniques

COLORS = {"BLUE": "#3498db", "GREEN": "#2ecc71", "RED": "#e74c3c", "ORANGE": "#f39c12", "PURPLE": "#9b59b6",
          "GREY": "#bdc3c7", "AMBER": "#f0a020"}

TITLES = {"pruning": "Structured Pruning", "lrf": "Low-Rank Factorization", "clustering": "Weight Clustering",
          "kd": "Knowledge Distillation Fine-tune", "quantization": "Quantization", "gptq": "GPTQ Quantization"}


def _draw(key, tech_info=None, metrics=None, colors=COLORS):
    ax = Figure().add_subplot()
    assert _draw_technique_panel(ax, key, {} if tech_info is None else tech_info,
                                 {} if metrics is None else metrics, colors) is None
    return ax


def _texts(ax):
    return [t.get_text() for t in ax.texts]


def _assert_framed(ax):
    assert same_color(ax.get_facecolor(), "#f8f9fa")
    assert len(ax.spines) == 4
    assert all(same_color(s.get_edgecolor(), "#dee2e6") for s in ax.spines.values())


def _assert_card(ax, lines, accent, accent_lines, step):
    """Text card: one line per row from the top, accent lines bold, the rest grey, empty rows lighter."""
    assert not ax.axison
    assert _texts(ax) == lines
    for i, t in enumerate(ax.texts):
        assert t.get_position() == pytest.approx((0.08, 0.92 - i * step))
        assert t.get_transform() == ax.transAxes
        assert t.get_va() == "top" and t.get_ha() == "left" and t.get_fontsize() == 8.5
        if i < accent_lines:
            expected = ("bold", accent)
        else:
            expected = ("normal", "#333" if lines[i] else "#aaa")
        assert (t.get_fontweight(), t.get_color()) == expected, (i, lines[i])


def _bar_heights(ax):
    return [p.get_height() for p in ax.patches]


def _footer(ax):
    """The grey line hung from the middle of the axes' bottom edge, a fixed distance below it."""
    footer = ax.texts[-1]
    assert footer.xy == (0.5, 0) and footer.xycoords == "axes fraction" and footer.anncoords == "offset points"
    dx, dy = footer.get_position()
    assert dx == 0 and dy < -30  # two lines of 10-point tick labels and the tick padding
    assert (footer.get_ha(), footer.get_va()) == ("center", "top")
    assert footer.get_fontsize() == 8 and footer.get_color() == "#555" and not footer.get_parse_math()
    return footer.get_text()


# The frame ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("key", list(TITLES))
def test_every_panel_is_framed_and_titled(key):
    ax = _draw(key)
    _assert_framed(ax)
    assert ax.get_title() == TITLES[key]
    assert ax.title.get_fontweight() == "bold" and ax.title.get_fontsize() == 10


@pytest.mark.parametrize("key", ["bn_fusion", "Pruning", "", 3, None, "lrf "])
def test_other_keys_get_the_frame_only(key):
    ax = _draw(key, metrics={"original_params": 10, "pruning_report": {"layers_pruned": [{"name": "a"}]}})
    _assert_framed(ax)
    assert ax.get_title() == "" and ax.axison
    assert not ax.texts and not ax.patches and not ax.lines


@pytest.mark.parametrize("key", list(TITLES) + ["other"])
def test_a_missing_palette_entry_raises_after_the_styling(key):
    colors = {k: v for k, v in COLORS.items() if k != "GREEN"}
    ax = Figure().add_subplot()
    with pytest.raises(KeyError, match="GREEN"):
        _draw_technique_panel(ax, key, {}, {}, colors)
    _assert_framed(ax)
    assert ax.get_title() == ""


def test_metrics_without_get_raise_after_the_styling():
    ax = Figure().add_subplot()
    with pytest.raises(AttributeError):
        _draw_technique_panel(ax, "lrf", {}, [], COLORS)
    _assert_framed(ax)


def test_any_mapping_serves_and_nothing_is_changed():
    from types import MappingProxyType

    tech_info = _parse_techniques(["Low-Rank Factorization (ε=0.25)"])
    metrics = {"original_params": 2_000_000, "compressed_params": 1_000_000}
    saved = (dict(tech_info), dict(metrics), dict(COLORS))
    ax = _draw("lrf", MappingProxyType(tech_info), MappingProxyType(metrics), MappingProxyType(COLORS))
    assert _bar_heights(ax) == [2.0, 1.0]
    assert (tech_info, metrics, COLORS) == saved


# Pruning -----------------------------------------------------------------------------------------

def _pruning(layers, **report):
    return {"pruning_report": {"layers_pruned": layers, **report}}


def test_pruning_one_layer():
    ax = _draw("pruning", metrics=_pruning([{"name": "conv1", "fraction_removed": 0.25}],
                                          original_params=400, pruned_params=360))
    (bar,) = ax.patches
    assert (bar.get_width(), bar.get_height(), bar.get_y() + bar.get_height() / 2) == (25, 0.6, 0)
    assert same_color(bar.get_facecolor(), to_rgba(COLORS["ORANGE"], 0.75))
    assert same_color(bar.get_edgecolor(), to_rgba("white", 0.75))
    assert list(ax.get_yticks()) == [0]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["conv1"]
    assert all(t.get_fontsize() == 7.5 for t in ax.get_yticklabels())
    assert ax.get_xlabel() == "Filters Removed (%)" and ax.xaxis.label.get_fontsize() == 8
    assert ax.get_xlim() == (0, 105)
    (mean,) = ax.lines
    assert list(mean.get_xdata()) == [25, 25]
    assert (mean.get_color(), mean.get_linestyle(), mean.get_linewidth(), mean.get_alpha()) == \
        (COLORS["RED"], "--", 1.2, 0.7)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Mean 25%"]
    assert ax.get_legend().get_texts()[0].get_fontsize() == 7
    assert ax.xaxis.get_gridlines()[0].get_visible() and not ax.yaxis.get_gridlines()[0].get_visible()
    (box,) = ax.texts
    assert box.get_text() == "1 layers pruned\n10.0% params removed"
    assert box.get_position() == (0.98, 0.02) and box.get_transform() == ax.transAxes
    assert (box.get_ha(), box.get_va(), box.get_fontsize(), box.get_color()) == ("right", "bottom", 7.5, "#555")
    assert same_color(box.get_bbox_patch().get_facecolor(), to_rgba("white", 0.8))


def test_pruning_shows_the_eight_most_pruned_largest_lowest():
    fractions = [0.1, 0.5, 0.3, 0.5, 0.9, 0.2, 0.05, 0.7, 1.0, 0.4, 0.6, 0.5]
    layers = [{"name": f"backbone.layer{i}.{i}.conv2", "fraction_removed": f, "original_channels": 8}
              for i, f in enumerate(fractions)]
    layers[8]["name"] = "stem"
    ax = _draw("pruning", metrics=_pruning(layers))
    assert [p.get_width() for p in ax.patches] == pytest.approx([100, 90, 70, 60, 50, 50, 50, 40])
    assert [p.get_y() + 0.3 for p in ax.patches] == pytest.approx(list(range(8)))
    # Equal fractions keep the report's order.
    assert [t.get_text() for t in ax.get_yticklabels()] == \
        ["stem", "4.conv2", "7.conv2", "10.conv2", "1.conv2", "3.conv2", "11.conv2", "9.conv2"]
    assert ax.lines[0].get_xdata()[0] == pytest.approx(63.75)
    assert _texts(ax)[0].startswith("12 layers pruned\n")


@pytest.mark.parametrize("fractions,legend", [([0.5, 0.75], "Mean 62%"), ([0.5, 1.0], "Mean 75%"),
                                              ([0.875], "Mean 88%")])
def test_pruning_mean_rounds_half_to_even(fractions, legend):
    ax = _draw("pruning", metrics=_pruning([{"name": f"l{i}", "fraction_removed": f}
                                            for i, f in enumerate(fractions)]))
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [legend]


@pytest.mark.parametrize("report,metrics,line", [
    ({"original_params": 500, "pruned_params": 300}, {}, "40.0% params removed"),
    ({"original_params": 500, "pruned_params": 550}, {}, "-10.0% params removed"),
    ({}, {"original_params": 800, "compressed_params": 200}, "75.0% params removed"),
    ({"original_params": 0, "pruned_params": 10}, {}, "0.0% params removed"),
    ({"original_params": -5}, {}, "0.0% params removed"),
    # Counts stored as None take the metrics' counts.
    ({"original_params": None, "pruned_params": None}, {"original_params": 800, "compressed_params": 200},
     "75.0% params removed"),
    ({"original_params": None, "pruned_params": 250}, {"original_params": 1000}, "75.0% params removed"),
    ({"pruned_params": None}, {}, "0.0% params removed"),
])
def test_pruning_params_removed(report, metrics, line):
    ax = _draw("pruning", metrics={**_pruning([{"name": "a", "fraction_removed": 0.5}], **report), **metrics})
    assert _texts(ax) == ["1 layers pruned\n" + line]


def test_pruning_fraction_missing_or_none_counts_as_zero():
    layers = [{"name": "a", "fraction_removed": None}, {"name": "b", "fraction_removed": 0.5}, {"name": "c"}]
    ax = _draw("pruning", metrics=_pruning(layers))
    assert [p.get_width() for p in ax.patches] == [50, 0, 0]
    assert [t.get_text() for t in ax.get_yticklabels()] == ["b", "a", "c"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Mean 17%"]


@pytest.mark.parametrize("metrics", [{}, {"pruning_report": None}, {"pruning_report": {}},
                                     _pruning(None), _pruning([]), {"pruning_report": {"pruned_params": 3}}])
def test_pruning_without_layers_shows_the_fallback_card(metrics):
    ax = _draw("pruning", metrics=metrics)
    assert ax.get_title() == "Structured Pruning" and not ax.axison
    assert not ax.patches and not ax.lines and ax.get_legend() is None
    (card,) = ax.texts
    assert card.get_text() == "Pruning applied\n(no per-layer data)"
    assert card.get_position() == (0.5, 0.5) and card.get_transform() == ax.transAxes
    assert (card.get_ha(), card.get_va(), card.get_fontsize()) == ("center", "center", 10)


@pytest.mark.parametrize("metrics,error", [(_pruning([{"fraction_removed": 0.5}]), KeyError),
                                           ({"pruning_report": [1]}, AttributeError)])
def test_pruning_malformed_report_raises_after_the_title(metrics, error):
    ax = Figure().add_subplot()
    with pytest.raises(error):
        _draw_technique_panel(ax, "pruning", {}, metrics, COLORS)
    assert ax.get_title() == "Structured Pruning" and not ax.patches


# Low-rank factorization --------------------------------------------------------------------------

def test_low_rank_bars():
    ax = _draw("lrf", {"lrf_epsilon": 0.5, "lrf_adaptive": False},
               {"original_params": 11_689_512, "compressed_params": 3_500_000})
    assert _bar_heights(ax) == [11.689512, 3.5]
    assert [t.get_text() for t in ax.get_xticklabels()] == ["Original\nParams", "After LRF\nParams"]
    for bar, color in zip(ax.patches, ["BLUE", "GREEN"]):
        assert same_color(bar.get_facecolor(), to_rgba(COLORS[color], 0.75))
        assert bar.get_width() == 0.5
    labels = ax.texts[:2]
    assert [t.get_text() for t in labels] == ["11.7M", "3.5M"]
    for t, bar in zip(labels, ax.patches):
        assert t.get_position() == pytest.approx((bar.get_x() + 0.25, bar.get_height() + 0.02 * 11.689512))
        assert (t.get_ha(), t.get_va(), t.get_fontweight(), t.get_fontsize()) == ("center", "bottom", "bold", 9)
    assert ax.get_ylabel() == "Parameters (M)" and ax.yaxis.label.get_fontsize() == 8
    assert ax.yaxis.get_gridlines()[0].get_visible() and not ax.xaxis.get_gridlines()[0].get_visible()
    assert _footer(ax) == "ε = 0.5000  |  Global ε = 0.50"


@pytest.mark.parametrize("tech_info,footer", [
    ({"lrf_epsilon": 0.5, "lrf_adaptive": False}, "ε = 0.5000  |  Global ε = 0.50"),
    ({"lrf_epsilon": 0.5, "lrf_adaptive": True}, "ε = 0.5000  |  Adaptive per-layer SVD"),
    ({"lrf_epsilon": None, "lrf_adaptive": True}, "adaptive  |  Adaptive per-layer SVD"),
    ({"lrf_epsilon": None, "lrf_adaptive": False}, "adaptive  |  "),
    ({}, "adaptive  |  "),
    ({"lrf_epsilon": 0.0, "lrf_adaptive": False}, "ε = 0.0000  |  "),
    ({"lrf_epsilon": 0.123456, "lrf_adaptive": False}, "ε = 0.1235  |  Global ε = 0.12"),
])
def test_low_rank_footer(tech_info, footer):
    assert _footer(_draw("lrf", tech_info)) == footer


@pytest.mark.parametrize("metrics,heights,labels", [
    ({"original_params": 2_000_000}, [2.0, 2.0], ["2.0M", "2.0M"]),
    ({"original_params": 2_000_000, "compressed_params": 0}, [2.0, 2.0], ["2.0M", "2.0M"]),
    ({"original_params": None, "compressed_params": 500_000}, [1e-6, 0.5], ["0.0M", "0.5M"]),
    ({}, [1e-6, 1e-6], ["0.0M", "0.0M"]),
])
def test_low_rank_missing_counts(metrics, heights, labels):
    ax = _draw("lrf", metrics=metrics)
    assert _bar_heights(ax) == heights
    assert _texts(ax)[:2] == labels


# Weight clustering -------------------------------------------------------------------------------

def _clustering_card(k, ratio_line, reduction_line):
    return [f"k = {k} centroids", f"Each weight → nearest of {k} values", "", "float32: ~2³² possible values",
            f"After:   exactly {k} unique values", "", "Theoretical storage ratio:", f"  log₂({k}) bits vs 32 bits",
            ratio_line, reduction_line]


@pytest.mark.parametrize("tech_info", [{"cluster_k": 16}, {}, {"cluster_k": None}, {"cluster_k": 0}])
def test_clustering_card(tech_info):
    ax = _draw("clustering", tech_info, metrics={"original_params": 5})
    assert ax.get_xlim() == (0, 1) and ax.get_ylim() == (0, 1)
    _assert_card(ax, _clustering_card(16, "  = 4 / 32 = 0.125×", "  (88% bit-level reduction)"),
                 COLORS["ORANGE"], 1, 0.092)
    assert ax.texts[-1].get_position()[1] == pytest.approx(0.092)


@pytest.mark.parametrize("k,ratio,reduction", [
    (1, "= 0 / 32 = 0.000×", "(100% bit-level reduction)"),
    (2, "= 1 / 32 = 0.031×", "(97% bit-level reduction)"),
    (4, "= 2 / 32 = 0.062×", "(94% bit-level reduction)"),
    (8, "= 3 / 32 = 0.094×", "(91% bit-level reduction)"),
    (10, "= 3 / 32 = 0.104×", "(90% bit-level reduction)"),
    (32, "= 5 / 32 = 0.156×", "(84% bit-level reduction)"),
    (64, "= 6 / 32 = 0.188×", "(81% bit-level reduction)"),
    (100, "= 7 / 32 = 0.208×", "(79% bit-level reduction)"),
    (256, "= 8 / 32 = 0.250×", "(75% bit-level reduction)"),
    (2 ** 32, "= 32 / 32 = 1.000×", "(0% bit-level reduction)"),
    (2 ** 40, "= 40 / 32 = 1.250×", "(-25% bit-level reduction)"),
])
def test_clustering_ratio_lines(k, ratio, reduction):
    ax = _draw("clustering", {"cluster_k": k})
    assert _texts(ax) == _clustering_card(k, "  " + ratio, "  " + reduction)


def test_clustering_accent_follows_the_palette():
    ax = _draw("clustering", {"cluster_k": 4}, colors={**COLORS, "ORANGE": "black"})
    assert ax.texts[0].get_color() == "black"


def test_clustering_unusable_k_raises_with_the_axes_switched_off():
    ax = Figure().add_subplot()
    with pytest.raises(TypeError):
        _draw_technique_panel(ax, "clustering", {"cluster_k": "many"}, {}, COLORS)
    assert not ax.axison and not ax.texts and ax.get_xlim() == (0, 1)


# Distillation ------------------------------------------------------------------------------------

def _kd_card(t, alpha):
    return [f"Temperature   T = {t}", f"Alpha         α = {alpha}", "", "Loss = α × CE(student, labels)",
            "     + (1-α) × T² × KL(teacher ‖ student)", "", "Teacher: frozen original model",
            "Student: compressed model", "Fine-tunes on calibration data only"]


@pytest.mark.parametrize("history", [None, [], ({"loss": 1.0, "acc": 0.5},), {"loss": 1.0}, "x", 0])
def test_distillation_without_a_usable_history_shows_the_card(history):
    metrics = {} if history is None else {"kd_history": history}
    ax = _draw("kd", {"kd_temperature": None, "kd_alpha": None}, metrics)
    _assert_card(ax, _kd_card("4.0", "0.70"), COLORS["PURPLE"], 2, 0.10)
    assert len(ax.figure.axes) == 1 and not ax.lines


@pytest.mark.parametrize("tech_info,t,alpha", [
    ({}, "4.0", "0.70"),
    ({"kd_temperature": 2, "kd_alpha": 0.5}, "2.0", "0.50"),
    ({"kd_temperature": 3.14159, "kd_alpha": 0.123}, "3.1", "0.12"),
    ({"kd_temperature": 0, "kd_alpha": 0}, "0.0", "0.00"),
    ({"kd_temperature": 0.25, "kd_alpha": 0.125}, "0.2", "0.12"),
])
def test_distillation_card_parameters(tech_info, t, alpha):
    assert _texts(_draw("kd", tech_info, {"kd_history": None})) == _kd_card(t, alpha)


class _EpochList(list):
    pass


def test_distillation_history_chart():
    history = _EpochList([{"loss": 2.0, "acc": 0.5}, {"acc": 0.9}, {"loss": 0.5, "acc": None, "epoch": 7},
                          {"loss": None, "acc": 90}])
    ax = _draw("kd", {"kd_temperature": 2.0, "kd_alpha": 0.5}, {"kd_history": history})
    assert ax.axison and not ax.texts
    _assert_framed(ax)
    (ax2,) = [a for a in ax.figure.axes if a is not ax]
    assert ax2.get_shared_x_axes().joined(ax, ax2)
    (loss,) = ax.lines
    (acc,) = ax2.lines
    assert list(loss.get_xdata()) == list(acc.get_xdata()) == [1, 2, 3, 4]
    # Absent or unmeasured (None) values are drawn at 0; accuracy is a fraction shown in percent.
    assert list(loss.get_ydata()) == [2.0, 0, 0.5, 0]
    assert list(acc.get_ydata()) == pytest.approx([50, 90, 0, 9000])
    assert (loss.get_marker(), loss.get_linestyle(), loss.get_color()) == ("o", "-", COLORS["RED"])
    assert (acc.get_marker(), acc.get_linestyle(), acc.get_color()) == ("s", "--", COLORS["GREEN"])
    assert loss.get_linewidth() == acc.get_linewidth() == 2
    assert loss.get_markersize() == acc.get_markersize() == 5
    assert ax.get_xlabel() == "Epoch" and ax.xaxis.label.get_fontsize() == 8
    assert (ax.get_ylabel(), ax.yaxis.label.get_color()) == ("Loss", COLORS["RED"])
    assert (ax2.get_ylabel(), ax2.yaxis.label.get_color()) == ("Accuracy (%)", COLORS["GREEN"])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["KD Loss"]
    assert [t.get_text() for t in ax2.get_legend().get_texts()] == ["Accuracy (%)"]
    assert ax.get_legend()._loc == 2 and ax2.get_legend()._loc == 1  # upper left, upper right
    assert ax.xaxis.get_gridlines()[0].get_visible() and ax.yaxis.get_gridlines()[0].get_visible()


def test_distillation_history_of_one_epoch():
    ax = _draw("kd", metrics={"kd_history": [{"loss": 1.5, "acc": 0.8}]})
    assert [list(a.lines[0].get_xdata()) for a in ax.figure.axes] == [[1], [1]]


# Quantization ------------------------------------------------------------------------------------

@pytest.mark.parametrize("tech_info,mode,footer", [
    ({}, "fp16", "2× bit reduction (fp16)"),
    ({"quant_mode": None}, "fp16", "2× bit reduction (fp16)"),
    ({"quant_mode": ""}, "fp16", "2× bit reduction (fp16)"),
    ({"quant_mode": "fp16"}, "fp16", "2× bit reduction (fp16)"),
    ({"quant_mode": "dynamic"}, "dynamic", "4× bit reduction (dynamic)"),
    ({"quant_mode": "static"}, "static", "4× bit reduction (static)"),
    ({"quant_mode": "Dynamic"}, "Dynamic", "2× bit reduction (Dynamic)"),
    ({"quant_mode": "int8"}, "int8", "2× bit reduction (int8)"),
    ({"quant_mode": " Static "}, " Static ", "2× bit reduction ( Static )"),
])
def test_quantization_modes(tech_info, mode, footer):
    ax = _draw("quantization", tech_info)
    assert [t.get_text() for t in ax.get_xticklabels()] == ["Pre-quant\n(float32)", f"Post-quant\n({mode})"]
    assert _footer(ax) == footer


def test_quantization_bars():
    ax = _draw("quantization", {"quant_mode": "dynamic"},
               {"size_before_quantization_mb": 100.0, "compressed_size_mb": 25.0, "original_size_mb": 120.0})
    assert _bar_heights(ax) == [100.0, 25.0]
    for bar, color in zip(ax.patches, ["BLUE", "PURPLE"]):
        assert same_color(bar.get_facecolor(), to_rgba(COLORS[color], 0.75))
    labels = ax.texts[:2]
    assert [t.get_text() for t in labels] == ["100.0 MB", "25.0 MB"]
    assert [t.get_position()[1] for t in labels] == [102.0, 27.0]
    assert all((t.get_ha(), t.get_va(), t.get_fontweight()) == ("center", "bottom", "bold") for t in labels)
    assert ax.get_ylabel() == "Size (MB)"


@pytest.mark.parametrize("metrics,heights,labels", [
    ({"original_size_mb": 40.0, "compressed_size_mb": 10.0}, [40.0, 10.0], ["40.0 MB", "10.0 MB"]),
    ({}, [1.0, 1.0], ["1.0 MB", "1.0 MB"]),
    ({"original_size_mb": 0, "compressed_size_mb": 0}, [1.0, 1.0], ["1.0 MB", "1.0 MB"]),
    ({"original_size_mb": 8.0}, [8.0, 8.0], ["8.0 MB", "8.0 MB"]),
    ({"size_before_quantization_mb": 0, "compressed_size_mb": 5.0}, [0, 5.0], ["0.0 MB", "5.0 MB"]),
    ({"size_before_quantization_mb": 0.04, "compressed_size_mb": 0.01}, [0.04, 0.01], ["0.0 MB", "0.0 MB"]),
    # An unmeasured size before quantization is drawn as the original size.
    ({"size_before_quantization_mb": None, "original_size_mb": 40.0, "compressed_size_mb": 10.0},
     [40.0, 10.0], ["40.0 MB", "10.0 MB"]),
])
def test_quantization_sizes(metrics, heights, labels):
    ax = _draw("quantization", {"quant_mode": "static"}, metrics)
    assert _bar_heights(ax) == heights
    assert _texts(ax)[:2] == labels
    assert ax.texts[0].get_position()[1] == pytest.approx(heights[0] + 0.02 * max(heights))


# GPTQ --------------------------------------------------------------------------------------------

_NO_COUNT = object()


def _gptq_card(bits, ratio, reduction, layers=_NO_COUNT):
    lines = [f"Quantization: INT{bits}", "Method: Hessian-corrected (GPTQ)", "",
             f"Precision: {bits} bits vs 32 bits float", f"Theoretical ratio: {ratio}×",
             f"({reduction}% storage reduction)", "", "Column-by-column Hessian correction",
             "propagates quantization error forward", "to minimize output distortion."]
    if layers is not _NO_COUNT:
        lines.insert(2, f"Layers quantized: {layers}")
    return lines


def test_gptq_card_with_layer_count():
    ax = _draw("gptq", {"gptq_bits": 4}, {"gptq_report": {"layers_quantized": 12, "bits": 8}},
               colors={**COLORS, "AMBER": "black"})
    _assert_card(ax, _gptq_card(4, 8, 88, layers=12), "#f0a020", 1, 0.092)
    assert ax.texts[-1].get_position()[1] == pytest.approx(0.0)


@pytest.mark.parametrize("tech_info,metrics", [
    ({}, {}),
    ({"gptq_bits": None}, {"gptq_report": None}),
    ({"gptq_bits": 0}, {"gptq_report": {}}),
    ({"gptq_bits": 4}, {"gptq_report": {"bits": 4}}),
    ({"gptq_bits": 4}, {"gptq_report": {"layers_quantized": "N/A"}}),
])
def test_gptq_card_without_layer_count(tech_info, metrics):
    ax = _draw("gptq", tech_info, metrics)
    _assert_card(ax, _gptq_card(4, 8, 88), "#f0a020", 1, 0.092)
    assert ax.texts[-1].get_position()[1] == pytest.approx(0.092)


@pytest.mark.parametrize("bits,ratio,reduction", [(2, 16, 94), (3, 11, 91), (8, 4, 75), (12, 3, 62), (16, 2, 50)])
def test_gptq_ratio_by_bit_width(bits, ratio, reduction):
    assert _texts(_draw("gptq", {"gptq_bits": bits})) == _gptq_card(bits, ratio, reduction)


@pytest.mark.parametrize("layers", [0, None, "all"])
def test_gptq_layer_count_is_shown_as_stored(layers):
    ax = _draw("gptq", {"gptq_bits": 8}, {"gptq_report": {"layers_quantized": layers}})
    assert _texts(ax) == _gptq_card(8, 4, 75, layers=layers)


def test_gptq_report_without_get_raises_before_any_line():
    ax = Figure().add_subplot()
    with pytest.raises(AttributeError):
        _draw_technique_panel(ax, "gptq", {}, {"gptq_report": [1]}, COLORS)
    assert ax.get_title() == "GPTQ Quantization" and not ax.axison and not ax.texts


# Rendered ----------------------------------------------------------------------------------------

def test_rendered_card_has_no_background_and_an_amber_headline():
    fig = Figure(figsize=(4, 4), dpi=50)
    ax = fig.add_subplot()
    _draw_technique_panel(ax, "gptq", {"gptq_bits": 4}, {}, COLORS)
    FigureCanvasAgg(fig).draw()
    pixels = np.asarray(fig.canvas.buffer_rgba())[..., :3].reshape(-1, 3).astype(int)
    background = np.array([int(c * 255 + 0.5) for c in to_rgba("#f8f9fa")[:3]])
    assert not np.any(np.all(pixels == background, axis=1))
    amber = np.array([0xf0, 0xa0, 0x20])
    assert np.any(np.abs(pixels - amber).sum(axis=1) < 30)
