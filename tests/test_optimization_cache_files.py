"""What both searches make of the file at cache_path: a file that is no search cache is kept aside and never
trusted, and an entry is taken as measured only when it is complete and finite."""

import json
import math

import pytest

import veltranox.optimization as optimization
from path_fixtures import link_loop, links_kept
from search_fixtures import EpsLandscape, PruneLandscape, lines

# Each search with a budget that runs all of its phases, and the number of evaluations that takes.
SEARCHES = {"epsilon": (EpsLandscape, 5, 5), "pruning": (PruneLandscape, 8, 7)}
MEASURES = ("score", "accuracy", "size_mb", "latency_ms")


@pytest.fixture(params=list(SEARCHES))
def land(request, monkeypatch, tmp_path):
    cls, trials, evaluations = SEARCHES[request.param]
    land = cls(monkeypatch, tmp_path, lambda point: 1.5)
    land.trials, land.evaluations = trials, evaluations
    return land


def _planted(land, fingerprint):
    """The land's own cache file of a finished search, every score raised to 999, with `fingerprint` in place of
    the one the search wrote (removed when it is `...`): as JSON text."""
    land.run(num_trials=land.trials)
    saved = land.file()
    for key, entry in saved.items():
        if key != "_fingerprint":
            entry["score"] = 999.0
    if fingerprint is ...:
        del saved["_fingerprint"]
    else:
        saved["_fingerprint"] = fingerprint
    return json.dumps(saved)


@pytest.mark.parametrize("make_text", [
    lambda land: "[1, 2]",
    lambda land: "3",
    lambda land: '{"0.5": {"score": 999.0, "accuracy": 99.0, "size_mb": 0.1, "latency_ms": 0.1}}',
    lambda land: _planted(land, ...),
    lambda land: _planted(land, "x"),
    lambda land: _planted(land, None),
    lambda land: _planted(land, 5),
], ids=["list", "number", "someone else's object", "planted, no fingerprint", "text fingerprint",
        "null fingerprint", "number fingerprint"])
@pytest.mark.parametrize("taken", [False, True], ids=["first aside", "second aside"])
def test_a_file_that_is_no_search_cache_is_kept_aside_and_never_trusted(land, capsys, make_text, taken):
    text = make_text(land)
    land.path.write_text(text)
    if taken:
        (land.path.parent / "cache.json.corrupt").write_text("set aside before")
    aside = land.path.parent / ("cache.json.corrupt.1" if taken else "cache.json.corrupt")
    capsys.readouterr()
    land.evaluated.clear()

    optimal, all_results, _ = land.run(num_trials=land.trials)

    out = lines(capsys)
    warnings = [line for line in out if "Cache file" in line]
    tag = "ε-search" if isinstance(land, EpsLandscape) else "prune-search"
    assert warnings == [f"  [{tag}] ⚠️  Cache file {land.path} is not a search cache — moved to {aside}; "
                        "starting with an empty cache."]
    assert aside.read_text() == text
    assert len(land.evaluated) == land.evaluations
    assert all(r["score"] == 1.5 for k, r in all_results.items() if k != "warning")
    assert optimal is not None and "_fingerprint" in land.file()


def test_a_file_that_cannot_be_set_aside_is_neither_used_nor_overwritten(land, monkeypatch, capsys):
    text = _planted(land, ...)
    land.path.write_text(text)
    capsys.readouterr()
    land.evaluated.clear()

    def refuse(source, target):
        raise PermissionError(13, "Permission denied")

    monkeypatch.setattr(optimization.os, "replace", refuse)
    land.run(num_trials=land.trials)
    warnings = [line for line in lines(capsys) if "Cache file" in line]
    assert len(warnings) == 1 and warnings[0].endswith(
        "is not a search cache and could not be moved aside ([Errno 13] Permission denied) — starting with an "
        "empty cache and saving nothing.")
    assert len(land.evaluated) == land.evaluations
    assert land.path.read_text() == text and sorted(p.name for p in land.path.parent.iterdir()) == ["cache.json"]


@pytest.mark.parametrize("damage", [
    lambda entry: entry.pop("latency_ms"),
    lambda entry: entry.pop("size_mb"),
    lambda entry: entry.update(accuracy=math.nan),
    lambda entry: entry.update(accuracy=math.inf),
    lambda entry: entry.update(score=math.nan),
    lambda entry: entry.update(score=math.inf),
    lambda entry: entry.update(size_mb=math.nan),
    lambda entry: entry.update(size_mb=-math.inf),
], ids=["no latency", "no size", "nan accuracy", "infinite accuracy", "nan score", "infinite score", "nan size",
        "-infinite size"])
def test_a_damaged_entry_is_measured_again(land, capsys, damage):
    land.run(num_trials=land.trials)
    saved = land.file()
    key = next(k for k in saved if k != "_fingerprint")
    damage(saved[key])
    land.path.write_text(json.dumps(saved))
    land.evaluated.clear()

    optimal, all_results, _ = land.run(num_trials=land.trials)

    assert len(land.evaluated) == 1 and "Cache file" not in capsys.readouterr().out
    assert all(math.isfinite(all_results[key][m]) for m in MEASURES)
    assert all(math.isfinite(land.file()[key][m]) for m in MEASURES)
    assert optimal is not None


@pytest.mark.parametrize("kind", ["self link", "link pair"])
def test_a_looping_cache_link_is_never_read_set_aside_or_replaced(land, capsys, kind):
    land.path, links = link_loop(land.path.parent, kind)
    for _ in range(2):
        land.evaluated.clear()
        optimal, _, _ = land.run(num_trials=land.trials)
        # Nothing persisted: the second run measures everything again.
        assert len(land.evaluated) == land.evaluations and optimal is not None
    assert "Cache file" not in capsys.readouterr().out
    assert links_kept(links) and sorted(p.name for p in land.path.parent.iterdir()) == sorted(
        link.name for link in links)
