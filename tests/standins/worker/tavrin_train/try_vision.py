"""Stand-in module tavrin_train.try_vision: "<weights> <picture> --conf <conf>". A ready model's name
("ready:<name>") answers as vision_serve does for that one picture, after a progress line, and
{"error"} for a name it cannot load; any other weights are a run's checkpoint, tried as _tries.py says.
A scenario keyed "try_vision" plays instead."""

import sys

from tavrin_train import _pictures, _worker
from tavrin_train._tries import main

if __name__ == "__main__":
    steps = _worker._scenario("try_vision")
    args = sys.argv[1:]
    if steps is None and len(args) == 4 and args[2] == "--conf" and args[0].startswith("ready:"):
        weights, picture, conf = args[0], args[1], float(args[3])
        _worker.emit({"event": "loading", "model": weights})
        problem = _pictures.load_error(weights)
        _worker.emit({"error": problem} if problem else _pictures.answer(weights, picture, conf))
    else:
        main("try_vision")
