"""The stand-in's training run: "run <recipe> --data <folder> --out <folder> [--measure N]
[--base B]".

It reads the recipe with tomllib ("[recipe]" id, version and kind; "[train]" steps, default 20,
and pace, the seconds a step takes, default 0.05), draws numbers from the dataset folder (every
byte of its files, in name order, as a value in [0, 1)) and fits y = a*x + b to the pairs of
neighbouring numbers by gradient descent with numpy, so that the loss of its "step" lines really
falls. Every fifth step it saves: out/last.pt, out/best.pt when the loss is the lowest so far (the
parameters as numpy's .npy bytes), a "saved" line, and a small JPEG out/samples/step-N.jpg. The
run folder is the folder above "out": while its file "pause" is there it holds; "save-now" saves at
once (and goes); "stop", or its input's close, ends it with "failed" and code "run.stopped". At the
end it prints "done" with "best": {"path", "loss"}.
"""

import json
import os
import sys
import threading
import time
import tomllib

from tavrin_train import _worker

# A 1x1 grey baseline JPEG: the smallest picture that every reader takes.
SAMPLE_JPEG = bytes.fromhex(
    "ffd8ffe000104a46494600010100000100010000ffdb004300080606070605080707070909080a0c140d0c0b0b0c19"
    "12130f141d1a1f1e1d1a1c1c20242e2720222c231c1c2837292c30313434341f27393d38323c2e333432ffc0000b08"
    "0001000101011100ffc4001f0000010501010101010100000000000000000102030405060708090a0bffc400b51000"
    "02010303020403050504040000017d01020300041105122131410613516107227114328191a1082342b1c11552d1f0"
    "2433627282090a161718191a25262728292a3435363738393a434445464748494a535455565758595a636465666768"
    "696a737475767778797a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3"
    "c4c5c6c7c8c9cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9faffda0008010100003f00fb"
    "d3ffd9")


def _options(args):
    """The value after each "--name" of the arguments, and the first plain ones."""
    plain, named = [], {}
    i = 0
    while i < len(args):
        if args[i].startswith("--") and i + 1 < len(args):
            named[args[i][2:]] = args[i + 1]
            i += 2
        else:
            plain.append(args[i])
            i += 1
    return plain, named


def _numbers(folder):
    import numpy

    values = bytearray()
    for root, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            with open(os.path.join(root, name), "rb") as f:
                values += f.read(1 << 20)
    if len(values) < 4:
        values += bytes(range(0, 256, 16))
    return numpy.frombuffer(bytes(values), dtype=numpy.uint8).astype(numpy.float64) / 256.0


def _save(out, params, step, loss, best_loss):
    import numpy

    os.makedirs(os.path.join(out, "samples"), exist_ok=True)
    last = os.path.join(out, "last.pt")
    with open(last, "wb") as f:
        numpy.save(f, params)
    _worker.emit({"event": "saved", "path": last, "step": step, "loss": loss})
    if best_loss is None or loss <= best_loss:
        with open(os.path.join(out, "best.pt"), "wb") as f:
            numpy.save(f, params)
        best_loss = loss
    with open(os.path.join(out, "samples", "step-%d.jpg" % step), "wb") as f:
        f.write(SAMPLE_JPEG)
    return best_loss


def run(args, gpus=1):
    import numpy

    if os.environ.get("TAVRIN_STOP_ON_STDIN") == "1":
        threading.Thread(target=_worker._watch_input, daemon=True).start()
    plain, named = _options(args)
    with open(plain[0], "rb") as f:
        recipe = tomllib.load(f)
    about = recipe.get("recipe", {})
    train = recipe.get("train", {})
    steps = int(train.get("steps", 20))
    pace = float(train.get("pace", 0.05))
    name = about.get("id")
    if name and about.get("version"):
        name = "%s@%s" % (name, about["version"])
    out = named["out"]
    folder = os.path.dirname(os.path.abspath(out))
    os.makedirs(out, exist_ok=True)
    values = _numbers(named["data"])
    x, y = values[:-1], values[1:]
    params = numpy.array([0.0, 0.0])
    _worker.emit({"event": "started", "recipe": name, "steps": steps, "gpus": gpus,
                  "at_ms": int(time.time() * 1000), "base": named.get("base"),
                  "measure": int(named.get("measure", 0))})
    best_loss = None
    loss = None
    for step in range(1, steps + 1):
        while os.path.exists(os.path.join(folder, "pause")) and not _stopping(folder):
            time.sleep(0.05)
        if _stopping(folder):
            _worker.emit({"event": "failed", "code": "run.stopped", "text": "stopped at step %d" % step})
            return
        error = params[0] * x + params[1] - y
        loss = float(numpy.mean(error * error))
        params = params - 0.5 * numpy.array([numpy.mean(error * x), numpy.mean(error)])
        _worker.emit({"event": "step", "step": step, "of": steps, "loss": loss})
        if step % 5 == 0 or os.path.exists(os.path.join(folder, "save-now")):
            try:
                os.remove(os.path.join(folder, "save-now"))
            except OSError:
                pass
            best_loss = _save(out, params, step, loss, best_loss)
        time.sleep(pace)
    best_loss = _save(out, params, steps, loss, best_loss)
    _worker.emit({"event": "done", "steps": steps, "loss": loss,
                  "best": {"path": os.path.join(out, "best.pt"), "loss": best_loss}})


def _stopping(folder):
    return _worker.stop_asked() or os.path.exists(os.path.join(folder, "stop"))


def main(gpus=1):
    """The package's entry: a run without a scenario, anything else as the scenario says."""
    args = sys.argv[1:]
    if _worker._scenario("") is None and args[:1] == ["run"]:
        try:
            run(args[1:], gpus)
        except BrokenPipeError:
            os._exit(0)
        except Exception as e:  # a fault of ours is reported as the package reports a failure
            _worker.emit({"event": "failed", "text": "the stand-in failed: %s" % e})
    else:
        _worker.main("")
