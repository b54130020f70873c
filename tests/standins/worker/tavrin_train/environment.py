"""Stand-in module tavrin_train.environment: what this interpreter really has, as one JSON value.

With a scenario it plays it instead (see the README). "packages" holds every distribution the
interpreter finds, by its normalised name (lower case, runs of "-", "_" and "." as one "-"), with
its version; with "--size" it adds the bytes that the interpreter's virtual environment takes on
disk (0 outside one)."""

import importlib.metadata
import json
import os
import platform
import re
import sys

from tavrin_train._worker import _scenario, play


def _size(folder):
    total = 0
    for root, _dirs, files in os.walk(folder):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def _packages():
    found = {}
    for dist in importlib.metadata.distributions():
        name = dist.metadata["Name"]
        if name:
            found[re.sub(r"[-_.]+", "-", name).lower()] = dist.version
    return dict(sorted(found.items()))


def report(sized):
    try:
        import numpy

        numpy_version = numpy.__version__
    except ImportError:
        numpy_version = None
    found = {
        "python": platform.python_version(),
        "executable": sys.executable,
        "numpy": numpy_version,
        "packages": _packages(),
    }
    if sized:
        # An interpreter outside a virtual environment has none of its own to measure.
        found["size"] = _size(sys.prefix) if sys.prefix != sys.base_prefix else 0
    return found


if __name__ == "__main__":
    steps = _scenario("environment")
    if steps is not None:
        play("environment", sys.argv[1:], steps)
    else:
        sys.stdout.write(json.dumps(report("--size" in sys.argv[1:])) + "\n")
