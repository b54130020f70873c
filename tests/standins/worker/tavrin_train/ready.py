"""Stand-in module tavrin_train.ready: "fetch <id> <set.jsonl>" fetches a ready set.

The stand-in's hub holds, for every id, a small real set of its kind: questions of arithmetic
whose answers are numbers for "gsm8k", and questions with the choices A to D, the answer a letter,
for the others. It writes them to set.jsonl one at a time, printing {"event": "fetching", "done",
"of"} after each, then {"event": "fetched", "items"}; an id it does not know gives "failed".
"""

import json
import os
import sys
import time

from tavrin_train import _worker

ITEMS = 5


def item(set_id, n):
    a, b = n + 2, 3 * n + 1
    if set_id == "gsm8k":
        return {"n": n, "question": "What is %d plus %d?" % (a, b), "answer": str(a + b)}
    choices = [str(a + b + d) for d in (-1, 0, 1, 2)]
    order = n % 4
    choices[0], choices[order] = choices[order], choices[0]
    return {"n": n, "question": "Which is %d plus %d?" % (a, b), "choices": choices,
            "answer": "ABCD"[choices.index(str(a + b))]}


def fetch(args):
    if len(args) < 3:
        _worker.emit({"event": "failed", "text": "fetch takes the set's id and path"})
        return
    set_id, path = args[1], args[2]
    if set_id not in ("mmlu", "mmlu-lite-uz", "uzlib", "tumlu-uz", "gsm8k"):
        _worker.emit({"event": "failed", "text": "the hub holds no set %s" % set_id})
        return
    with open(path, "w", encoding="utf-8") as f:
        for n in range(ITEMS):
            f.write(json.dumps(item(set_id, n)) + "\n")
            f.flush()
            _worker.emit({"event": "fetching", "done": n + 1, "of": ITEMS})
            time.sleep(0.02)
    _worker.emit({"event": "fetched", "items": ITEMS})


if __name__ == "__main__":
    steps = _worker._scenario("ready")
    try:
        if steps is not None:
            _worker.play("ready", sys.argv[1:], steps)
        else:
            fetch(sys.argv[1:])
    except BrokenPipeError:
        os._exit(0)
    except Exception as e:  # a fault of ours is reported as the package reports a failure
        _worker.emit({"event": "failed", "text": "the stand-in failed: %s" % e})
