"""Stand-in module tavrin_train.vision_serve: "<weights>", kept alive by the node.

It prints {"ready": true} once the weights load (or {"error"} for one it cannot load, and ends),
then answers each request line {"id", "path", "conf"} with one line: the picture's task, width,
height, ms, boxes and classes (_pictures.py), or {"error"} for a file that is no picture. It ends
with its input. A scenario keyed "vision_serve" plays instead.
"""

import json
import sys

from tavrin_train import _pictures, _worker


def serve(weights):
    problem = _pictures.load_error(weights)
    if problem is not None:
        _worker.emit({"error": problem})
        return
    _worker.emit({"ready": True})
    for line in sys.stdin:
        try:
            request = json.loads(line)
            conf = float(request.get("conf", _pictures.SEEN[-1][1]))
            _worker.emit(_pictures.answer(weights, request["path"], conf))
        except (ValueError, KeyError, TypeError, AttributeError) as e:
            _worker.emit({"error": "the request did not read: %s" % e})


if __name__ == "__main__":
    steps = _worker._scenario("vision_serve")
    args = sys.argv[1:]
    try:
        if steps is not None:
            _worker.play("vision_serve", args, steps)
        else:
            serve(args[0] if args else "")
    except BrokenPipeError:
        pass
