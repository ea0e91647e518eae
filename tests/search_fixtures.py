"""Deterministic landscapes for the two searches of veltranox.optimization.

Each landscape replaces, in the module's globals, what the core's evaluators
call (the compression function, the measurements and the CQI), so that the
accuracy, score and KL divergence of every configuration are plain functions
of it. The real evaluators, cache and ternary search stay in place.
"""

import contextlib
import io
import json

from torch import nn

import veltranox.optimization as optimization

LOADER = object()
RULE = "=" * 70
TABLE_RULE = "  " + "\u2500" * 72


def lines(capsys):
    """What the test printed so far, line by line."""
    return capsys.readouterr().out.split("\n")


class _Landscape:
    def __init__(self, monkeypatch, tmp_path, score, accuracy):
        self.score = score
        self.accuracy = accuracy
        self.evaluated = []
        self.latency_calls = []
        self.latency = {"mean_ms": 3.25}
        self.path = tmp_path / "cache.json"
        self.model = nn.Linear(3, 2)
        monkeypatch.setattr(optimization, "measure_accuracy", lambda compressed, loader, device: self.accuracy(
            compressed))
        monkeypatch.setattr(optimization, "compression_quality_index", lambda *a, **k: self.score(self.evaluated[-1]))
        monkeypatch.setattr(optimization, "measure_latency", self._measure_latency)

    def _measure_latency(self, *args, **kwargs):
        self.latency_calls.append((args, kwargs))
        if isinstance(self.latency, BaseException):
            raise self.latency
        return self.latency

    def file(self):
        return json.loads(self.path.read_text())

    def store(self, entries, **kwargs):
        """Write `entries` to the cache file as an earlier run of this search with these arguments left them:
        under the fingerprint that run records, taken from a silent run on a scratch file that leaves no trace."""
        scratch = self.path.with_name(self.path.name + ".scratch")
        records = [(log, list(log)) for log in vars(self).values() if isinstance(log, list)]
        with contextlib.redirect_stdout(io.StringIO()):
            self.run(**{"num_trials": 1, **kwargs, "cache_path": str(scratch)})
        fingerprint = json.loads(scratch.read_text())["_fingerprint"]
        scratch.unlink()
        for log, before in records:
            log[:] = before
        self.path.write_text(json.dumps({**entries, "_fingerprint": fingerprint}))


class EpsLandscape(_Landscape):
    """Epsilon search: the compressed "model" is the epsilon itself; its size is 20 × epsilon MB."""

    def __init__(self, monkeypatch, tmp_path, score, accuracy=lambda eps: 88.0):
        super().__init__(monkeypatch, tmp_path, score, accuracy)
        monkeypatch.setattr(optimization, "apply_low_rank_factorization", self._factorize)
        monkeypatch.setattr(optimization, "get_model_size_mb", lambda eps: 20.0 * eps)

    def _factorize(self, model, epsilon, min_layer_size):
        self.evaluated.append(epsilon)
        return epsilon

    def run(self, **kwargs):
        args = dict(model=self.model, test_loader=LOADER, device="cpu", baseline_accuracy=90.0, baseline_size=20.0,
                    baseline_latency_ms=2.0, cache_path=str(self.path))
        args.update(kwargs)
        return optimization.find_optimal_epsilon_smart(**args)


class Pruned:
    def __init__(self, config, kl):
        self.config = config
        self._pruning_report = {"behavioral_probe": {"metric": "kl_divergence", "value": kl}}


class PruneLandscape(_Landscape):
    """Pruning search: each configuration is (ratio, max_ratio, steps), ratio rounded to 4 places and max_ratio
    to 2, as the cache keys hold them; the pruned model's size is 5 MB."""

    def __init__(self, monkeypatch, tmp_path, score, accuracy=lambda cfg: 88.0, kl=lambda cfg: None):
        super().__init__(monkeypatch, tmp_path, score, lambda pruned: accuracy(pruned.config))
        self.kl = kl
        self.pruning_calls = []
        monkeypatch.setattr(optimization, "apply_structured_pruning", self._prune)
        monkeypatch.setattr(optimization, "get_model_size_mb", lambda pruned: 5.0)

    def _prune(self, model, **kwargs):
        self.pruning_calls.append(kwargs)
        config = (round(kwargs["pruning_ratio"], 4), round(kwargs["max_pruning_ratio"], 2), kwargs["iterative_steps"])
        self.evaluated.append(config)
        return Pruned(config, self.kl(config))

    def run(self, **kwargs):
        args = dict(model=self.model, dataloader=LOADER, test_loader=LOADER, device="cpu", baseline_accuracy=90.0,
                    baseline_size=20.0, baseline_latency_ms=2.0, cache_path=str(self.path))
        args.update(kwargs)
        return optimization.find_optimal_pruning_params(**args)
