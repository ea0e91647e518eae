"""Technique labels to flags and parameters (veltranox.visualization._parse_techniques)."""

import pytest

from veltranox.visualization import _parse_techniques

FLAGS = ["bn_fusion", "pruning", "lrf", "clustering", "kd", "quantization", "gptq"]


def _info(**values):
    """The whole expected dict: every key in order, flags False and parameters None unless given."""
    info = {k: False for k in FLAGS}
    info.update(lrf_epsilon=None, lrf_adaptive=False, cluster_k=None, pruning_ratio=None, quant_mode=None,
                gptq_bits=None, kd_temperature=None, kd_alpha=None)
    assert set(values) <= set(info)
    info.update(values)
    return info


def _assert_same(got, expected):
    assert list(got.items()) == list(expected.items())
    # True == 1 and 16 == 16.0: the types must match too.
    assert [type(v) for v in got.values()] == [type(v) for v in expected.values()]


CASES = [
    (["Structured Pruning (ratio=0.30)", "Low-Rank Factorization (ε=0.50)", "Weight Clustering (k=16)",
      "KD Fine-tune (T=4.0, α=0.7)", "Quantization (dynamic)"],
     _info(pruning=True, lrf=True, clustering=True, kd=True, quantization=True, lrf_epsilon=0.5, cluster_k=16,
           pruning_ratio=0.3, quant_mode="dynamic", kd_temperature=4.0, kd_alpha=0.7)),
    (["BN Fusion", "Adaptive Low-Rank Factorization", "GPTQ Quantization (INT4)"],
     _info(bn_fusion=True, lrf=True, gptq=True, lrf_adaptive=True, gptq_bits=4)),
    (["GPTQ (int8)", "Quantization (fp16)"], _info(gptq=True, quant_mode="fp16", gptq_bits=8)),
    (["Quantization (fp16)", "GPTQ (int8)"], _info(quantization=True, gptq=True, quant_mode="fp16", gptq_bits=8)),
    (["Cluster (k=8)", "KD (T=2)"], _info(clustering=True, kd_temperature=2.0)),
    (["Structured Pruning (ratio=0.20)", "Pruning (ratio=0.40)"], _info(pruning=True, pruning_ratio=0.4)),
    (["Knowledge Distillation (T=3, α=0.5)", "Distillation (α=0.9)"],
     _info(kd=True, kd_temperature=3.0, kd_alpha=0.9)),
    (["Pruning (max_ratio=0.5, ratio=0.3)"], _info(pruning=True, pruning_ratio=0.5)),
    (["Low-Rank Factorization (e=0.5)", "KD Fine-tune (t=4.0)"], _info(lrf=True, kd=True)),
    (["BN", "Fusion"], _info(bn_fusion=True)),
    (["STRUCTURED PRUNING (RATIO=0.3)"], _info(pruning=True)),
    (["Weight Clustering (k=08)"], _info(clustering=True, cluster_k=8)),
    ([], _info()),
    ("Pruning", _info()),
    (("Weight Clustering (rank=8, k=16)",), _info(clustering=True, cluster_k=8)),
    (["Quantization ( Static )"], _info(quantization=True, quant_mode=" Static ")),
    (["Quantization () (fp16)"], _info(quantization=True, quant_mode="fp16")),
    (["Quantization"], _info(quantization=True)),
    (["Quantization (dynamic)", "GPTQ (int4)", "Quantization (static)"],
     _info(quantization=True, gptq=True, quant_mode="static", gptq_bits=4)),
    (["GPTQ Quantization (Int3)"], _info(gptq=True, gptq_bits=3)),
    (["Low-rank (ϵ=0.5)", "Factorization (Ε=0.5)"], _info(lrf=True)),
    (["Adaptive pruning"], _info(pruning=True, lrf_adaptive=True)),
    (["Low-Rank (ε=1)"], _info(lrf=True, lrf_epsilon=1.0)),
    # A capture that is no number keeps the value the key had before that label.
    (["Pruning (ratio=0.2)", "Pruning (ratio=0.3.)"], _info(pruning=True, pruning_ratio=0.2)),
    (["Pruning (ratio=0.3.)"], _info(pruning=True)),
    (["KD Fine-tune (T=., α=0.5)"], _info(kd=True, kd_alpha=0.5)),
    (["Low-Rank Factorization (ε=0.4)", "Low-Rank Factorization (ε=1.2.3)", "KD (α=.)"],
     _info(lrf=True, lrf_epsilon=0.4)),
]


@pytest.mark.parametrize("labels,expected", CASES, ids=[repr(c[0])[:60] for c in CASES])
def test_labels_give_flags_and_parameters(labels, expected):
    before = list(labels)
    _assert_same(_parse_techniques(labels), expected)
    assert list(labels) == before


def test_one_pass_iterator_gives_flags_only():
    labels = ["Weight Clustering (k=16)", "KD Fine-tune (T=4.0, α=0.7)"]
    _assert_same(_parse_techniques(iter(labels)), _info(clustering=True, kd=True))
    _assert_same(_parse_techniques(techniques=labels),
                 _info(clustering=True, kd=True, cluster_k=16, kd_temperature=4.0, kd_alpha=0.7))


def test_each_call_returns_a_new_dict():
    a, b = _parse_techniques([]), _parse_techniques([])
    assert a == b and a is not b


@pytest.mark.parametrize("labels,error,message", [
    (None, TypeError, "'NoneType' object is not iterable"),
    (5, TypeError, "'int' object is not iterable"),
    (["Pruning", 3], AttributeError, "'int' object has no attribute 'lower'"),
    ([b"pruning"], TypeError, "sequence item 0: expected str instance, bytes found"),
])
def test_unreadable_labels_raise(labels, error, message):
    with pytest.raises(error, match=f"^{message}$"):
        _parse_techniques(labels)


def test_docstring():
    assert _parse_techniques.__doc__ == (
        "\n    Parse the techniques_used list into boolean flags.\n"
        "    Each string looks like 'Structured Pruning (ratio=0.30)' etc.\n"
        "    Returns a dict of booleans and extracted values.\n    ")
