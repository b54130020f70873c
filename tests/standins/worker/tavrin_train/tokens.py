"""Stand-in module tavrin_train.tokens: "<model>", the text on standard input.

The rule that cuts the text: a run of word characters (letters, digits, "_", as Python's re
module has them) is one token, and every other character that is not white space is a token of
its own; white space only separates. The answer is one JSON line {"model", "tokens", "count",
"characters"}, "characters" counting the code points of the text read. The stand-in's hub knows
every model but those whose name begins "nobody/": for them it answers {"error": text}.
"""

import json
import re
import sys

from tavrin_train import _worker

TOKEN = re.compile(r"\w+|[^\w\s]")


def cut(model, text):
    if model.startswith("nobody/"):
        return {"error": "no tokenizer of %s on the hub" % model}
    tokens = TOKEN.findall(text)
    return {"model": model, "tokens": tokens, "count": len(tokens), "characters": len(text)}


if __name__ == "__main__":
    # The input comes first, whatever the scenario, so that the node's write never waits on us.
    text = sys.stdin.buffer.read().decode("utf-8", errors="replace")
    steps = _worker._scenario("tokens")
    if steps is not None:
        _worker.play("tokens", sys.argv[1:], steps)
    else:
        model = sys.argv[1] if len(sys.argv) > 1 else ""
        # A progress line first, as the package prints while its tokenizer loads.
        print(json.dumps({"event": "loading", "model": model}), flush=True)
        _worker.emit(cut(model, text))
