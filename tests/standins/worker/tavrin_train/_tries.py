"""The stand-in's tries of a checkpoint and its versions: what try_text, try_vision, try_more and
publish do without a scenario.

Each try reads the checkpoint (numpy's .npy bytes, as the run saves them) and its input first, so
that a missing or broken one is answered with {"error": text}; it prints a progress line, then its
answer as the last line.
"""

import os
import shutil
import struct
import sys
import time
import zlib

from tavrin_train import _pictures, _worker


def _params(checkpoint):
    import numpy

    with open(checkpoint, "rb") as f:
        return numpy.load(f)


def _png(width, height, shade):
    rows = b"".join(b"\x00" + bytes([shade % 256]) * width for _ in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


def try_text(args):
    kind, checkpoint, file = args[0], args[1], args[2]
    params = _params(checkpoint)
    with open(file, "rb") as f:
        data = f.read()
    _worker.emit({"event": "loading", "checkpoint": checkpoint})
    return {"kind": kind, "checkpoint": checkpoint, "file": os.path.basename(file),
            "bytes": len(data), "text": "%d bytes heard, a=%.3f" % (len(data), float(params[0]))}


def try_vision(args):
    checkpoint, file = args[0], args[1]
    conf = float(args[args.index("--conf") + 1]) if "--conf" in args else 0.05
    _params(checkpoint)
    size = _pictures.picture_size(file)
    if size is None:
        return {"error": "the stand-in reads only PNG and JPEG pictures"}
    width, height = size
    _worker.emit({"event": "loading", "checkpoint": checkpoint})
    return {"checkpoint": checkpoint, "conf": conf, "file": os.path.basename(file),
            "boxes": [{"x": 0, "y": 0, "w": width, "h": height, "conf": max(conf, 0.9),
                       "label": "picture"}]}


def try_more(args):
    import numpy

    text = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    kind = args[0]
    if kind == "image":
        base, checkpoint, out = args[1], args[2], args[3]
        _params(checkpoint)
        os.makedirs(os.path.dirname(out), exist_ok=True)
        with open(out, "wb") as f:
            f.write(_png(8, 8, len(text)))
        return {"prompt": text, "base": base, "width": 8, "height": 8}
    checkpoint = args[1]
    params = _params(checkpoint)
    codes = numpy.frombuffer(text.encode("utf-8")[:64].ljust(8, b" "), dtype=numpy.uint8)
    vector = (codes[:8].astype(numpy.float64) / 256.0 * float(params[0] or 1.0)).tolist()
    return {"embedding": vector, "dims": len(vector)}


def publish(args):
    """ "export <checkpoint> --kind K --out <folder> --name N" or "run <checkpoint> --base B --out
    <folder> --name N --bits b": the checkpoint copied into the folder as the version's file, with
    a "stage" line for each step (each takes a while, as the real joins do)."""
    action, checkpoint = args[0], args[1]
    named = {args[i][2:]: args[i + 1] for i in range(2, len(args) - 1, 2)}
    stages = ["read", "pack", "write"] if action == "export" else ["join", "quantize", "write"]
    fmt = "onnx" if action == "export" else "gguf"
    for stage in stages:
        if _worker.stop_asked():
            _worker.emit({"event": "failed", "text": "stopped at %s" % stage})
            return
        _worker.emit({"event": "stage", "stage": stage})
        time.sleep(0.4)
    os.makedirs(named["out"], exist_ok=True)
    path = os.path.join(named["out"], "%s.%s" % (named["name"], fmt))
    shutil.copyfile(checkpoint, path)
    _worker.emit({"event": "done", "path": path, "bytes": os.path.getsize(path), "format": fmt})


ANSWERS = {"try_text": try_text, "try_vision": try_vision, "try_more": try_more}


def main(module):
    """A scenario when one is set for the module, else the module's own work."""
    steps = _worker._scenario(module)
    if steps is not None or module not in ANSWERS and module != "publish":
        _worker.main(module)
        return
    try:
        if module == "publish":
            import threading

            if os.environ.get("TAVRIN_STOP_ON_STDIN") == "1":
                threading.Thread(target=_worker._watch_input, daemon=True).start()
            publish(sys.argv[1:])
        else:
            _worker.emit(ANSWERS[module](sys.argv[1:]))
    except BrokenPipeError:
        os._exit(0)
    except Exception as e:
        if module == "publish":
            _worker.emit({"event": "failed", "text": "the stand-in failed: %s" % e})
        else:
            _worker.emit({"error": "the stand-in could not try it: %s" % e})
