"""Stand-in module tavrin_train.experts: "--model <m> --out <record> [--adapter <a>] [--text <t>]".

It measures a model of two layers of four experts each on the text it got (a few words of its
own without one): the text is cut into tokens as the tokens module cuts it, and each token goes to
expert (the sum of its UTF-8 bytes + the layer) mod 4 of each layer, counted with numpy. The record
{"model", "adapter", "tokens", "layers", "experts", "characters"} goes to the --out file,
"characters" counting the code points of the text read; then {"event": "done"}. A model whose name
begins "nobody/" is one the hub does not have: {"event": "failed", "text"}.
"""

import json
import os
import sys

from tavrin_train import _worker
from tavrin_train._node import option
from tavrin_train.tokens import TOKEN

LAYERS = 2
EXPERTS = 4


def measure(args):
    import numpy

    model, out = option(args, "--model"), option(args, "--out")
    if model is None or out is None:
        _worker.emit({"event": "failed", "text": "experts takes --model and --out"})
        return
    if model.startswith("nobody/"):
        _worker.emit({"event": "failed", "text": "no model %s on the hub" % model})
        return
    text_path = option(args, "--text")
    if text_path:
        with open(text_path, encoding="utf-8") as f:
            text = f.read()
    else:
        text = "the quick brown fox"
    tokens = TOKEN.findall(text)
    counts = numpy.zeros((LAYERS, EXPERTS), dtype=numpy.int64)
    for token in tokens:
        weight = sum(token.encode("utf-8"))
        for layer in range(LAYERS):
            counts[layer, (weight + layer) % EXPERTS] += 1
    record = {"model": model, "adapter": option(args, "--adapter"), "tokens": len(tokens),
              "layers": LAYERS, "characters": len(text),
              "experts": [{"layer": layer, "counts": counts[layer].tolist()}
                          for layer in range(LAYERS)]}
    with open(out, "w", encoding="utf-8") as f:
        json.dump(record, f)
    _worker.emit({"event": "done"})


if __name__ == "__main__":
    steps = _worker._scenario("experts")
    try:
        if steps is not None:
            _worker.play("experts", sys.argv[1:], steps)
        else:
            measure(sys.argv[1:])
    except BrokenPipeError:
        os._exit(0)
    except Exception as e:  # a fault of ours is reported as the package reports a failure
        _worker.emit({"event": "failed", "text": "the stand-in failed: %s" % e})
