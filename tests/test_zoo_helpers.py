"""Data and checkpoints of the registered models: setup_data_for_model and load_or_train_from_registry,
on data sets generated in the layouts torchvision and GLUE use."""

import json
import os
import pickle
import sys
import types

import numpy as np
import pytest
import torch
import torchvision
from torch import nn
from torch.utils.data import DataLoader, RandomSampler, SequentialSampler, TensorDataset

import veltranox.helper_functions as helpers
import veltranox.zoo as zoo
from path_fixtures import link_loop, links_kept, special_node
from reference_functions import run_python
from veltranox.helper_functions import load_or_train_from_registry, setup_data_for_model

MEAN = torch.tensor([0.485, 0.456, 0.406])
STD = torch.tensor([0.229, 0.224, 0.225])
N_TRAIN, N_TEST = 20, 12


@pytest.fixture
def cifar_root(tmp_path, monkeypatch):
    """CIFAR-100 pickles; sample i has label i, and sample 0 of each split is white."""
    import torchvision.datasets.cifar as cifar

    monkeypatch.setattr(cifar, "check_integrity", lambda *args, **kwargs: True)
    folder = tmp_path / "cifar-100-python"
    folder.mkdir()
    rng = np.random.default_rng(0)
    for split, n in (("train", N_TRAIN), ("test", N_TEST)):
        data = rng.integers(0, 256, (n, 3072), dtype=np.uint8)
        data[0] = 255
        with open(folder / split, "wb") as f:
            pickle.dump({"data": data, "fine_labels": list(range(n)), "coarse_labels": [0] * n}, f)
    with open(folder / "meta", "wb") as f:
        pickle.dump({"fine_label_names": [f"class{i}" for i in range(100)]}, f)
    return tmp_path


@pytest.fixture
def flowers_root(tmp_path, monkeypatch):
    """Flowers-102 JPEGs of varied sizes with the label and split .mat files; image i has label i + 10."""
    import scipy.io
    import torchvision.datasets.flowers102 as flowers
    from PIL import Image

    monkeypatch.setattr(flowers, "check_integrity", lambda *args, **kwargs: True)
    folder = tmp_path / "flowers-102"
    (folder / "jpg").mkdir(parents=True)
    for i in range(1, 11):
        Image.new("RGB", (30 + 7 * i, 20 + i), (20 * i, 0, 0)).save(folder / "jpg" / f"image_{i:05d}.jpg")
    scipy.io.savemat(folder / "imagelabels.mat", {"labels": np.arange(1, 11)[None] + 11})
    scipy.io.savemat(folder / "setid.mat", {"trnid": np.array([[1, 2, 3, 4]]), "valid": np.array([[5, 6]]),
                                            "tstid": np.array([[7, 8, 9, 10]])})
    return tmp_path


WORDS = ["good", "bad", "film", "plot", "fun", "dull"]
TRAIN_ROWS = [("good film", 1), ("bad plot", 0), ("fun fun film", 1), ("dull", 0), ("good plot", 1),
              (" ".join(["dull"] * 200), 0)]
DEV_ROWS = [("bad film", 0), ("fun plot", 1), ("good", 1)]


def _write_tsv(path, rows):
    path.write_text("sentence\tlabel\n" + "".join(f"{s}\t{label}\n" for s, label in rows), encoding="utf-8")


@pytest.fixture
def sst2_root(tmp_path):
    folder = tmp_path / "SST-2"
    folder.mkdir()
    _write_tsv(folder / "train.tsv", TRAIN_ROWS)
    _write_tsv(folder / "dev.tsv", DEV_ROWS)
    return tmp_path


@pytest.fixture
def tokenizers(monkeypatch, tmp_path_factory):
    """AutoTokenizer.from_pretrained gives tiny local tokenizers: WordPiece for the BERT family, a byte-level
    BPE with an end-of-sequence token (id 7) for distilgpt2. The identifiers asked for are recorded."""
    import transformers

    asked = []
    folder = tmp_path_factory.mktemp("gpt2tok")
    (folder / "vocab.json").write_text(json.dumps({w: i for i, w in enumerate(
        ["g", "o", "d", "b", "a", "Ġ", "f", "<|endoftext|>"])}))
    (folder / "merges.txt").write_text("#version: 0.2\n")

    def from_pretrained(identifier, *args, **kwargs):
        asked.append(identifier)
        if identifier == "distilgpt2":
            return transformers.GPT2Tokenizer(str(folder / "vocab.json"), str(folder / "merges.txt"))
        vocab = ["[UNK]", "[CLS]", "[SEP]", "[MASK]", "[PAD]"] + WORDS
        return transformers.BertTokenizer(vocab={w: i for i, w in enumerate(vocab)})

    monkeypatch.setattr(transformers.AutoTokenizer, "from_pretrained", from_pretrained)
    return asked


def _all(loader):
    inputs, labels = zip(*loader)
    return torch.cat(inputs), torch.cat(labels)


# ---------------------------------------------------------------------------
# setup_data_for_model

def test_cifar100_loaders(cifar_root):
    train, test = setup_data_for_model("resnet18", test_sample=None, batch_size=4, data_root=str(cifar_root))
    assert isinstance(train.sampler, RandomSampler) and isinstance(test.sampler, SequentialSampler)
    assert train.batch_size == test.batch_size == 4
    x, y = _all(test)
    assert x.shape == (N_TEST, 3, 224, 224)
    assert y.tolist() == list(range(N_TEST))
    white = (1 - MEAN) / STD
    assert torch.allclose(x[0], white[:, None, None].expand(3, 224, 224), atol=1e-5)
    assert sorted(_all(train)[1].tolist()) == list(range(N_TRAIN))


def test_inception_input_size(cifar_root):
    _, test = setup_data_for_model("inception_v3", test_sample=2, batch_size=2, data_root=str(cifar_root))
    assert next(iter(test))[0].shape == (2, 3, 299, 299)


def test_flowers102_splits(flowers_root):
    train, test = setup_data_for_model("efficientnet_b0", batch_size=3, data_root=str(flowers_root))
    x, y = _all(test)
    assert x.shape == (4, 3, 224, 224) and y.tolist() == [17, 18, 19, 20]
    assert sorted(_all(train)[1].tolist()) == [11, 12, 13, 14]


def test_samples_are_the_same_on_every_call(cifar_root):
    def draw(seed):
        torch.manual_seed(seed)
        train, test = setup_data_for_model("resnet18", train_sample=5, test_sample=3, data_root=str(cifar_root))
        return sorted(_all(train)[1].tolist()), _all(test)[1].tolist()

    first = draw(0)
    assert draw(1) == first
    assert len(first[0]) == 5 and len(first[1]) == 3
    assert first[0] != list(range(5)) or first[1] != list(range(3))


@pytest.mark.parametrize("train_sample,test_sample,sizes", [(None, None, (N_TRAIN, N_TEST)),
                                                            (N_TRAIN, 10 ** 6, (N_TRAIN, N_TEST)),
                                                            (1, 1, (1, 1))])
def test_sample_counts(cifar_root, train_sample, test_sample, sizes):
    train, test = setup_data_for_model("resnet18", train_sample, test_sample, data_root=str(cifar_root))
    assert (len(train.dataset), len(test.dataset)) == sizes


@pytest.mark.parametrize("kwargs,shown", [({"train_sample": 0}, "0"), ({"test_sample": -2}, "-2")])
def test_sample_counts_below_one_are_refused(tmp_path, kwargs, shown):
    with pytest.raises(ValueError) as info:
        setup_data_for_model("resnet18", data_root=str(tmp_path / "nowhere"), **kwargs)
    assert str(info.value) == f"train_sample and test_sample must be at least 1 or None, got {shown}"


@pytest.mark.parametrize("model,dataset,folder", [("resnet18", "cifar100", "cifar-100-python"),
                                                  ("efficientnet_b0", "flowers102", "flowers-102"),
                                                  ("distilbert", "sst2", "SST-2")])
def test_missing_data_set_names_its_folder(tmp_path, monkeypatch, model, dataset, folder):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as info:
        setup_data_for_model(model)
    assert str(info.value) == (f"Data set '{dataset}' not found in {tmp_path / 'data' / folder}. Put it there, "
                               f"or call setup_data_for_model(..., download=True) once.")


def test_download_with_the_data_present_fetches_nothing(cifar_root, monkeypatch):
    import torchvision.datasets.cifar as cifar

    def no_download(*args, **kwargs):
        raise AssertionError("downloaded")

    monkeypatch.setattr(cifar, "download_and_extract_archive", no_download)
    train, _ = setup_data_for_model("resnet18", download=True, data_root=str(cifar_root))
    assert len(train.dataset) == N_TRAIN


@pytest.mark.parametrize("model,identifier,pad", [("bert_base", "bert-base-uncased", 4), ("distilgpt2", "distilgpt2", 7)])
def test_sst2_is_tokenized_with_the_models_tokenizer(sst2_root, tokenizers, model, identifier, pad):
    train, test = setup_data_for_model(model, batch_size=2, data_root=str(sst2_root))
    assert tokenizers == [identifier]
    x, y = _all(test)
    assert x.dtype == torch.long and x.shape == (len(DEV_ROWS), 128)
    assert y.tolist() == [label for _, label in DEV_ROWS]
    assert (x[:, -1] == pad).all() and (x[:, 0] != pad).all()
    train_x, train_y = _all(train)
    assert train_x.shape == (len(TRAIN_ROWS), 128) and sorted(train_y.tolist()) == [0, 0, 0, 1, 1, 1]
    longest = train_x[(train_x != pad).sum(dim=1).argmax()]
    assert (longest != pad).all()


def test_sst2_download_needs_datasets(tmp_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "datasets", None)
    with pytest.raises(ImportError) as info:
        setup_data_for_model("bert_base", data_root=str(tmp_path), download=True)
    assert str(info.value) == "Downloading SST-2 needs the datasets package: pip install veltranox[data]"
    assert not (tmp_path / "SST-2").exists()


def test_sst2_download_writes_the_glue_files_once(tmp_path, monkeypatch, tokenizers):
    fetched = []

    def load_dataset(*args):
        fetched.append(args)
        return {"train": {"sentence": ["good\tfilm", "bad plot"], "label": [1, 0]},
                "validation": {"sentence": ["fun"], "label": [1]}}

    monkeypatch.setitem(sys.modules, "datasets", types.SimpleNamespace(load_dataset=load_dataset))
    for _ in range(2):
        train, test = setup_data_for_model("bert_base", data_root=str(tmp_path), download=True)
        assert len(train.dataset) == 2 and len(test.dataset) == 1
    assert fetched == [("glue", "sst2")]
    folder = tmp_path / "SST-2"
    assert (folder / "train.tsv").read_text() == "sentence\tlabel\ngood film\t1\nbad plot\t0\n"
    assert (folder / "dev.tsv").read_text() == "sentence\tlabel\nfun\t1\n"
    assert sorted(os.listdir(folder)) == ["dev.tsv", "train.tsv"]


# ---------------------------------------------------------------------------
# load_or_train_from_registry

def _image_loader(n=8, size=32):
    torch.manual_seed(0)
    return DataLoader(TensorDataset(torch.randn(n, 3, size, size), torch.randint(0, 100, (n,))), batch_size=4)


# A folder, existing or named by a trailing separator, is refused before any work.
@pytest.mark.parametrize("path", ["", None, "{tmp}", "{tmp}/new/", "{tmp}/new" + os.sep],
                         ids=["empty", "None", "existing folder", "slash", "os.sep"])
def test_model_path_must_name_a_file(tmp_path, monkeypatch, path):
    monkeypatch.setattr(zoo, "get_model_meta", lambda name: pytest.fail("work started"))
    path = path.format(tmp=tmp_path) if path else path
    with pytest.raises(ValueError) as info:
        load_or_train_from_registry("resnet18", None, None, path)
    assert str(info.value) == f"model_path must name a checkpoint file, got {path!r}"
    assert not (tmp_path / "new").exists()


@pytest.fixture
def no_work(monkeypatch):
    """Stand-ins that fail the test once a model is built, data is loaded or training starts."""
    def fail(*args, **kwargs):
        pytest.fail("work started")

    monkeypatch.setitem(zoo.SUPPORTED_MODELS["resnet18"], "loader", fail)
    monkeypatch.setattr(torchvision.models, "get_model", fail)
    monkeypatch.setattr(helpers, "setup_data_for_model", fail)
    monkeypatch.setattr(helpers, "_fine_tune", fail)


BOTH = {
    "load_or_train_from_registry": lambda path: load_or_train_from_registry("resnet18", None, None, path),
    "load_model_and_data": lambda path: zoo.load_model_and_data("resnet18", "cpu", model_path=path),
}


# Saving over any of these would replace it: a device (as /dev/null is), a FIFO, a folder.
@pytest.mark.parametrize("function", list(BOTH))
@pytest.mark.parametrize("kind", ["device", "fifo", "link to device", "dot", "dot-dot", "file then dot", "self link",
                                  "link pair"])
def test_a_path_that_names_no_file_is_refused_before_any_work(tmp_path, no_work, function, kind):
    checks, links = [], {}
    if kind in ("device", "fifo", "link to device"):
        node, is_kind = special_node(tmp_path, kind)
        checks.append((node, is_kind))
        path = str(node)
    elif kind in ("self link", "link pair"):
        node, links = link_loop(tmp_path, kind)
        path = str(node)
    else:
        (tmp_path / "ckpt.pt").write_bytes(b"state")
        path = {"dot": f"{tmp_path}/new/.", "dot-dot": f"{tmp_path}/new/..",
                "file then dot": f"{tmp_path}/ckpt.pt/."}[kind]
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(ValueError) as info:
        BOTH[function](path)
    assert str(info.value) == f"model_path must name a checkpoint file, got {path!r}"
    assert sorted(os.listdir(tmp_path)) == before
    for node, is_kind in checks:
        assert is_kind(os.stat(node).st_mode)
    assert links_kept(links)


@pytest.mark.parametrize("function", list(BOTH))
@pytest.mark.parametrize("kind", ["under a file", "read-only folder"])
def test_a_checkpoint_that_cannot_be_written_fails_before_training(tmp_path, monkeypatch, no_work, function, kind):
    (tmp_path / "plain").write_text("keep")
    path = str(tmp_path / "plain" / "ckpt.pt") if kind == "under a file" else str(tmp_path / "ckpt.pt")
    if kind == "read-only folder":
        # Root writes to any folder, so a folder that refuses new files is stood in for.
        def refuse(*args, **kwargs):
            raise PermissionError(13, "Permission denied")

        monkeypatch.setattr(helpers.tempfile, "mkstemp", refuse)
    with pytest.raises(OSError):
        BOTH[function](path)
    assert sorted(os.listdir(tmp_path)) == ["plain"] and (tmp_path / "plain").read_text() == "keep"


def _no_download(monkeypatch, key):
    from torchvision.models._api import WeightsEnum

    def refuse(*args, **kwargs):
        raise AssertionError("pretrained weights fetched")

    monkeypatch.setattr(WeightsEnum, "get_state_dict", refuse)
    monkeypatch.setitem(zoo.SUPPORTED_MODELS[key], "loader", refuse)


def test_checkpoint_round_trip(tmp_path, monkeypatch, capsys):
    built = []

    def loader(num_classes):
        built.append(torchvision.models.resnet18(weights=None, num_classes=num_classes))
        built.append({k: v.clone() for k, v in built[0].state_dict().items()})
        return built[0]

    monkeypatch.setitem(zoo.SUPPORTED_MODELS["resnet18"], "loader", loader)
    path = tmp_path / "new" / "dir" / "resnet18.pt"
    data = _image_loader()
    trained = load_or_train_from_registry("resnet18", data, data, str(path), epochs=1, lr=0.01)
    assert not trained.training and trained is built[0]
    assert not torch.equal(trained.fc.weight, built[1]["fc.weight"])
    out = capsys.readouterr().out
    assert "[Fine-tune] 'resnet18' test accuracy after 1 epoch(s): " in out and str(path) in out
    assert os.listdir(path.parent) == ["resnet18.pt"]

    _no_download(monkeypatch, "resnet18")
    reloaded = load_or_train_from_registry("resnet18", data, data, str(path))
    assert not reloaded.training and reloaded is not trained
    x = torch.randn(2, 3, 32, 32)
    with torch.no_grad():
        assert torch.equal(reloaded(x), trained(x))


def test_inception_checkpoint_reloads_with_the_same_input_transform(tmp_path, monkeypatch):
    monkeypatch.setitem(zoo.SUPPORTED_MODELS["inception_v3"], "loader", lambda nc: torchvision.models.inception_v3(
        weights=None, aux_logits=False, init_weights=False, num_classes=nc))
    path = tmp_path / "inception.pt"
    data = _image_loader(n=1, size=80)
    saved = load_or_train_from_registry("inception_v3", data, data, str(path), epochs=0)
    assert saved.transform_input is True
    _no_download(monkeypatch, "inception_v3")
    reloaded = load_or_train_from_registry("inception_v3", data, data, str(path))
    assert reloaded.transform_input is True and reloaded.AuxLogits is None
    x = torch.randn(1, 3, 80, 80)
    with torch.no_grad():
        assert torch.equal(reloaded(x), saved(x))


class TinyClassifier(nn.Module):
    """Called as a Transformers sequence classifier is: keywords in, an object with `logits` out."""

    def __init__(self, num_classes):
        super().__init__()
        self.proj = nn.Linear(3, num_classes)

    def forward(self, input_ids, attention_mask):
        return types.SimpleNamespace(logits=self.proj((input_ids * attention_mask).float()))


@pytest.fixture
def tiny_text_entry(monkeypatch):
    """bert_base built by a stand-in loader, wrapped like the zoo's text models."""
    def loader(num_classes):
        return zoo.NLPClassifierWrapper(TinyClassifier(num_classes))

    monkeypatch.setitem(zoo.SUPPORTED_MODELS["bert_base"], "loader", loader)


def _token_loader():
    return DataLoader(TensorDataset(torch.randint(1, 9, (4, 3)), torch.randint(0, 2, (4,))), batch_size=2)


def test_failed_save_keeps_the_old_checkpoint(tmp_path, monkeypatch, tiny_text_entry):
    path = tmp_path / "bert.pt"
    path.write_bytes(b"old checkpoint")

    def failing_save(obj, f, *args, **kwargs):
        with open(f, "wb") as out:
            out.write(b"partial")
        raise OSError("disk full")

    monkeypatch.setattr(torch, "save", failing_save)
    data = _token_loader()
    with pytest.raises(OSError, match="^disk full$"):
        load_or_train_from_registry("bert_base", data, data, str(path), epochs=1, force_retrain=True)
    assert path.read_bytes() == b"old checkpoint"
    assert os.listdir(tmp_path) == ["bert.pt"]


def test_a_checkpoint_behind_a_link_is_written_to_the_file_it_points_to(tmp_path, tiny_text_entry):
    real = tmp_path / "store" / "bert.pt"
    real.parent.mkdir()
    real.write_bytes(b"old checkpoint")
    link = tmp_path / "bert.pt"
    os.symlink(real, link)
    data = _token_loader()
    trained = load_or_train_from_registry("bert_base", data, data, str(link), epochs=1, force_retrain=True)
    assert os.readlink(link) == str(real) and sorted(os.listdir(real.parent)) == ["bert.pt"]
    saved = torch.load(real, weights_only=True)
    assert torch.equal(saved["model.proj.weight"], trained.model.proj.weight)


def test_text_checkpoint_is_a_strict_state_dict(tmp_path, tiny_text_entry):
    path = tmp_path / "bert.pt"
    source = zoo.NLPClassifierWrapper(TinyClassifier(2))
    torch.save(source.state_dict(), path)
    model = load_or_train_from_registry("bert_base", None, None, str(path))
    assert torch.equal(model.model.proj.weight, source.model.proj.weight)

    torch.save({**source.state_dict(), "extra": torch.zeros(1)}, path)
    with pytest.raises(RuntimeError, match="does not hold this model's state dict") as info:
        load_or_train_from_registry("bert_base", None, None, str(path))
    assert "Unexpected key" in str(info.value.__cause__)

    torch.save(source, path)
    with pytest.raises(pickle.UnpicklingError):
        load_or_train_from_registry("bert_base", None, None, str(path))


@pytest.fixture
def umask():
    """Sets the process's umask for the test (``umask(0o077)``) and restores it afterwards."""
    old = os.umask(0o022)
    yield os.umask
    os.umask(old)


# A new checkpoint gets what open() gives a new file; one replaced, directly or through a link, keeps its bits.
@pytest.mark.parametrize("kind,mask,before,after", [
    ("new", 0o022, None, 0o644),
    ("new", 0o077, None, 0o600),
    ("retrained", 0o077, 0o644, 0o644),
    ("retrained", 0o022, 0o600, 0o600),
    ("linked", 0o077, 0o640, 0o640),
], ids=["new, umask 022", "new, umask 077", "0644 retrained, umask 077", "0600 retrained, umask 022",
        "0640 behind a link, umask 077"])
def test_a_checkpoint_gets_the_mode_a_user_expects(tmp_path, tiny_text_entry, umask, kind, mask, before, after):
    real = tmp_path / "store" / "bert.pt"
    real.parent.mkdir()
    if before is not None:
        torch.save({}, real)
        os.chmod(real, before)
    path = tmp_path / "bert.pt" if kind == "linked" else real
    if kind == "linked":
        os.symlink(real, path)
    umask(mask)
    load_or_train_from_registry("bert_base", _token_loader(), _token_loader(), str(path), epochs=1,
                                force_retrain=before is not None)
    assert os.stat(real).st_mode & 0o777 == after
    assert os.path.islink(path) is (kind == "linked") and os.listdir(real.parent) == ["bert.pt"]


def _cut_short(path):
    torch.save(zoo.NLPClassifierWrapper(TinyClassifier(2)).state_dict(), path)
    path.write_bytes(path.read_bytes()[:300])


UNREADABLE = {
    "empty": (lambda path: path.write_bytes(b""), "the file is empty"),
    "cut short": (_cut_short, "it is not a complete checkpoint file"),
    "not a checkpoint": (lambda path: path.write_bytes(b"\x80\x02 plain bytes, no checkpoint"),
                         "it is not a complete checkpoint file"),
    "another model's": (lambda path: torch.save(TinyClassifier(5).state_dict(), path),
                        "it does not hold this model's state dict"),
    "no state dict": (lambda path: torch.save([torch.zeros(2)], path), "it does not hold this model's state dict"),
}


@pytest.mark.parametrize("kind", list(UNREADABLE))
def test_an_unreadable_checkpoint_is_named_with_a_way_on(tmp_path, monkeypatch, tiny_text_entry, kind):
    make, reason = UNREADABLE[kind]
    path = tmp_path / "bert.pt"
    make(path)
    content = path.read_bytes()
    with monkeypatch.context() as patch:
        patch.setattr(helpers, "_fine_tune", lambda *args: pytest.fail("training started"))
        with pytest.raises(RuntimeError) as info:
            load_or_train_from_registry("bert_base", None, None, str(path))
    assert str(info.value) == (f"Checkpoint {str(path)!r} cannot be loaded into 'bert_base': {reason}. Delete it, "
                               "or pass force_retrain=True to train the model again and overwrite it.")
    assert info.value.__cause__ is not None
    assert path.read_bytes() == content and os.listdir(tmp_path) == ["bert.pt"]
    # The way on that the message gives works.
    trained = load_or_train_from_registry("bert_base", _token_loader(), _token_loader(), str(path), epochs=1,
                                          force_retrain=True)
    reloaded = load_or_train_from_registry("bert_base", None, None, str(path))
    assert torch.equal(reloaded.model.proj.weight, trained.model.proj.weight)


def test_a_checkpoint_name_at_the_length_limit_is_written(tmp_path, tiny_text_entry):
    path = tmp_path / ("c" * 252 + ".pt")
    trained = load_or_train_from_registry("bert_base", _token_loader(), _token_loader(), str(path), epochs=1)
    assert os.listdir(tmp_path) == [path.name]
    reloaded = load_or_train_from_registry("bert_base", None, None, str(path))
    assert torch.equal(reloaded.model.proj.weight, trained.model.proj.weight)


def test_helper_module_loads_without_torchvision_and_transformers():
    code = ("import sys, os\n"
            "sys.modules['torchvision'] = None\n"
            "sys.modules['transformers'] = None\n"
            "import veltranox.helper_functions as h\n"
            "sys.path.insert(0, os.path.dirname(h.__file__))\n"
            "import helper_functions\n"
            "assert helper_functions.setup_data_for_model.__name__ == 'setup_data_for_model'\n")
    result = run_python(code)
    assert result.returncode == 0, result.stderr
