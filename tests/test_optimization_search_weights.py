"""The weights in the searches' fingerprint: a cache file answers only for a model with the same state dict,
whatever its dtypes, layouts and quantized or non-tensor entries."""

import copy
import itertools
import json
import re

import pytest
import torch
from torch import nn

from search_fixtures import EpsLandscape, PruneLandscape, lines

SEARCHES = {"epsilon": (EpsLandscape, 5, 5), "pruning": (PruneLandscape, 8, 7)}
MISMATCH = "was written for another model or other settings — starting with an empty cache."


def _model(seed):
    torch.manual_seed(seed)
    return nn.Sequential(nn.Linear(4, 3), nn.BatchNorm1d(3), nn.Linear(3, 2))


@pytest.mark.parametrize("search", list(SEARCHES))
@pytest.mark.parametrize("second,reused", [
    (lambda first: _model(1), False),
    (lambda first: copy.deepcopy(first), True),
    (lambda first: _model(0), True),
], ids=["other weights", "a copy", "the same weights built again"])
def test_one_cache_file_answers_only_for_the_same_weights(monkeypatch, tmp_path, capsys, search, second, reused):
    cls, trials, evaluations = SEARCHES[search]
    land = cls(monkeypatch, tmp_path, lambda point: 1.5)
    land.model = _model(0)
    land.run(num_trials=trials)
    capsys.readouterr()

    land.model = second(land.model)
    land.evaluated.clear()
    land.run(num_trials=trials)
    assert len(land.evaluated) == (0 if reused else evaluations)
    assert (MISMATCH in capsys.readouterr().out) is not reused

    # The file is now the second model's: a rerun of it evaluates nothing.
    land.evaluated.clear()
    land.run(num_trials=trials)
    assert land.evaluated == [] and MISMATCH not in capsys.readouterr().out


@pytest.mark.parametrize("search", list(SEARCHES))
def test_a_file_without_the_digest_mismatches_once(monkeypatch, tmp_path, capsys, search):
    cls, trials, evaluations = SEARCHES[search]
    land = cls(monkeypatch, tmp_path, lambda point: 1.5)
    land.run(num_trials=trials)
    capsys.readouterr()
    saved = land.file()
    digest = saved["_fingerprint"].pop("weights_sha256")
    land.path.write_text(json.dumps(saved))

    land.evaluated.clear()
    land.run(num_trials=trials)
    assert lines(capsys)[0].endswith(MISMATCH) and len(land.evaluated) == evaluations
    assert land.file()["_fingerprint"]["weights_sha256"] == digest
    land.evaluated.clear()
    land.run(num_trials=trials)
    assert land.evaluated == []


@pytest.fixture
def digest_of(monkeypatch, tmp_path):
    """The weights digest that a search records for `model`."""
    runs = itertools.count()

    def digest(model):
        folder = tmp_path / str(next(runs))
        folder.mkdir()
        land = EpsLandscape(monkeypatch, folder, lambda eps: 1.5)
        land.model = model
        land.run(num_trials=1)
        return land.file()["_fingerprint"]["weights_sha256"]

    return digest


def _nudge_last_weight(model):
    with torch.no_grad():
        model[2].weight.view(-1)[-1] += 1e-6


def _shift_running_mean(model):
    model[1].running_mean[1] = 0.5


def _count_a_batch(model):
    model[1].num_batches_tracked += 1


def _store_weight_transposed(model):
    model[0].weight = nn.Parameter(model[0].weight.detach().t().contiguous().t())
    assert not model[0].weight.is_contiguous()


def _freeze(model):
    model.requires_grad_(False)


@pytest.mark.parametrize("change,same", [
    (_nudge_last_weight, False), (_shift_running_mean, False), (_count_a_batch, False),
    (lambda m: m.double(), False), (lambda m: m.half(), False),
    (_store_weight_transposed, True), (_freeze, True), (lambda m: m.train(False), True),
], ids=["last weight nudged", "a buffer", "an integer buffer", "float64", "float16", "non-contiguous storage",
        "frozen", "eval mode"])
def test_the_digest_covers_every_value_of_the_state_dict_and_nothing_else(digest_of, change, same):
    base = digest_of(_model(0))
    assert re.fullmatch("[0-9a-f]{64}", base)
    changed = _model(0)
    change(changed)
    assert (digest_of(changed) == base) is same


class WithBuffer(nn.Module):
    """A Linear and one extra state dict entry made by `make`."""

    def __init__(self, make):
        super().__init__()
        torch.manual_seed(0)
        self.fc = nn.Linear(4, 2)
        self.make = make
        self.register_buffer("extra", make(1.0))

    def forward(self, x):
        return self.fc(x)


class WithExtraState(nn.Linear):
    """Extra state whose repr changes from object to object (it carries the address)."""

    def __init__(self):
        super().__init__(4, 2)
        self.note = {"calibrated": True, "notes": [1, 2.5, "x"]}

    def get_extra_state(self):
        return {"opaque": object(), **self.note}

    def set_extra_state(self, state):
        pass


def _dynamic_int8():
    torch.manual_seed(0)
    return torch.ao.quantization.quantize_dynamic(nn.Sequential(nn.Linear(8, 4)), {nn.Linear}, dtype=torch.qint8)


def _shift_dynamic_bias(model):
    weight, bias = model[0]._weight_bias()
    model[0].set_weight_bias(weight, bias + 1.0)


def _per_channel(scale):
    torch.manual_seed(0)
    return torch.quantize_per_channel(torch.randn(3, 4), torch.tensor([0.1, 0.2, scale], dtype=torch.float64),
                                      torch.zeros(3, dtype=torch.int64), 0, torch.qint8)


class Unreadable(nn.Linear):
    def state_dict(self, *args, **kwargs):
        raise RuntimeError("no state dict")


def _torch_seeded(build):
    def seeded():
        torch.manual_seed(0)
        return build()
    return seeded


@pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor, torch.quantize_per_channel:UserWarning")
@pytest.mark.parametrize("build,change", [
    (_torch_seeded(lambda: nn.Linear(4, 2).to(torch.bfloat16)),
     lambda m: m.weight.data.view(-1)[0].add_(1.0)),
    (_dynamic_int8, _shift_dynamic_bias),
    (lambda: WithBuffer(lambda s: _per_channel(0.3 * s)), lambda m: setattr(m, "extra", _per_channel(0.31))),
    (lambda: WithBuffer(lambda s: torch.eye(3).to_sparse() * s), lambda m: setattr(m, "extra", m.make(2.0))),
    (lambda: WithBuffer(lambda s: torch.empty(3, device="meta")), None),
    (_torch_seeded(WithExtraState), lambda m: m.note.update(calibrated=False)),
    (_torch_seeded(lambda: Unreadable(4, 2)), None),
], ids=["bfloat16", "dynamic int8", "per-channel quantized", "sparse", "meta", "extra state",
        "state dict raises"])
def test_any_state_dict_gives_a_digest_that_holds_from_run_to_run(digest_of, build, change):
    first = digest_of(build())
    assert digest_of(build()) == first
    if change is None:
        return
    changed = build()
    change(changed)
    assert digest_of(changed) != first


def test_a_model_whose_state_dict_cannot_be_read_has_no_digest(digest_of):
    assert digest_of(Unreadable(4, 2)) is None


def test_a_conjugate_view_hashes_as_its_values(digest_of):
    values = torch.tensor([1 + 2j, 3 - 1j], dtype=torch.cfloat)
    assert digest_of(WithBuffer(lambda s: values.conj())) == digest_of(WithBuffer(lambda s: values.conj().resolve_conj()))
