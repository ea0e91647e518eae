"""Fine-tuning half-precision models: every loop trains through float32.

In float16, Adam's default eps (1e-8) rounds to 0, so a weight whose gradient
is 0 (a dead ReLU unit, an underflowed square) becomes 0/0 = NaN at the first
step. The loops widen a float16 or bfloat16 model to float32 while they train
and hand it back in its own dtype.
"""

import copy

import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

import veltranox.compression as vc

HALF = [torch.float16, torch.bfloat16]


def conv_net(dtype):
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 16, 3), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(16, 32), nn.ReLU(), nn.Linear(32, 4),
    ).to(dtype)


def loader(dtype):
    torch.manual_seed(1)
    x, y = torch.randn(32, 3, 8, 8), torch.randint(0, 4, (32,))
    return DataLoader(TensorDataset(x.to(dtype), y), batch_size=16)


RUNS = {
    "clustering": lambda m, dl: vc.apply_weight_clustering(m, dl, num_clusters=4, fine_tune_epochs=1, fine_tune_lr=1e-3),
    "distillation": lambda m, dl: vc.fine_tune_with_distillation(m, copy.deepcopy(m), dl, 4, 1, 1e-3, "cpu"),
    "pruning": lambda m, dl: vc.apply_structured_pruning(m, dl, "cpu", fine_tune_epochs=1, fine_tune_lr=1e-3,
                                                         num_calibration_batches=2),
    "pipeline": lambda m, dl: vc.apply_compression_pipeline(m, dl, "cpu", cluster_fine_tune_epochs=1,
                                                            cluster_fine_tune_lr=1e-3),
}


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("dtype", HALF, ids=["float16", "bfloat16"])
def test_one_epoch_keeps_weights_finite_and_the_dtype(dtype, run, capsys):
    model = conv_net(dtype)
    before = copy.deepcopy(model.state_dict())
    data = loader(dtype)
    out = RUNS[run](model, data)

    assert all(p.dtype == dtype for p in out.parameters())
    for name, t in out.state_dict().items():
        if t.is_floating_point():
            assert torch.isfinite(t).all(), name
            # the int8 layers' scales are float32 by design; every other tensor keeps the model's dtype
            assert t.dtype == dtype or name.endswith(".scale"), name
    if run == "pruning":
        assert out._pruning_report["fine_tune_history"][0]["epoch"] == 1
    for name, t in model.state_dict().items():
        assert torch.equal(t, before[name]), name

    x = next(iter(data))[0]
    with torch.no_grad():
        result = out.eval()(x)
    assert result.dtype == dtype and torch.isfinite(result).all()
    assert "nan" not in capsys.readouterr().out


def test_fine_tune_in_place_keeps_objects_ties_and_gradient_dtype():
    # The loop works on the model it is given: the same parameter objects,
    # tied weights still tied, batch-norm statistics updated in the model's
    # dtype, and the last batch's gradients in that dtype too.
    torch.manual_seed(0)
    emb = nn.Embedding(10, 6)
    head = nn.Linear(6, 10, bias=False)
    head.weight = emb.weight
    model = nn.Sequential(emb, nn.Flatten(), nn.BatchNorm1d(18), nn.Linear(18, 6), nn.ReLU(), head).half()
    params = list(model.parameters())
    running_mean = model[2].running_mean.clone()
    ids = torch.randint(0, 10, (16, 3))
    data = [(ids, torch.randint(0, 10, (16,)))]

    out = vc._fine_tune_after_clustering(model, data, 2, 1e-2, "cpu", 10)
    assert out is model and list(model.parameters()) == params
    assert model[5].weight is model[0].weight
    assert all(p.dtype == torch.float16 and p.grad.dtype == torch.float16 for p in params)
    assert all(torch.isfinite(p).all() for p in params)
    assert model[2].running_mean.dtype == torch.float16
    assert not torch.equal(model[2].running_mean, running_mean)
    assert model[2].num_batches_tracked.item() == 2


def test_float32_models_train_as_before():
    # No widening for a float32 model: one step is Adam's step on the model's own gradient.
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(6, 8), nn.ReLU(), nn.Linear(8, 4))
    x, y = torch.randn(8, 6), torch.randint(0, 4, (8,))
    ref = copy.deepcopy(model)
    nn.functional.cross_entropy(ref(x), y).backward()
    vc._fine_tune_after_clustering(model, [(x, y)], 1, 1e-3, "cpu", 4)
    for p_new, p_old in zip(model.parameters(), ref.parameters()):
        g = p_old.grad
        torch.testing.assert_close(p_new.detach(), p_old.detach() - 1e-3 * g / (g.abs() + 1e-8))
