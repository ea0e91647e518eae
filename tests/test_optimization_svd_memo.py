"""Within one epsilon search each eligible layer is decomposed once; nothing else changes.

Real low-rank factorization of a small model, with torch.svd wrapped to count
its calls; every factorized candidate is compared with a factorization made
outside any search.
"""

import threading

import pytest
import torch
from torch import nn

import veltranox.compression as compression
import veltranox.optimization as optimization

MIN_LAYER_SIZE = 8
ELIGIBLE = 3  # conv, block.0, block.2; the head's 4 outputs are too few


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(12, 24, 3, padding=1)
        self.block = nn.Sequential(nn.Linear(24, 32), nn.ReLU(), nn.Linear(32, 16))
        self.head = nn.Linear(16, 4)

    def forward(self, x):
        return self.head(self.block(self.conv(x).mean((2, 3))))


class Search:
    """Runs the epsilon search on Net, recording every candidate it factorizes (a snapshot of its
    weights, taken before `after_each` may change anything) and every SVD with its thread."""

    def __init__(self, monkeypatch, tmp_path):
        torch.manual_seed(0)
        self.model = Net()
        self.path = tmp_path / "eps.json"
        self.svd_threads = []
        self.candidates = []
        self.after_each = lambda compressed: None
        real_svd = torch.svd
        real_factorize = optimization.apply_low_rank_factorization

        def svd(*args, **kwargs):
            self.svd_threads.append(threading.get_ident())
            return real_svd(*args, **kwargs)

        def factorize(model, epsilon, min_layer_size):
            compressed = real_factorize(model, epsilon=epsilon, min_layer_size=min_layer_size)
            self.candidates.append((epsilon, {k: v.clone() for k, v in compressed.state_dict().items()}))
            return compressed

        def accuracy(compressed, loader, device):
            self.after_each(compressed)
            return 50.0

        monkeypatch.setattr(torch, "svd", svd)
        monkeypatch.setattr(optimization, "apply_low_rank_factorization", factorize)
        monkeypatch.setattr(optimization, "measure_accuracy", accuracy)

    def run(self, num_trials=7):
        return optimization.find_optimal_epsilon_smart(self.model, None, "cpu", 50.0, 1.0, baseline_latency_ms=1.0,
                                                       num_trials=num_trials, cache_path=str(self.path),
                                                       min_layer_size=MIN_LAYER_SIZE)

    def svd_calls(self):
        return self.svd_threads.count(threading.get_ident())

    def replaced(self, state):
        """The layers a candidate holds as factor pairs (small epsilons leave some layers whole)."""
        return [k[: -len(".0.weight")] for k in state if k.endswith(".0.weight") and k not in self.model.state_dict()]

    def assert_candidates_match_direct_calls(self, candidates=None):
        """Factorizes the model again outside the search, once per candidate: each decomposes afresh
        and gives bitwise the same weights."""
        for epsilon, state in candidates or self.candidates:
            before = self.svd_calls()
            direct = compression.apply_low_rank_factorization(self.model, epsilon=epsilon,
                                                              min_layer_size=MIN_LAYER_SIZE)
            assert self.svd_calls() - before == len(self.replaced(state))
            direct_state = direct.state_dict()
            assert list(direct_state) == list(state)
            assert all(torch.equal(direct_state[k], v) for k, v in state.items()), epsilon


@pytest.fixture
def search(monkeypatch, tmp_path, capsys):
    yield Search(monkeypatch, tmp_path)
    capsys.readouterr()


def test_one_svd_per_layer_and_the_weights_of_a_direct_call(search):
    def train(compressed):
        # Changing one result in place must not reach the next one through a shared factor.
        with torch.no_grad():
            for p in compressed.parameters():
                p.add_(1.0)

    search.after_each = train
    search.run()
    assert len(search.candidates) == 7 and search.svd_calls() == ELIGIBLE
    assert {name for _, state in search.candidates for name in search.replaced(state)} == {
        "conv", "block.0", "block.2"}
    search.assert_candidates_match_direct_calls()


@pytest.mark.parametrize("fails", ["measure_accuracy", "_save_cache"])
def test_a_search_that_raises_leaves_no_memo_behind(search, monkeypatch, fails):
    seen = []

    def interrupt(*args, **kwargs):
        seen.append(args)
        if len(seen) == 2:
            raise KeyboardInterrupt if fails == "measure_accuracy" else OSError("disk gone")
        return 50.0

    monkeypatch.setattr(optimization, fails, interrupt)
    with pytest.raises(KeyboardInterrupt if fails == "measure_accuracy" else OSError):
        search.run()
    assert search.svd_calls() == ELIGIBLE
    search.assert_candidates_match_direct_calls()


@pytest.mark.parametrize("change", ["in place", "new parameter"])
def test_a_base_weight_changed_during_the_search_is_decomposed_again(search, change):
    def change_once(compressed):
        if len(search.candidates) == 1:
            layer = search.model.block[0]
            if change == "in place":
                with torch.no_grad():
                    layer.weight.mul_(2.0)
            else:
                layer.weight = nn.Parameter(layer.weight.detach() * 2.0)

    search.after_each = change_once
    search.run()
    assert search.svd_calls() == ELIGIBLE + 1
    search.assert_candidates_match_direct_calls(search.candidates[1:])


def test_a_replaced_decomposition_is_called_and_may_use_the_memo(search, monkeypatch):
    real = compression._decompose_linear_layer
    calls = []
    monkeypatch.setattr(compression, "_decompose_linear_layer",
                        lambda layer, epsilon: calls.append(epsilon) or real(layer, epsilon))
    search.run()
    assert len(calls) == sum(name.startswith("block.") for _, state in search.candidates
                             for name in search.replaced(state))
    assert search.svd_calls() == ELIGIBLE
    search.assert_candidates_match_direct_calls()


def test_other_threads_decompose_as_before(search):
    def factorize_elsewhere(compressed):
        if len(search.candidates) <= 2:
            worker = threading.Thread(target=compression.apply_low_rank_factorization, args=(search.model,),
                                      kwargs={"epsilon": 0.5, "min_layer_size": MIN_LAYER_SIZE})
            worker.start()
            worker.join()

    search.after_each = factorize_elsewhere
    search.run()
    assert search.svd_calls() == ELIGIBLE
    assert len(search.svd_threads) == ELIGIBLE + 2 * ELIGIBLE
