"""The JSON evaluation cache: layout, round trip, folders, and files that cannot be written or read."""

import json
import math
import os
import types

import pytest
import torch

import veltranox.optimization as optimization
from veltranox.optimization import _load_cache, _save_cache


def _files(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*"))


def test_nan_entry_layout_is_six_lines_without_final_newline(tmp_path):
    path = tmp_path / "cache.json"
    assert _save_cache({"0.5": {"epsilon": 0.5, "score": float("nan")}}, str(path)) is None
    assert path.read_bytes() == b'{\n  "0.5": {\n    "epsilon": 0.5,\n    "score": NaN\n  }\n}'
    loaded = _load_cache(str(path))
    assert list(loaded) == ["0.5"] and loaded["0.5"]["epsilon"] == 0.5
    assert math.isnan(loaded["0.5"]["score"])


def test_round_trip_keeps_order_escapes_non_ascii_and_lists_tuples(tmp_path):
    path = tmp_path / "cache.json"
    cache = {
        "0.8333": {"epsilon": 0.8333, "phase": "ternary", "note": "ε→✓", "shape": (1, 3), "lr": 5e-05},
        "0.1667": {"epsilon": 0.1667, "accuracy": 91.25, "latency_ms": None, "ok": True, "nested": {"b": 1, "a": []}},
        "_fingerprint": {"model": "x"},
    }
    before = json.dumps(cache)
    _save_cache(cache, str(path))
    assert json.dumps(cache) == before
    text = path.read_bytes()
    assert text.isascii() and b"\\u03b5\\u2192\\u2713" in text and b"5e-05" in text
    loaded = _load_cache(str(path))
    assert list(loaded) == list(cache)
    assert [list(v) for v in loaded.values()] == [list(v) for v in cache.values()]
    assert loaded["0.8333"]["shape"] == [1, 3] and loaded["0.8333"]["note"] == "ε→✓"
    assert loaded["0.1667"] == cache["0.1667"]
    assert loaded is not _load_cache(str(path))


def test_save_creates_missing_folders_and_rewrites_whole(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    _save_cache({"a": {"x": 1}, "b": {"x": 2}}, "runs/a/cache.json")
    _save_cache({"c": {"x": 3}}, "runs/a/cache.json")
    assert _files(tmp_path) == ["runs", "runs/a", "runs/a/cache.json"]
    assert json.loads((tmp_path / "runs/a/cache.json").read_text()) == {"c": {"x": 3}}


@pytest.mark.parametrize("path", ["", None])
def test_empty_path_saves_nothing_and_loads_empty(tmp_path, monkeypatch, path):
    monkeypatch.chdir(tmp_path)
    assert _save_cache({"a": {"x": 1}}, path) is None
    assert _files(tmp_path) == []
    assert _load_cache(path) == {}


def test_save_under_a_file_creates_nothing(tmp_path):
    (tmp_path / "plain").write_text("keep")
    assert _save_cache({"a": {"x": 1}}, str(tmp_path / "plain" / "cache.json")) is None
    assert _files(tmp_path) == ["plain"] and (tmp_path / "plain").read_text() == "keep"


def _circular():
    entry = {"epsilon": 0.5}
    entry["self"] = entry
    return entry


@pytest.mark.parametrize("bad", [torch.tensor([1.0]), {1, 2}, _circular()], ids=["tensor", "set", "circular"])
def test_unserialisable_cache_leaves_the_previous_file_byte_for_byte(tmp_path, bad):
    path = tmp_path / "cache.json"
    _save_cache({"0.5": {"epsilon": 0.5}}, str(path))
    before = path.read_bytes()
    cache = {"0.5": {"epsilon": 0.5}, "0.6": {"value": bad}}
    assert _save_cache(cache, str(path)) is None
    assert path.read_bytes() == before
    assert _files(tmp_path) == ["cache.json"]
    assert cache["0.6"]["value"] is bad


def test_failed_replace_removes_the_temporary_file(tmp_path):
    target = tmp_path / "taken"
    target.mkdir()
    (target / "inside").write_text("keep")
    assert _save_cache({"a": {"x": 1}}, str(target)) is None
    assert _files(tmp_path) == ["taken", "taken/inside"]


def test_failure_in_writing_keeps_the_previous_file(tmp_path, monkeypatch):
    path = tmp_path / "cache.json"
    _save_cache({"a": {"x": 1}}, str(path))
    before = path.read_bytes()

    seen = []

    def full_disk(source, target):
        seen.append((source, target, open(source).read()))
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(optimization, "os", types.SimpleNamespace(
        path=optimization.os.path, makedirs=optimization.os.makedirs, getpid=optimization.os.getpid,
        replace=full_disk, remove=optimization.os.remove))
    assert _save_cache({"b": {"x": 2}}, str(path)) is None
    assert seen == [(f"{path}.{os.getpid()}.tmp", str(path), '{\n  "b": {\n    "x": 2\n  }\n}')]
    assert path.read_bytes() == before
    assert _files(tmp_path) == ["cache.json"]


@pytest.mark.parametrize("content", [b"{", b"", b'{"a": {"x": 1},}', b"\xff\xfe{}"],
                         ids=["open brace", "empty", "trailing comma", "undecodable"])
def test_unparsable_file_is_set_aside_and_not_overwritten(tmp_path, content):
    path = tmp_path / "cache.json"
    path.write_bytes(content)
    (tmp_path / "cache.json.corrupt").write_bytes(b"older")
    assert _load_cache(str(path)) == {}
    assert _files(tmp_path) == ["cache.json.corrupt"]
    assert (tmp_path / "cache.json.corrupt").read_bytes() == content
    _save_cache({"a": {"x": 2}}, str(path))
    assert (tmp_path / "cache.json.corrupt").read_bytes() == content
    assert _load_cache(str(path)) == {"a": {"x": 2}}


def test_unopenable_paths_load_empty_and_rename_nothing(tmp_path):
    (tmp_path / "folder").mkdir()
    assert _load_cache(str(tmp_path / "missing.json")) == {}
    assert _load_cache(str(tmp_path / "folder")) == {}
    assert _load_cache(tmp_path / "missing.json") == {}
    assert _files(tmp_path) == ["folder"]


@pytest.mark.parametrize("content", ["[]", '"text"', "3", "2.5", "true", "false", "null", "[{\"a\": 1}]"])
def test_top_level_other_than_an_object_loads_empty_and_stays(tmp_path, content):
    path = tmp_path / "cache.json"
    path.write_text(content)
    result = _load_cache(str(path))
    assert result == {} and type(result) is dict
    assert path.read_text() == content


def test_load_keeps_object_members_in_file_order_and_drops_failures(tmp_path):
    path = tmp_path / "cache.json"
    path.write_text(json.dumps({
        "0.5": {"epsilon": 0.5, "score": 1.2},
        "list": [1, 2],
        "number": 3,
        "null": None,
        "text": "x",
        "0.2|1.0|1|0.0001|1": {"score": 0.0, "failed": True},
        "0.3": {"score": 1.0, "failed": False},
        "_fingerprint": {"model": "cnn"},
        "0.1": {},
    }))
    loaded = _load_cache(str(path))
    assert list(loaded.items()) == [
        ("0.5", {"epsilon": 0.5, "score": 1.2}),
        ("0.3", {"score": 1.0, "failed": False}),
        ("_fingerprint", {"model": "cnn"}),
        ("0.1", {}),
    ]


def test_duplicate_names_keep_the_later_value(tmp_path):
    path = tmp_path / "cache.json"
    path.write_text('{"a": {"x": 1}, "b": {"x": 2}, "a": {"x": 3}}')
    assert list(_load_cache(str(path)).items()) == [("a", {"x": 3}), ("b", {"x": 2})]


@pytest.mark.parametrize("function", ["load", "dumps"])
def test_interrupts_pass_through(tmp_path, monkeypatch, function):
    path = tmp_path / "cache.json"
    path.write_text("{}")

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(optimization, "json", types.SimpleNamespace(**{function: interrupted}))
    with pytest.raises(KeyboardInterrupt):
        if function == "load":
            _load_cache(str(path))
        else:
            _save_cache({"a": {}}, str(path))
    assert _files(tmp_path) == ["cache.json"]
