"""Plain Python functions to compare the package's function objects with.

The package's functions are C++ objects that must look and bind like a Python
``def``; these helpers build the ``def`` and compare the two.
"""

import inspect
import subprocess
import sys
import textwrap

import pytest


def reference(qualname, params, result):
    """A plain Python function with the parameter list ``params`` (annotations
    as texts) and the return annotation text ``result`` (None: no return
    annotation)."""
    name = qualname.rpartition(".")[2]
    namespace = {}
    returns = f" -> {result!r}" if result is not None else ""
    exec(f"def {name}({params}){returns}: pass", namespace)
    fn = namespace[name]
    fn.__qualname__ = qualname
    return fn


def bad_calls(ref):
    """Calls that the binding of ``ref`` rejects: too few, too many, twice, unknown keywords."""
    params = list(inspect.signature(ref).parameters.values())
    positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    takes_kwargs = any(p.kind is p.VAR_KEYWORD for p in params)
    calls = [((), {}), (tuple(range(len(positional) + 1)), {}), ((0,), {positional[0].name: 0})]
    if not takes_kwargs:
        calls.append(((), {"bogus": 1}))
        calls.append((tuple(range(len(positional) + 2)), {"bogus": 1}))
    return calls


def assert_same_type_errors(fn, ref):
    """Every bad call raises from ``fn`` the TypeError, word for word, that it raises from ``ref``."""
    for args, kwargs in bad_calls(ref):
        with pytest.raises(TypeError) as expected:
            ref(*args, **kwargs)
        with pytest.raises(TypeError) as got:
            fn(*args, **kwargs)
        assert str(got.value) == str(expected.value), (args, kwargs)


def run_python(code, cwd=None):
    """Runs ``code`` (dedented) in a fresh interpreter with this environment."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=300, cwd=cwd)
