"""Compression Quality Index: guards, factors, weights and the interpreter's number rules."""

import math

import pytest

import veltranox.optimization as optimization

NAN = float("nan")
INF = float("inf")

# (positional arguments, keyword arguments, expected score)
CASES = {
    "half the size": ((90, 10, 90, 20), {}, 2.0),
    "twice as fast": ((90, 10, 90, 20, 5, 10), {}, 4.0),
    "kl 1 halves": ((90, 10, 90, 20, 5, 10), {"kl_divergence": 1.0}, 2.0),
    "kl 0 applies as 1": ((90, 10, 90, 20, 5, 10), {"kl_divergence": 0}, 4.0),
    "negative kl skipped": ((90, 10, 90, 20, 5, 10), {"kl_divergence": -0.5}, 4.0),
    "nan kl skipped": ((90, 10, 90, 20), {"kl_divergence": NAN}, 2.0),
    "infinite kl zeroes": ((90, 10, 90, 20), {"kl_divergence": INF}, 0.0),
    "accuracy weight": ((81, 10, 90, 20), {"w_accuracy": 2.0}, pytest.approx(1.62)),
    "latency weight": ((90, 10, 90, 20, 8, 10), {"w_latency": 3}, 3.90625),
    "zero baseline accuracy": ((90, 10, 0, 20), {}, 0.0),
    "negative baseline accuracy, size None": ((90, None, -1, 20), {}, 0.0),
    "zero size": ((90, 0, 90, 20), {}, 0.0),
    "negative size": ((90, -3, 90, 20), {}, 0.0),
    "zero baseline size": ((90, 10, 90, 0), {}, 0.0),
    "size weight 0": ((45, 10, 90, 0), {"w_size": 0}, 0.5),
    "no baseline latency": ((90, 10, 90, 20, 5, None), {}, 2.0),
    "zero latency": ((90, 10, 90, 20, 0, 10), {}, 2.0),
    "zero baseline latency": ((90, 10, 90, 20, 5, 0), {}, 2.0),
    "nan latency": ((90, 10, 90, 20, NAN, 10), {}, 2.0),
    "no latency weight without latencies": ((90, 10, 90, 20), {"w_latency": 9, "w_kl": 9}, 2.0),
    "better accuracy is not clamped": ((99, 10, 90, 20), {}, pytest.approx(2.2)),
}


@pytest.mark.parametrize("name", ["compression_quality_index", "_efficiency_score"])
@pytest.mark.parametrize("case", list(CASES))
def test_score(name, case):
    args, kwargs, expected = CASES[case]
    score = getattr(optimization, name)(*args, **kwargs)
    assert score == expected
    assert type(score) is float


@pytest.mark.parametrize("args,kwargs,error", [
    ((90, None, 90, 20), {}, TypeError),
    ((None, 10, 90, 20), {}, TypeError),
    ((90, 10, None, 20), {}, TypeError),
    ((90, 10, 90, "20"), {}, TypeError),
    ((0, 10, 90, 20), {"w_accuracy": -1}, ZeroDivisionError),
])
def test_number_protocol_errors_pass_through(args, kwargs, error):
    with pytest.raises(error):
        optimization.compression_quality_index(*args, **kwargs)


def test_negative_ratio_to_a_fractional_weight_is_complex():
    score = optimization.compression_quality_index(90, 10, 90, -20, w_size=0.5)
    assert isinstance(score, complex)
    assert score == pytest.approx(complex(0, math.sqrt(2)))


def test_arithmetic_stays_on_the_callers_number_types():
    from fractions import Fraction

    score = optimization.compression_quality_index(Fraction(9), Fraction(1), Fraction(10), Fraction(2),
                                                   w_accuracy=2, w_size=1)
    assert score == Fraction(81, 50) and type(score) is Fraction
