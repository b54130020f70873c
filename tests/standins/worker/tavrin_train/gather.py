"""Stand-in module tavrin_train.gather: "<source> --out <folder> --every <s> --most <n> --minutes <m>
[--motion]".

It copies the frames of the source (_vision.py: a picture, a folder of them or a loopback address;
a camera's number fails) into the folder as gather-<n>.<ext>, names already there passed over,
waiting "--every" seconds between two, at most "--most" of them and for at most "--minutes". With
"--motion" a frame equal to the one before is not kept. It prints "kept" {"kept"} after each and
"done" {"kept", "stopped"} at the end, early at the close of its input. A scenario keyed "gather"
plays instead.
"""

import os
import time

from tavrin_train import _vision, _worker


def gather(args):
    positional, named = _vision.options(args, flags=("motion",))
    if len(positional) != 1 or "out" not in named:
        raise _vision.Refused("say the source and --out")
    source, out = positional[0], named["out"]
    every = float(named.get("every", 2))
    most = int(named.get("most", 500))
    ends = time.monotonic() + float(named.get("minutes", 30)) * 60
    if not os.path.isdir(out):
        raise _vision.Refused("no folder %s" % out)
    kept, number, last = 0, 0, None
    stopped = False
    for frame in _vision.frames(source):
        if _worker.stop_asked() or time.monotonic() > ends:
            stopped = _worker.stop_asked()
            break
        extension = _vision.extension_of(frame)
        if extension is not None and not (named.get("motion") and frame == last):
            while True:
                number += 1
                path = os.path.join(out, "gather-%d%s" % (number, extension))
                if not os.path.exists(path):
                    break
            _vision.write_whole(path, frame)
            kept += 1
            _worker.emit({"event": "kept", "kept": kept})
        last = frame
        if kept >= most:
            break
        _worker._input_closed.wait(every)
    _worker.emit({"event": "done", "kept": kept, "stopped": stopped or _worker.stop_asked()})


if __name__ == "__main__":
    _vision.main("gather", gather)
