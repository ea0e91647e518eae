"""Running a report plot without writing files, and reading what it drew.

``Capture`` replaces ``plt.tight_layout`` and ``plt.savefig`` with recorders
and ``plt.close`` with a spy that keeps the figure open, so a test can inspect
the axes of the figure that was just drawn. Everything the spy kept is really
closed at the end.
"""

import contextlib

import pytest

import matplotlib.colors as mcolors
import matplotlib.pyplot as plt


class Capture:
    def __init__(self):
        self.layouts = []  # (args, kwargs) of every plt.tight_layout call
        self.saved = []    # (args, kwargs) of every plt.savefig call
        self.closed = []   # the figures passed to plt.close, in order

    @property
    def fig(self):
        assert len(self.closed) == 1, self.closed
        return self.closed[0]

    @property
    def axes(self):
        return self.fig.axes[:4]


@contextlib.contextmanager
def capture(monkeypatch):
    cap = Capture()
    real_close = plt.close
    monkeypatch.setattr(plt, "tight_layout", lambda *args, **kwargs: cap.layouts.append((args, kwargs)))
    monkeypatch.setattr(plt, "savefig", lambda *args, **kwargs: cap.saved.append((args, kwargs)))
    monkeypatch.setattr(plt, "close", lambda fig=None: cap.closed.append(fig))
    try:
        yield cap
    finally:
        monkeypatch.setattr(plt, "close", real_close)
        for fig in cap.closed:
            real_close(fig)


def check_bad_call(fn, reference, args, kwargs, monkeypatch):
    """``fn`` raises the TypeError that a plain Python ``reference`` raises, before any figure."""
    with pytest.raises(TypeError) as expected:
        reference(*args, **kwargs)
    made = []
    monkeypatch.setattr(plt, "subplots", lambda *a, **k: made.append(a))
    with pytest.raises(TypeError) as got:
        fn(*args, **kwargs)
    assert str(got.value) == str(expected.value)
    assert made == []


def hex_color(color):
    return mcolors.to_hex(color, keep_alpha=False)


def texts(ax):
    return [t.get_text() for t in ax.texts]


def text_by_content(ax, content):
    found = [t for t in ax.texts if t.get_text() == content]
    assert len(found) == 1, (content, texts(ax))
    return found[0]


def legend_labels(ax):
    legend = ax.get_legend()
    return None if legend is None else [t.get_text() for t in legend.get_texts()]


def bar_rects(ax):
    """The rectangles of every bar container of ``ax``, in drawing order."""
    return [rect for container in ax.containers for rect in container]
