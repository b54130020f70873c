"""Stand-in module tavrin_train.vision: "catalog" prints the ready models, one JSON line
{"models": [{"name", "task"}]}. A scenario keyed "vision" plays instead."""

import sys

from tavrin_train import _pictures, _worker

if __name__ == "__main__":
    steps = _worker._scenario("vision")
    if steps is not None or sys.argv[1:2] != ["catalog"]:
        _worker.main("vision")
    else:
        _worker.emit({"models": [{"name": name, "task": _pictures.task_of(name)}
                                 for name in _pictures.READY]})
