"""The main job, examples/digits_compression.py, as a user runs it."""

import os
import runpy
import subprocess
import sys

import pytest
import torch
from torch import nn

EXAMPLE = os.path.abspath(os.path.join(os.path.dirname(__file__), os.pardir, "examples", "digits_compression.py"))


def _message(reason):
    return f"Cannot load the trained DigitsCNN from digits_cnn.pt ({reason}). Delete it to train the network again."


# A checkpoint it cannot load ends the run with one line naming the file, before any work, and stays as it is.
@pytest.mark.parametrize("make,reason", [
    (lambda path: path.write_bytes(b"PK\x03\x04 cut short"), "it cannot be read as a checkpoint: RuntimeError"),
    (lambda path: torch.save(nn.Linear(2, 2).state_dict(), path), "it holds the weights of another network"),
    (lambda path: torch.save(nn.Linear(2, 2), path), "it cannot be read as a checkpoint: UnpicklingError"),
], ids=["cut short", "another network's", "pickled code"])
def test_an_unloadable_checkpoint_ends_the_run(tmp_path, monkeypatch, make, reason):
    monkeypatch.chdir(tmp_path)
    checkpoint = tmp_path / "digits_cnn.pt"
    make(checkpoint)
    content = checkpoint.read_bytes()
    example = runpy.run_path(EXAMPLE)
    with pytest.raises(SystemExit) as info:
        example["trained_model"](None)
    assert info.value.code == _message(reason)
    assert checkpoint.read_bytes() == content and os.listdir(tmp_path) == ["digits_cnn.pt"]


def test_an_empty_checkpoint_ends_the_run_with_one_line_and_status_1(tmp_path):
    (tmp_path / "digits_cnn.pt").write_bytes(b"")
    result = subprocess.run([sys.executable, EXAMPLE], cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert (result.returncode, result.stdout, result.stderr) == (1, "", _message("the file is empty") + "\n")
    assert (tmp_path / "digits_cnn.pt").read_bytes() == b"" and os.listdir(tmp_path) == ["digits_cnn.pt"]


def test_a_new_checkpoint_gets_the_mode_the_umask_gives(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    example = runpy.run_path(EXAMPLE)
    monkeypatch.setitem(example["trained_model"].__globals__, "train", lambda model, loader: model.eval())
    old = os.umask(0o027)
    try:
        example["trained_model"](torch.utils.data.TensorDataset(torch.zeros(2, 1, 8, 8), torch.zeros(2)))
    finally:
        os.umask(old)
    assert os.listdir(tmp_path) == ["digits_cnn.pt"] and os.stat("digits_cnn.pt").st_mode & 0o777 == 0o640
