"""Stand-in module tavrin_train.try_vision: "<spec> <picture> --conf <conf>". A ready model's spec
("ready:<name>") answers as vision_serve does for that one picture, after a progress line, and
{"error"} for a name it cannot load; any other spec is a run's checkpoint, tried as _tries.py says.
A scenario keyed "try_vision" plays instead."""

import sys

from tavrin_train import _pictures, _worker
from tavrin_train._tries import main

if __name__ == "__main__":
    steps = _worker._scenario("try_vision")
    args = sys.argv[1:]
    if steps is None and len(args) == 4 and args[2] == "--conf" and args[0].startswith("ready:"):
        spec, picture, conf = args[0], args[1], float(args[3])
        _worker.emit({"event": "loading", "model": spec})
        problem = _pictures.load_error(spec)
        _worker.emit({"error": problem} if problem else _pictures.answer(spec, picture, conf))
    else:
        main("try_vision")
