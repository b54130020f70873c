"""Stand-in module tavrin_train.batch: "run <requests> <result> --api <url> [--model m] [--night]
[--failed]".

The requests file is JSON lines, one request a line (blank lines passed over): an object with
"messages" is sent as it stands, one with "prompt" as one user message (its other keys going with
it); "max_tokens" is 16 unless the line says otherwise, and "--model" names the model unless the
line does. Each goes to
<url>/v1/chat/completions, and its outcome is appended to the result file as one line: {"n" (its
number, from 0), "answer", "model"}, or {"n", "error"} when the node refused it.

The requests that the result file answers already are not asked again, so that a run stopped and
started again goes on where it was; one whose latest line is an error is asked again only with
"--failed", and counts as failed otherwise. With "--night" the worker first says it waits for the
night ({"event": "waiting", "until": "22:00"}), then goes on at once.

Lines: "started" {"items", "answered", "failed"} (what the result file held), "item" {"n",
"answered", "failed"} after each request, and "done" {"answered", "failed", "stopped"}; at the
close of its input it stops before the next request, "stopped" true. A scenario keyed "batch"
plays instead; its step {"real": true, "pause": seconds} does the real run, waiting that long
before each request.
"""

import json
import os
import time

from tavrin_train import _node, _worker


def _requests(path):
    items = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                items.append(json.loads(line))
    return items


def _outcomes(path):
    """The latest outcome of each request the result file holds: n to whether it was answered."""
    latest = {}
    if not os.path.exists(path):
        return latest
    with open(path, encoding="utf-8") as f:
        for line in f:
            try:
                row = json.loads(line)
            except ValueError:
                continue
            if isinstance(row, dict) and isinstance(row.get("n"), int):
                latest[row["n"]] = "error" not in row
    return latest


def _body(item, model):
    body = {k: v for k, v in item.items() if k != "prompt"}
    if "messages" not in body:
        body["messages"] = [{"role": "user", "content": str(item.get("prompt", ""))}]
    body.setdefault("max_tokens", 16)
    if model and "model" not in body:
        body["model"] = model
    return body


def run(args, pause=0.0):
    if len(args) < 3 or args[0] != "run":
        _worker.emit({"event": "failed", "text": "batch takes run, the requests and the result"})
        return
    requests, result = args[1], args[2]
    api, model = _node.option(args, "--api"), _node.option(args, "--model")
    redo = "--failed" in args
    try:
        items = _requests(requests)
    except (OSError, ValueError) as e:
        _worker.emit({"event": "failed", "text": "the requests were not read: %s" % e})
        return
    latest = _outcomes(result)
    answered = sum(1 for ok in latest.values() if ok)
    failed = sum(1 for ok in latest.values() if not ok)
    _worker.emit({"event": "started", "items": len(items), "answered": answered, "failed": failed})
    if "--night" in args:
        _worker.emit({"event": "waiting", "until": "22:00"})
    stopped = False
    with open(result, "a", encoding="utf-8") as out:
        for n, item in enumerate(items):
            if latest.get(n) is True or (latest.get(n) is False and not redo):
                continue
            if pause:
                time.sleep(pause)
            if _worker.stop_asked():
                stopped = True
                break
            try:
                answer, said_model, _, refused = _node.chat(api, _body(item, model))
            except (OSError, ValueError, KeyError, IndexError) as e:
                _worker.emit({"event": "failed", "text": "the node did not answer: %s" % e})
                return
            row = {"n": n, "error": refused} if refused else {
                "n": n, "answer": answer, "model": said_model}
            out.write(json.dumps(row, ensure_ascii=False) + "\n")
            out.flush()
            if latest.get(n) is False:
                failed -= 1
            latest[n] = refused is None
            answered += refused is None
            failed += refused is not None
            _worker.emit({"event": "item", "n": n, "answered": answered, "failed": failed})
    _worker.emit({"event": "done", "answered": answered, "failed": failed, "stopped": stopped})


if __name__ == "__main__":
    _worker.main("batch", lambda args, step: run(args, float(step.get("pause", 0))))
