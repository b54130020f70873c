"""Stand-in module tavrin_train.stream: "<weights> <source> --conf <c> --preview <frame.jpg>
[--zones <zones.json>] [--send <address>]".

It reads the source's frames (_vision.py: a loopback address live until its input closes, a
folder of pictures or one picture as a short video; a camera's number fails) through the
stand-in's model (_pictures.py) at the confidence, a tenth of a second apart. It prints "opened"
{"source_fps", "task", "names", "zones" (the zones' names)} first, then "tick" {"frames", "fps",
"latency_ms", "behind", "seen" (this frame's objects), "counts" (objects by class so far)} after
each frame, and keeps each frame whole in the preview file. With "--send" it posts each tick as
JSON ({"frames", "seen", "counts"}) to the address and prints "sent" {"failed": the posts that
failed so far}. At the end of a video, or at the close of its input, it prints "ended" {"frames",
"fps", "latency_ms", "seen", "counts"}. A scenario keyed "stream" plays instead.
"""

import json
import os
import tempfile
import time
import urllib.error
import urllib.request

from tavrin_train import _pictures, _vision, _worker


def post(address, body):
    request = urllib.request.Request(address, data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=10) as answer:
            answer.read()
        return True
    except (urllib.error.URLError, OSError, ValueError):
        return False


def stream(args):
    positional, named = _vision.options(args)
    if len(positional) != 2 or "preview" not in named:
        raise _vision.Refused("say the model, the source and --preview")
    weights, source = positional
    conf = float(named.get("conf", 0.25))
    problem = _pictures.load_error(weights)
    if problem is not None:
        raise _vision.Refused(problem)
    zones = {}
    if "zones" in named:
        with open(named["zones"], encoding="utf-8") as f:
            zones = json.load(f)
    reading = _vision.frames(source)
    frames, failed, counts, seen, latency = 0, 0, {}, [], 0.0
    started = time.monotonic()
    opened = False
    for frame in reading:
        if not opened:
            _worker.emit({"event": "opened", "source_fps": 10, "task": _pictures.task_of(weights),
                          "names": _pictures.CLASSES, "zones": sorted(zones)})
            opened = True
        if _worker.stop_asked():
            break
        began = time.monotonic()
        with tempfile.NamedTemporaryFile(dir=os.path.dirname(named["preview"]) or ".",
                                         suffix=".frame") as held:
            held.write(frame)
            held.flush()
            answer = _pictures.answer(weights, held.name, conf)
        seen = [box["name"] for box in answer.get("boxes", [])]
        for name in seen:
            counts[name] = counts.get(name, 0) + 1
        _vision.write_whole(named["preview"], frame)
        frames += 1
        latency = round((time.monotonic() - began) * 1000, 3)
        fps = round(frames / max(time.monotonic() - started, 1e-6), 3)
        _worker.emit({"event": "tick", "frames": frames, "fps": fps, "latency_ms": latency,
                      "behind": 0, "seen": seen, "counts": counts})
        if "send" in named:
            if not post(named["send"], {"frames": frames, "seen": seen, "counts": counts}):
                failed += 1
            _worker.emit({"event": "sent", "failed": failed})
        if _worker._input_closed.wait(0.1):
            break
    fps = round(frames / max(time.monotonic() - started, 1e-6), 3)
    _worker.emit({"event": "ended", "frames": frames, "fps": fps, "latency_ms": latency,
                  "seen": seen, "counts": counts})


if __name__ == "__main__":
    _vision.main("stream", stream)
