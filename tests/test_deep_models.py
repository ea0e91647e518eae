"""Module trees deeper than the interpreter's recursion limit.

The walks over a model's children recurse in C++; without a depth guard a
deep enough tree overflows the C stack and kills the process. They must
raise RecursionError instead, as Python code would. The run happens in a
child process, so that a regression cannot take the test session down.
"""

import subprocess
import sys
import textwrap

SCRIPT = textwrap.dedent("""
    import gc
    from torch import nn
    import veltranox.compression as C

    class Shallow(nn.Sequential):
        # Copying and mode switches are cheap for this root, so that the
        # techniques' own walks, not Python's, meet the deep tree.
        def __deepcopy__(self, memo):
            return self

        def train(self, mode=True):
            return self

    gc.disable()  # building the chain is quadratic with the collector on
    chain = nn.Linear(2, 2)
    for _ in range(50_000):
        chain = nn.Sequential(chain)
    root = Shallow(chain)

    for name in ("_manual_dynamic_quantize", "apply_bn_fusion", "apply_low_rank_factorization"):
        try:
            getattr(C, name)(root)
        except RecursionError:
            print(name, "RecursionError")
        else:
            print(name, "returned")
""")


def test_deep_module_trees_raise_recursion_error_instead_of_crashing():
    done = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = [line for line in done.stdout.splitlines() if line.endswith(("RecursionError", "returned"))]
    assert lines == [
        "_manual_dynamic_quantize RecursionError",
        "apply_bn_fusion RecursionError",
        "apply_low_rank_factorization RecursionError",
    ]
