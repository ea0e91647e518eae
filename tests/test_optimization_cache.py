"""The JSON evaluation cache: layout, round trip, folders, and files that cannot be written or read."""

import json
import os
import types

import pytest
import torch

import veltranox.optimization as optimization
from path_fixtures import link_loop, links_kept, special_node
from veltranox.optimization import _load_cache, _save_cache


def _files(folder):
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*"))


def test_nan_entry_layout_is_six_lines_without_final_newline(tmp_path):
    path = tmp_path / "cache.json"
    assert _save_cache({"0.5": {"epsilon": 0.5, "score": float("nan")}}, str(path)) is None
    assert path.read_bytes() == b'{\n  "0.5": {\n    "epsilon": 0.5,\n    "score": NaN\n  }\n}'
    # A NaN score is written as it was measured, but never taken back as a
    # measurement: that entry is evaluated again.
    complete = {"epsilon": 0.5, "accuracy": 90.0, "size_mb": 1.0, "latency_ms": 2.0}
    _save_cache({"0.5": {**complete, "score": float("nan")}, "0.6": {**complete, "score": 1.5}}, str(path))
    assert b'"score": NaN' in path.read_bytes()
    assert list(_load_cache(str(path))) == ["0.6"]


def test_round_trip_keeps_order_escapes_non_ascii_and_lists_tuples(tmp_path):
    path = tmp_path / "cache.json"
    cache = {
        "0.8333": {"epsilon": 0.8333, "accuracy": 90, "size_mb": 1.5, "latency_ms": 2, "score": 1.5,
                   "phase": "ternary", "note": "ε→✓", "shape": (1, 3), "lr": 5e-05},
        "0.1667": {"epsilon": 0.1667, "accuracy": 91.25, "size_mb": 0.5, "latency_ms": 2, "score": 1.25,
                   "proxy_score": None, "ok": True, "nested": {"b": 1, "a": []}},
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
        seen.append((os.path.dirname(source), target, open(source).read()))
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(optimization.os, "replace", full_disk)
    assert _save_cache({"b": {"x": 2}}, str(path)) is None
    assert seen == [(str(tmp_path), str(path), '{\n  "b": {\n    "x": 2\n  }\n}')]
    assert path.read_bytes() == before
    assert _files(tmp_path) == ["cache.json"]


@pytest.mark.parametrize("content", [b"{", b"", b'{"a": {"x": 1},}', b"\xff\xfe{}"],
                         ids=["open brace", "empty", "trailing comma", "undecodable"])
def test_unparsable_file_is_set_aside_and_not_overwritten(tmp_path, content):
    path = tmp_path / "cache.json"
    path.write_bytes(content)
    assert _load_cache(str(path)) == {}
    assert _files(tmp_path) == ["cache.json.corrupt"]
    assert (tmp_path / "cache.json.corrupt").read_bytes() == content
    entry = {"score": 1.0, "accuracy": 90.0, "size_mb": 1.0, "latency_ms": 2.0}
    _save_cache({"a": entry}, str(path))
    assert (tmp_path / "cache.json.corrupt").read_bytes() == content
    assert _load_cache(str(path)) == {"a": entry}


def test_every_unparsable_file_is_kept_under_the_first_free_name(tmp_path):
    path = tmp_path / "cache.json"
    (tmp_path / "cache.json.corrupt.2").write_bytes(b"set aside by hand")
    for n in range(4):
        path.write_bytes(b"{broken %d" % n)
        assert _load_cache(str(path)) == {}
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {
        "cache.json.corrupt": b"{broken 0",
        "cache.json.corrupt.1": b"{broken 1",
        "cache.json.corrupt.2": b"set aside by hand",
        "cache.json.corrupt.3": b"{broken 2",
        "cache.json.corrupt.4": b"{broken 3",
    }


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
        "0.2|1.0|1|0.0001|1": {"score": 0.0, "accuracy": 0.0, "size_mb": 1, "latency_ms": 2, "failed": True},
        "0.3": {"score": 1.0, "accuracy": 90.0, "size_mb": 1, "latency_ms": 2, "failed": False},
        "_fingerprint": {"model": "cnn"},
        "0.1": {"score": 1.1, "accuracy": 91, "size_mb": 1, "latency_ms": 2},
    }))
    loaded = _load_cache(str(path))
    assert list(loaded.items()) == [
        ("0.3", {"score": 1.0, "accuracy": 90.0, "size_mb": 1, "latency_ms": 2, "failed": False}),
        ("_fingerprint", {"model": "cnn"}),
        ("0.1", {"score": 1.1, "accuracy": 91, "size_mb": 1, "latency_ms": 2}),
    ]


def test_duplicate_names_keep_the_later_value(tmp_path):
    path = tmp_path / "cache.json"
    m = '"size_mb": 1, "latency_ms": 2'
    path.write_text('{"a": {"score": 1, "accuracy": 1, %s}, "b": {"score": 2, "accuracy": 2, %s}, '
                    '"a": {"score": 3, "accuracy": 3, %s}}' % (m, m, m))
    extra = {"size_mb": 1, "latency_ms": 2}
    assert list(_load_cache(str(path)).items()) == [("a", {"score": 3, "accuracy": 3, **extra}),
                                                    ("b", {"score": 2, "accuracy": 2, **extra})]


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


# A member a search could not rank by is evaluated again, never a crash of
# every later run nor a winner it never measured.
COMPLETE = '"score": 1.2, "accuracy": 90.0, "size_mb": 2.0, "latency_ms": 3.0'


def _with(override):
    # The later of two equal names wins, so this replaces one measurement.
    return "{%s, %s}" % (COMPLETE, override)


@pytest.mark.parametrize("text", [
    '{}',
    '{"accuracy": 90.0, "size_mb": 2.0, "latency_ms": 3.0}',
    '{"score": 1.2, "size_mb": 2.0, "latency_ms": 3.0}',
    '{"score": 1.2, "accuracy": 90.0, "latency_ms": 3.0}',
    '{"score": 1.2, "accuracy": 90.0, "size_mb": 2.0}',
    _with('"score": "high"'),
    _with('"accuracy": null'),
    _with('"score": true'),
    _with('"accuracy": [90.0]'),
    _with('"size_mb": "1 MB"'),
    _with('"latency_ms": false'),
    _with('"latency_ms": null'),
    _with('"score": 1%s' % ("0" * 400)),
    _with('"accuracy": NaN'),
    _with('"accuracy": Infinity'),
    _with('"score": NaN'),
    _with('"score": Infinity'),
    _with('"size_mb": -Infinity'),
    _with('"latency_ms": NaN'),
    _with('"kl_divergence": NaN'),
    _with('"kl_divergence": "low"'),
    _with('"kl_divergence": true'),
], ids=["empty", "no score", "no accuracy", "no size", "no latency", "text score", "null accuracy", "bool score",
        "list accuracy", "text size", "bool latency", "null latency", "huge integer", "nan accuracy",
        "infinite accuracy", "nan score", "infinite score", "-infinite size", "nan latency", "nan kl", "text kl",
        "bool kl"])
def test_damaged_members_are_left_out(tmp_path, text):
    path = tmp_path / "cache.json"
    path.write_text('{"0.5": %s, "0.6": {"score": 1, "accuracy": 9e1, "size_mb": 2, "latency_ms": 0, '
                    '"kl_divergence": null}, "0.7": %s}' % (text, _with('"kl_divergence": 0.25')))
    loaded = _load_cache(str(path))
    assert list(loaded) == ["0.6", "0.7"]
    assert _files(tmp_path) == ["cache.json"]


@pytest.mark.parametrize("kind", ["device", "fifo"])
def test_paths_that_are_not_regular_files_are_never_read_set_aside_or_replaced(tmp_path, kind):
    import threading
    node, is_kind = special_node(tmp_path, kind)

    def release_a_blocked_reader():
        # Opening a FIFO for reading waits for a writer: a load that opens it
        # is let go after a while, so it fails here instead of hanging.
        try:
            os.close(os.open(node, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass

    timer = threading.Timer(5.0, release_a_blocked_reader)
    timer.start()
    try:
        assert _load_cache(str(node)) == {}
    finally:
        timer.cancel()
    assert _save_cache({"0.5": {"score": 1.0, "accuracy": 90.0}}, str(node)) is None
    assert is_kind(os.lstat(node).st_mode)
    assert _files(tmp_path) == [kind]


@pytest.mark.parametrize("kind", ["self link", "link pair"])
def test_a_looping_link_is_never_read_or_replaced(tmp_path, kind):
    path, links = link_loop(tmp_path, kind)
    assert _load_cache(str(path)) == {}
    assert _save_cache({"0.5": {"score": 1.0, "accuracy": 90.0}}, str(path)) is None
    assert links_kept(links) and sorted(os.listdir(tmp_path)) == sorted(link.name for link in links)


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_a_dangling_link_gets_the_folders_of_its_file(tmp_path, relative):
    real = tmp_path / "store" / "runs" / "real.json"
    link = tmp_path / "cache.json"
    os.symlink(os.path.join("store", "runs", "real.json") if relative else real, link)
    _save_cache({"a": {"x": 1}}, str(link))
    assert json.loads(real.read_text()) == {"a": {"x": 1}}
    assert os.path.islink(link) and _files(tmp_path) == ["cache.json", "store", "store/runs", "store/runs/real.json"]


def test_new_files_get_the_mode_open_gives_them(tmp_path):
    old = os.umask(0o027)
    try:
        _save_cache({"a": {"x": 1}}, str(tmp_path / "cache.json"))
        with open(tmp_path / "plain.json", "w"):
            pass
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "cache.json").st_mode & 0o777 == os.stat(tmp_path / "plain.json").st_mode & 0o777 == 0o640


@pytest.mark.parametrize("kind,mode", [("file", 0o600), ("file", 0o640), ("link", 0o600), ("relative link", 0o604),
                                       ("dangling link", None)])
def test_a_save_keeps_what_the_path_is(tmp_path, kind, mode):
    # A link stays a link whose file gets the content; a file replaced keeps its permission bits.
    store = tmp_path / "store"
    store.mkdir()
    real = store / "real.json"
    if mode is not None:
        real.write_text("{}")
        os.chmod(real, mode)
    path = real if kind == "file" else tmp_path / "cache.json"
    if kind != "file":
        os.symlink(real if kind != "relative link" else os.path.join("store", "real.json"), path)
    old = os.umask(0o022)
    try:
        _save_cache({"a": {"x": 1}}, str(path))
    finally:
        os.umask(old)
    assert json.loads(real.read_text()) == {"a": {"x": 1}}
    assert os.stat(real).st_mode & 0o777 == (0o644 if mode is None else mode)
    assert os.path.islink(path) is (kind != "file")
    assert _files(tmp_path) == (["store", "store/real.json"] if kind == "file" else
                                ["cache.json", "store", "store/real.json"])


def test_a_link_planted_at_the_temporary_names_is_never_followed(tmp_path, monkeypatch):
    # Whatever name the writer picks, a link already there makes it pick another.
    import tempfile
    victim = tmp_path / "victim"
    victim.write_text("keep")
    names = iter(["planted", "fresh"])
    monkeypatch.setattr(tempfile, "_get_candidate_names", lambda: names)
    os.symlink(victim, tmp_path / ".planted.tmp")
    _save_cache({"a": {"x": 1}}, str(tmp_path / "cache.json"))
    assert victim.read_text() == "keep"
    assert json.loads((tmp_path / "cache.json").read_text()) == {"a": {"x": 1}}


def test_threads_saving_one_file_never_leave_it_unparsable(tmp_path, monkeypatch):
    import builtins
    import threading
    import time

    path = tmp_path / "cache.json"
    caches = [{f"{t}.{i}": {"score": 1.0, "accuracy": float(i), "note": "x" * 2000} for i in range(20)}
              for t in range(2)]
    real_open = builtins.open

    class SlowFile:
        # Writes in small pieces with pauses, so writers sharing one temporary would interleave.
        def __init__(self, file):
            self._file = file

        def write(self, text):
            for start in range(0, len(text), 4096):
                self._file.write(text[start:start + 4096])
                self._file.flush()
                time.sleep(0.001)

        def __getattr__(self, name):
            return getattr(self._file, name)

    def slow_open(file, mode="r", *args, **kwargs):
        handle = real_open(file, mode, *args, **kwargs)
        return SlowFile(handle) if "w" in mode else handle

    monkeypatch.setattr(builtins, "open", slow_open)
    stop = threading.Event()
    failures = []

    def save(cache):
        for _ in range(15):
            _save_cache(cache, str(path))

    def read():
        while not stop.is_set():
            try:
                with real_open(path) as f:
                    json.load(f)
            except FileNotFoundError:
                pass
            except ValueError as e:
                failures.append(e)

    reader = threading.Thread(target=read)
    reader.start()
    writers = [threading.Thread(target=save, args=(c,)) for c in caches]
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    stop.set()
    reader.join()
    assert failures == []
    assert json.loads(path.read_text()) in caches
    assert _files(tmp_path) == ["cache.json"]


@pytest.mark.parametrize("replacement", [None, types.ModuleType("veltranox.optimization")], ids=["None", "other"])
def test_functions_read_their_own_module_whatever_sys_modules_holds(tmp_path, monkeypatch, replacement):
    import sys
    path = tmp_path / "cache.json"
    monkeypatch.setitem(sys.modules, "veltranox.optimization", replacement)
    entry = {"score": 1.0, "accuracy": 90.0, "size_mb": 1.0, "latency_ms": 2.0}
    _save_cache({"0.5": entry}, str(path))
    assert _load_cache(str(path)) == {"0.5": entry}
