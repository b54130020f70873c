"""Stand-in module tavrin_train.evaluate: "load" makes a test set's items, "run" asks them.

load <file> <set.jsonl>: the person's file is JSON lines (objects with "question" and "answer",
and "choices" when they have them) or CSV whose first row names the columns "question" and
"answer". The items go to set.jsonl, one {"n", "question", "answer"} a line, and the whole output
is one JSON object: {"event": "loaded", "items": n}, or {"event": "failed", "text"}.

run <set.jsonl> --api <url> --answers <file> --check <check> [--limit n] [--knowledge id]: every
item (the first n with a limit) is asked through <url>/v1/chat/completions, as one user message,
greedily; the answer is checked against the item's "answer" by the check:
  exact     the answer, trimmed, equals it, ignoring letter case
  contains  the answer holds it, ignoring letter case
  choice    the first letter A-E that stands alone in the answer is it
  number    the last number in the answer equals it as a number
  pattern   the answer matches it as a regular expression (re.search)
  judge     as exact (the stand-in asks no judge)
Each answer goes to the answers file as {"n", "question", "expected", "answer", "right", "model"}
(with "error" when the node refused the question). The lines are "started" {"items"}, "item"
{"done", "right", "model"} after each, and "done" {"items", "done", "right", "model", "score"};
at the close of its input it ends early with that same last line.
"""

import csv
import io
import json
import re
import sys

from tavrin_train import _node, _worker
from tavrin_train._node import option


def _failed(text):
    return {"event": "failed", "text": text}


def read_items(path):
    with open(path, "rb") as f:
        raw = f.read()
    text = raw.decode("utf-8-sig")
    lines = [line for line in text.splitlines() if line.strip()]
    if not lines:
        raise ValueError("the file holds no questions")
    items = []
    if lines[0].lstrip().startswith("{"):
        for number, line in enumerate(lines, 1):
            try:
                row = json.loads(line)
            except json.JSONDecodeError:
                raise ValueError("line %d is not JSON" % number)
            if not isinstance(row, dict) or "question" not in row or "answer" not in row:
                raise ValueError("line %d has no question and answer" % number)
            items.append(row)
    else:
        rows = list(csv.DictReader(io.StringIO(text)))
        if not rows or "question" not in rows[0] or "answer" not in rows[0]:
            raise ValueError("the file's first row does not name the columns question and answer")
        items = rows
    out = []
    for n, row in enumerate(items):
        item = {"n": n, "question": str(row["question"]), "answer": str(row["answer"])}
        if "choices" in row:
            item["choices"] = row["choices"]
        out.append(item)
    return out


def load(args):
    if len(args) < 3:
        return _failed("load takes the file and the set's path")
    try:
        items = read_items(args[1])
    except (OSError, UnicodeDecodeError, ValueError) as e:
        return _failed("the file was not read: %s" % e)
    with open(args[2], "w", encoding="utf-8") as f:
        for item in items:
            f.write(json.dumps(item, ensure_ascii=False) + "\n")
    return {"event": "loaded", "items": len(items)}


def is_right(check, answer, expected):
    a, e = answer.strip(), expected.strip()
    if check == "contains":
        return e.lower() in a.lower()
    if check == "choice":
        found = re.search(r"\b([A-E])\b", a)
        return bool(found) and found.group(1) == e.upper()
    if check == "number":
        numbers = re.findall(r"-?\d+(?:\.\d+)?", a.replace(",", ""))
        try:
            return bool(numbers) and float(numbers[-1]) == float(e.replace(",", ""))
        except ValueError:
            return False
    if check == "pattern":
        try:
            return re.search(e, a) is not None
        except re.error:
            return False
    return a.lower() == e.lower()


def ask(api, question, knowledge):
    body = {"messages": [{"role": "user", "content": question}], "max_tokens": 32,
            "temperature": 0}
    if knowledge:
        body["tavrin_knowledge"] = knowledge
    message, model, _, refused = _node.chat(api, body)
    return message, model, refused


def run(args):
    if len(args) < 2:
        _worker.emit(_failed("run takes the set's path"))
        return
    api = option(args, "--api")
    answers = option(args, "--answers")
    check = option(args, "--check", "exact")
    limit = option(args, "--limit")
    knowledge = option(args, "--knowledge")
    if not api or not answers:
        _worker.emit(_failed("run takes --api and --answers"))
        return
    with open(args[1], encoding="utf-8") as f:
        items = [json.loads(line) for line in f if line.strip()]
    if limit:
        items = items[:int(limit)]
    _worker.emit({"event": "started", "items": len(items)})
    done = right = 0
    model = ""
    with open(answers, "a", encoding="utf-8") as out:
        for item in items:
            if _worker.stop_asked():
                break
            question = str(item.get("question", ""))
            expected = str(item.get("answer", ""))
            try:
                answer, said_model, refused = ask(api, question, knowledge)
            except (OSError, ValueError, KeyError, IndexError) as e:
                _worker.emit(_failed("the node's model route did not answer: %s" % e))
                return
            model = said_model or model
            ok = refused is None and is_right(check, answer, expected)
            line = {"n": item.get("n", done), "question": question, "expected": expected,
                    "answer": answer, "right": ok, "model": model}
            if refused:
                line["error"] = refused
            out.write(json.dumps(line, ensure_ascii=False) + "\n")
            out.flush()
            done += 1
            right += ok
            _worker.emit({"event": "item", "done": done, "right": right, "model": model})
    _worker.emit({"event": "done", "items": len(items), "done": done, "right": right,
                  "model": model, "score": right / done if done else 0.0})


if __name__ == "__main__":
    import os
    import threading
    if os.environ.get("TAVRIN_STOP_ON_STDIN") == "1":
        threading.Thread(target=_worker._watch_input, daemon=True).start()
    steps = _worker._scenario("evaluate")
    arguments = sys.argv[1:]
    try:
        if steps is not None:
            _worker.play("evaluate", arguments, steps)
        elif arguments and arguments[0] == "load":
            # The load answers with one JSON value for its whole output.
            _worker.emit(load(arguments))
        elif arguments and arguments[0] == "run":
            run(arguments)
        else:
            _worker.emit(_failed("evaluate takes load or run"))
    except BrokenPipeError:
        os._exit(0)
    except Exception as e:  # a fault of ours is reported as the package reports a failure
        _worker.emit(_failed("the stand-in failed: %s" % e))
