"""Stand-in module tavrin_train.try_vision: "<spec> <picture> --conf <conf>" answers as
vision_serve does for that one picture, after a progress line; {"error"} for a spec it cannot
load. A scenario keyed "try_vision" plays instead."""

import sys

from tavrin_train import _pictures, _worker

if __name__ == "__main__":
    steps = _worker._scenario("try_vision")
    args = sys.argv[1:]
    if steps is not None or len(args) != 4 or args[2] != "--conf":
        _worker.main("try_vision")
    else:
        spec, picture, conf = args[0], args[1], float(args[3])
        _worker.emit({"event": "loading", "model": spec})
        problem = _pictures.load_error(spec)
        _worker.emit({"error": problem} if problem else _pictures.answer(spec, picture, conf))
