"""Measurements of whole models (accuracy, latency, size, parameter count) and
the data and checkpoints of the registered benchmark models.

A model that carries an ``_eval_model`` attribute (a static INT8 result keeps
a dynamically quantized twin there, because its converted graph cannot run
every architecture) is measured through that twin; its size and parameter
count leave the twin's subtree out so nothing is counted twice.

torchvision and Transformers are imported by the functions that need them,
so the measurements work without either.
"""

from __future__ import annotations

import contextlib
import errno
import io
import os
import pickle
import re
import stat
import statistics
import tempfile
import time
from typing import Callable, List, Optional, Sequence, Tuple

import torch
from torch import nn
from torch.utils.data import DataLoader, Subset, TensorDataset

_EVAL_MODEL = "_eval_model"
# The int8 weight buffer of the hand-made dynamic INT8 layers.
_INT8_WEIGHT = "weight_int8"


def _runnable(model: nn.Module) -> nn.Module:
    """The module that actually runs the forward pass of ``model``."""
    return getattr(model, _EVAL_MODEL, None) or model


def _outside_eval_model(name: str) -> bool:
    return _EVAL_MODEL not in name.split(".")


_HALF_DTYPES = (torch.float16, torch.bfloat16)


def _half_dtype(net: nn.Module) -> Optional[torch.dtype]:
    """float16 or bfloat16 when every floating-point parameter of ``net`` has
    that one dtype (a model cast to half precision), else None."""
    dtypes = {p.dtype for p in net.parameters() if p.is_floating_point()}
    if len(dtypes) == 1 and next(iter(dtypes)) in _HALF_DTYPES:
        return next(iter(dtypes))
    return None


def measure_accuracy(model: nn.Module, dataloader, device: str) -> float:
    """Top-1 accuracy in percent of ``model`` over every batch of ``dataloader``.

    The model is moved to ``device`` and evaluated in eval mode under no-grad;
    its training flag is restored afterwards. An empty loader gives 0.0. A
    model whose floating-point parameters are all float16 (or all bfloat16)
    gets floating-point inputs in that dtype; token ids stay as they are.
    """
    net = _runnable(model)
    half = _half_dtype(net)
    was_training = net.training
    net.to(device)
    net.eval()
    correct = 0
    total = 0
    try:
        with torch.no_grad():
            for inputs, labels in dataloader:
                inputs = inputs.to(device)
                if half is not None and inputs.is_floating_point():
                    inputs = inputs.to(half)
                labels = labels.to(device)
                outputs = net(inputs)
                correct += (outputs.argmax(dim=-1) == labels).sum().item()
                total += labels.numel()
    finally:
        net.train(was_training)
    return 100.0 * correct / total if total else 0.0


def _dummy_input(input_shape: Sequence[int], device: str, input_dtype: Optional[torch.dtype]) -> torch.Tensor:
    shape = tuple(int(s) for s in input_shape)
    if input_dtype is not None and not input_dtype.is_floating_point:
        # Token ids: small values exist in every vocabulary.
        return torch.randint(0, 100, shape, dtype=input_dtype, device=device)
    return torch.randn(shape, dtype=input_dtype or torch.float32, device=device)


def measure_latency(
    model: nn.Module,
    input_shape: Sequence[int],
    device: str,
    num_iterations: int = 100,
    warmup: int = 10,
    input_dtype: Optional[torch.dtype] = None,
) -> dict:
    """Latency of one forward pass on a dummy input of ``input_shape``.

    ``warmup`` untimed passes run first, then ``num_iterations`` timed ones.
    Returns ``{"mean_ms", "std_ms", "min_ms", "max_ms", "median_ms"}`` in
    milliseconds. ``input_dtype`` is the dtype of the dummy input (None:
    float32, or float16 / bfloat16 for a model whose floating-point
    parameters all have that dtype; an integer dtype gives token ids).
    """
    if num_iterations < 1:
        raise ValueError(f"num_iterations must be at least 1, got {num_iterations}")
    net = _runnable(model)
    was_training = net.training
    net.to(device)
    net.eval()
    x = _dummy_input(input_shape, device, input_dtype or _half_dtype(net))
    on_cuda = str(device).startswith("cuda") and torch.cuda.is_available()
    times = []
    try:
        with torch.no_grad():
            for _ in range(max(0, warmup)):
                net(x)
            if on_cuda:
                torch.cuda.synchronize()
            for _ in range(num_iterations):
                start = time.perf_counter()
                net(x)
                if on_cuda:
                    torch.cuda.synchronize()
                times.append((time.perf_counter() - start) * 1000.0)
    finally:
        net.train(was_training)
    return {
        "mean_ms": statistics.fmean(times),
        "std_ms": statistics.pstdev(times),
        "min_ms": min(times),
        "max_ms": max(times),
        "median_ms": statistics.median(times),
    }


def get_model_size_mb(model: nn.Module) -> float:
    """Size of the serialized state dict in MiB (``_eval_model`` left out)."""
    state = {k: v for k, v in model.state_dict().items() if _outside_eval_model(k)}
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return buffer.getbuffer().nbytes / (1024 * 1024)


def _packed_weights(module: nn.Module) -> List[torch.Tensor]:
    """The weights and biases a PyTorch quantized module keeps packed, out of
    reach of ``parameters()``: the ``weight()`` and ``bias()`` of a layer, and
    the ``get_weight()`` and ``get_bias()`` dicts of a recurrent layer or cell."""
    cls = type(module)
    if "quantized" not in cls.__module__.split("."):
        return []
    found = []
    for name in ("weight", "bias"):
        if callable(getattr(cls, name, None)):
            found.append(getattr(module, name)())
    for name in ("get_weight", "get_bias"):
        if callable(getattr(cls, name, None)):
            values = getattr(module, name)()
            if isinstance(values, dict):
                found.extend(values.values())
    return [value for value in found if isinstance(value, torch.Tensor)]


def count_parameters(model: nn.Module) -> int:
    """Number of weight values the model holds, whatever their storage
    (``_eval_model`` left out): its parameters, the int8 weights of the
    hand-made dynamic INT8 layers (buffer ``weight_int8``) and the packed
    weights and biases of PyTorch's quantized modules, so that quantization
    leaves a model's count as it was."""
    total = sum(p.numel() for name, p in model.named_parameters() if _outside_eval_model(name))
    total += sum(b.numel() for name, b in model.named_buffers()
                 if _outside_eval_model(name) and name.rpartition(".")[2] == _INT8_WEIGHT)
    for name, module in model.named_modules():
        if _outside_eval_model(name):
            total += sum(t.numel() for t in _packed_weights(module))
    return total


# ---------------------------------------------------------------------------
# Data of the registered models

_IMAGENET_MEAN = (0.485, 0.456, 0.406)
_IMAGENET_STD = (0.229, 0.224, 0.225)

# Folder of each paired data set under data_root, as torchvision (and GLUE,
# for SST-2) lay them out.
_DATA_FOLDERS = {"cifar100": "cifar-100-python", "flowers102": "flowers-102", "sst2": "SST-2"}

# Tokenizer of each text model: the one its pretrained weights were trained with.
_TOKENIZERS = {
    "bert_base": "bert-base-uncased",
    "distilbert": "distilbert-base-uncased",
    "roberta_base": "roberta-base",
    "albert_base": "albert-base-v2",
    "distilgpt2": "distilgpt2",
}
# Tokenizers without a padding token: their end-of-sequence token pads.
_PADS_WITH_EOS = {"distilgpt2"}

# Samples are drawn with a fixed seed, so every call keeps the same ones and
# cached search results stay comparable.
_SAMPLE_SEED = 42


def _check_sample(n: Optional[int]) -> None:
    if n is not None and n < 1:
        raise ValueError(f"train_sample and test_sample must be at least 1 or None, got {n!r}")


def _sample_indices(length: int, n: Optional[int]) -> Optional[List[int]]:
    """Indices of ``n`` of ``length`` samples drawn with the fixed seed (None: keep all)."""
    if n is None or n >= length:
        return None
    generator = torch.Generator().manual_seed(_SAMPLE_SEED)
    return sorted(torch.randperm(length, generator=generator)[:n].tolist())


def _temporary_beside(target: str) -> Tuple[int, str]:
    """A new temporary file in the folder of ``target``: ``(fd, path)``. Its
    name is short whatever the target's, so a target name at the file
    system's length limit still gets one."""
    return tempfile.mkstemp(prefix=".", suffix=".tmp", dir=os.path.dirname(target))


def _umask() -> int:
    """The process's umask. Read from /proc where it can be, since setting it
    to read it back would race with files other threads create meanwhile."""
    with contextlib.suppress(OSError, ValueError, IndexError):
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _mode_for(target: str) -> int:
    """The permission bits a file written to ``target`` gets: those of the
    regular file it replaces, else what ``open(target, "w")`` would give a new
    file (0o666 less the umask)."""
    with contextlib.suppress(OSError):
        st = os.stat(target)
        if stat.S_ISREG(st.st_mode):
            return st.st_mode & 0o777
    return 0o666 & ~_umask()


def _atomic_write(path: str, write: Callable[[str], None]) -> None:
    """``write`` a temporary file beside ``path``, then put it in its place:
    ``path`` holds either its old content or the whole new one. A symlink
    stays a link: the file it points to is the one replaced. A file replaced
    keeps its permission bits; a new one gets those ``open`` would give it."""
    target = os.path.realpath(path)
    mode = _mode_for(target)
    fd, tmp = _temporary_beside(target)
    try:
        try:
            os.fchmod(fd, mode)
        finally:
            os.close(fd)
        write(tmp)
        os.replace(tmp, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(tmp)
        raise


def _image_datasets(dataset: str, input_shape: Sequence[int], data_root: str, download: bool):
    from torchvision import datasets, transforms

    transform = transforms.Compose([
        transforms.Resize(tuple(input_shape[2:])),
        transforms.ToTensor(),
        transforms.Normalize(_IMAGENET_MEAN, _IMAGENET_STD),
    ])
    if dataset == "cifar100":
        return (datasets.CIFAR100(data_root, train=True, transform=transform, download=download),
                datasets.CIFAR100(data_root, train=False, transform=transform, download=download))
    return (datasets.Flowers102(data_root, split="train", transform=transform, download=download),
            datasets.Flowers102(data_root, split="test", transform=transform, download=download))


def _clean_field(text: str) -> str:
    return text.replace("\t", " ").replace("\r", " ").replace("\n", " ")


def _download_sst2(folder: str) -> None:
    try:
        from datasets import load_dataset
    except ImportError:
        raise ImportError("Downloading SST-2 needs the datasets package: pip install veltranox[data]")
    glue = load_dataset("glue", "sst2")
    os.makedirs(folder, exist_ok=True)
    for split, filename in (("train", "train.tsv"), ("validation", "dev.tsv")):
        rows = glue[split]
        lines = ["sentence\tlabel\n"]
        lines += [f"{_clean_field(s)}\t{int(label)}\n" for s, label in zip(rows["sentence"], rows["label"])]

        def write(tmp, lines=lines):
            with open(tmp, "w", encoding="utf-8", newline="") as f:
                f.writelines(lines)

        _atomic_write(os.path.join(folder, filename), write)


def _read_sst2(path: str) -> Tuple[List[str], List[int]]:
    """Sentences and labels of a GLUE SST-2 file (tab-separated, with a header)."""
    with open(path, encoding="utf-8", newline="") as f:
        header = f.readline().rstrip("\r\n").split("\t")
        if "sentence" not in header or "label" not in header:
            raise ValueError(f"{path}: the header must name the columns 'sentence' and 'label', got {header}")
        sentence_col, label_col = header.index("sentence"), header.index("label")
        sentences, labels = [], []
        for line in f:
            line = line.rstrip("\r\n")
            if not line:
                continue
            fields = line.split("\t")
            sentences.append(fields[sentence_col])
            labels.append(int(fields[label_col]))
    return sentences, labels


def _sst2_dataset(path: str, tokenizer, seq_len: int, n: Optional[int]) -> TensorDataset:
    sentences, labels = _read_sst2(path)
    keep = _sample_indices(len(sentences), n)
    if keep is not None:
        sentences = [sentences[i] for i in keep]
        labels = [labels[i] for i in keep]
    encoded = tokenizer(sentences, padding="max_length", truncation=True, max_length=seq_len, return_tensors="pt")
    return TensorDataset(encoded["input_ids"], torch.tensor(labels, dtype=torch.long))


def _sst2_loaders(model_name: str, seq_len: int, folder: str, download: bool, train_sample, test_sample,
                  batch_size: int):
    if model_name not in _TOKENIZERS:
        raise ValueError(f"No tokenizer is known for '{model_name}'")
    files = [os.path.join(folder, name) for name in ("train.tsv", "dev.tsv")]
    if download and not all(os.path.isfile(path) for path in files):
        _download_sst2(folder)
    from transformers import AutoTokenizer

    tokenizer = AutoTokenizer.from_pretrained(_TOKENIZERS[model_name])
    if model_name in _PADS_WITH_EOS:
        tokenizer.pad_token = tokenizer.eos_token
    train = _sst2_dataset(files[0], tokenizer, seq_len, train_sample)
    test = _sst2_dataset(files[1], tokenizer, seq_len, test_sample)
    return (DataLoader(train, batch_size=batch_size, shuffle=True),
            DataLoader(test, batch_size=batch_size, shuffle=False))


def _subset(dataset, n: Optional[int]):
    keep = _sample_indices(len(dataset), n)
    return dataset if keep is None else Subset(dataset, keep)


def setup_data_for_model(
    model_name: str,
    train_sample: Optional[int] = None,
    test_sample: Optional[int] = 500,
    batch_size: int = 32,
    device: str = "cpu",
    data_root: str = "data",
    download: bool = False,
) -> Tuple[DataLoader, DataLoader]:
    """Training and test loaders of the data set that the registry pairs with ``model_name``.

    cifar100 and flowers102 (torchvision's CIFAR100 train/test and
    Flowers102 "train"/"test") are resized to the model's input size and
    normalised with the ImageNet statistics. sst2 is read from
    ``<data_root>/SST-2/train.tsv`` and ``dev.tsv`` (the test split) and
    tokenized with the model's tokenizer, padded and cut to the model's
    sequence length.

    ``train_sample``/``test_sample``: keep that many samples, drawn with a
    fixed seed so every call keeps the same ones (None: all). Only the
    training loader shuffles. Batches stay on the CPU whatever ``device``
    is; the loops that use them move them.

    The data set is looked for under ``data_root``; ``download=True`` fetches
    it there when missing (SST-2 needs the ``datasets`` package).
    """
    _check_sample(train_sample)
    _check_sample(test_sample)
    from veltranox.zoo import get_model_meta

    meta = get_model_meta(model_name)
    dataset = meta["dataset"]
    if dataset not in _DATA_FOLDERS:
        raise ValueError(f"No data set set-up is known for '{dataset}'")
    folder = os.path.join(data_root, _DATA_FOLDERS[dataset])
    if not download and not os.path.isdir(folder):
        raise FileNotFoundError(
            f"Data set '{dataset}' not found in {os.path.abspath(folder)}. Put it there, or call "
            f"setup_data_for_model(..., download=True) once.")
    if dataset == "sst2":
        return _sst2_loaders(model_name, meta["input_shape"][1], folder, download, train_sample, test_sample,
                             batch_size)
    train, test = _image_datasets(dataset, meta["input_shape"], data_root, download)
    return (DataLoader(_subset(train, train_sample), batch_size=batch_size, shuffle=True),
            DataLoader(_subset(test, test_sample), batch_size=batch_size, shuffle=False))


# ---------------------------------------------------------------------------
# Checkpoints of the registered models


def _build_for_checkpoint(model_name: str, meta: dict) -> nn.Module:
    """The registered architecture without pretrained weights, with the zoo
    model's state-dict keys, ready for a checkpoint."""
    if meta["task"] != "image_classification":
        from veltranox import zoo

        return zoo.load_model(model_name, num_classes=meta["num_classes"])
    import torchvision

    extra = {}
    if model_name == "inception_v3":
        # The pretrained build normalises its input itself; the checkpoint's
        # weights expect that.
        extra = {"aux_logits": False, "init_weights": False, "transform_input": True}
    return torchvision.models.get_model(model_name, weights=None, num_classes=meta["num_classes"], **extra)


def _fine_tune(model: nn.Module, train_loader, epochs: int, lr: float, device: str) -> None:
    from tqdm.auto import tqdm

    model.to(device)
    model.train()
    optimizer = torch.optim.Adam(model.parameters(), lr=lr)
    loss_fn = nn.CrossEntropyLoss()
    bar = tqdm(range(epochs), desc="Fine-tune")
    for _ in bar:
        total, batches = 0.0, 0
        for inputs, labels in train_loader:
            inputs, labels = inputs.to(device), labels.to(device)
            optimizer.zero_grad()
            loss = loss_fn(model(inputs), labels)
            loss.backward()
            optimizer.step()
            total += loss.item()
            batches += 1
        bar.set_postfix(loss=f"{total / max(batches, 1):.4f}")


def _names_no_file(path) -> bool:
    """Whether ``path`` stands for something other than a regular file once
    symlinks are followed: a folder, a device, a FIFO, a socket, or a link
    that loops (to itself, or through others back to itself). Nothing there,
    a dangling link included, is not: a file can be written there."""
    try:
        return not stat.S_ISREG(os.stat(path).st_mode)
    except OSError as error:
        return error.errno == errno.ELOOP
    except ValueError:  # an embedded NUL: the save reports it
        return False


def _refuse_non_file_path(model_path) -> None:
    """Refuse a ``model_path`` that cannot name a checkpoint file: empty, a
    folder (existing, or named by a trailing separator or a last component
    of ``.`` or ``..``), a symlink loop, or anything else that exists but is
    not a regular file once symlinks are followed (a device, a FIFO, a
    socket). Saving over such a path would replace it, ``/dev/null`` or the
    looping link included."""
    name = os.path.basename(os.fspath(model_path)) if model_path else ""
    if os.fsdecode(name) in ("", os.curdir, os.pardir) or _names_no_file(model_path):
        raise ValueError(f"model_path must name a checkpoint file, got {model_path!r}")


def _ensure_saveable(model_path) -> None:
    """Make the folders of ``model_path`` and create and remove the save's
    temporary file there, so that a folder where the checkpoint cannot be
    written raises its ``OSError`` now, not after the training."""
    target = os.path.realpath(model_path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    fd, tmp = _temporary_beside(target)
    os.close(fd)
    os.remove(tmp)


def _check_checkpoint_path(model_path, force_retrain: bool = False) -> None:
    """The checks a checkpoint path passes before any model is built or any
    data loaded: it names a file (``ValueError`` otherwise) and, when the
    checkpoint is to be trained and written (missing, or ``force_retrain``),
    it can be written (its ``OSError`` otherwise)."""
    _refuse_non_file_path(model_path)
    if force_retrain or not os.path.isfile(model_path):
        _ensure_saveable(model_path)


# How torch's weights-only loader refuses a pickle that refers to code (a
# class or function it would have to import): it names the global.
_REFUSED_CODE = re.compile(r"\bGLOBAL \S+")


def _load_checkpoint(model: nn.Module, model_path, model_name: str) -> None:
    """Load the state dict at ``model_path`` into ``model``, strictly.

    A file that cannot be (empty, cut short, not a checkpoint, the state dict
    of another model) raises a ``RuntimeError`` that names it and says how to
    go on, chained from the loader's own error; the file is left as it is. A
    pickle that refers to code stays refused as torch refuses it, and a file
    that cannot be opened raises its ``OSError``, which names it already.
    """
    try:
        state = torch.load(model_path, map_location="cpu", weights_only=True)
    except OSError:
        raise
    except Exception as error:
        if isinstance(error, pickle.UnpicklingError) and _REFUSED_CODE.search(str(error)):
            raise
        raise _unloadable(model_path, model_name, "it is not a complete checkpoint file") from error
    try:
        model.load_state_dict(state)
    except Exception as error:
        raise _unloadable(model_path, model_name, "it does not hold this model's state dict") from error


def _unloadable(model_path, model_name: str, reason: str) -> RuntimeError:
    """The error for a checkpoint file that cannot be loaded: it names the
    file, why (an empty file said as such) and the two ways on."""
    with contextlib.suppress(OSError):
        if os.path.getsize(model_path) == 0:
            reason = "the file is empty"
    return RuntimeError(
        f"Checkpoint {os.fspath(model_path)!r} cannot be loaded into '{model_name}': {reason}. Delete it, or "
        f"pass force_retrain=True to train the model again and overwrite it.")


def load_or_train_from_registry(
    model_name: str,
    train_loader: DataLoader,
    test_loader: DataLoader,
    model_path: str,
    epochs: int = 10,
    lr: float = 0.001,
    device: str = "cpu",
    force_retrain: bool = False,
) -> nn.Module:
    """The registered model ``model_name``, from its checkpoint or fine-tuned.

    When ``model_path`` is an existing file and ``force_retrain`` is false,
    the architecture is built without pretrained weights (no download for an
    image model) and the checkpoint, a state dict, is loaded strictly; a file
    that cannot be loaded into the model raises a ``RuntimeError`` that names
    it (delete it, or pass ``force_retrain=True``), and one that pickles code
    is refused. Otherwise the model is built with its pretrained weights,
    fine-tuned for ``epochs`` epochs (Adam at ``lr``, cross-entropy), its test
    accuracy printed, and its state dict saved to ``model_path``, atomically
    (through a symlink, to the file it points to). A file replaced keeps its
    permission bits; a new one gets what ``open`` would give it.

    Before any work, a ``model_path`` that names no file (empty, a folder, a
    last component ``.`` or ``..``, a device, a FIFO, a symlink loop) raises
    ``ValueError``, and a checkpoint that is to be written where it cannot be
    raises the ``OSError`` of that folder.

    Returns the model on ``device``, in eval mode.
    """
    _refuse_non_file_path(model_path)
    from veltranox import zoo

    meta = zoo.get_model_meta(model_name)
    if os.path.isfile(model_path) and not force_retrain:
        model = _build_for_checkpoint(model_name, meta)
        _load_checkpoint(model, model_path, model_name)
        print(f"  [Checkpoint] Loaded '{model_name}' from {model_path}")
        return model.to(device).eval()

    _ensure_saveable(model_path)
    model = zoo.load_model(model_name, num_classes=meta["num_classes"])
    if model_name == "inception_v3":
        # As the reload above builds it, whichever way this model was built.
        model.transform_input = True
    _fine_tune(model, train_loader, epochs, lr, device)
    accuracy = measure_accuracy(model, test_loader, device)
    print(f"  [Fine-tune] '{model_name}' test accuracy after {epochs} epoch(s): {accuracy:.2f}%")
    _atomic_write(model_path, lambda tmp: torch.save(model.state_dict(), tmp))
    print(f"  [Checkpoint] Saved '{model_name}' to {model_path}")
    return model.to(device).eval()
