"""Stand-in module tavrin_train.synth: "--api <url> --what <kind> --instruction <text> --writer
<writer> --examples <file> --count <n> --out <file> [--document <file>] [--judge]".

The writer "cluster" asks the node for each record through <url>/v1/chat/completions, one user
message: "Write one <kind> record. <instruction>", then the examples (the JSON array of the
examples file), one a line after "Like these:", and for "doc" the document's text after
"From this document:". The answer becomes the record {"n", "what", "text", "model"}, appended to
the out file. With "--judge" each record is asked again, "Is this a good <kind> record? Say yes
or no. <text>", and kept only when the answer does not begin with "no" (rejected ones are not
written); without it every record is kept.

Lines: "item" {"done", "kept", "rejected", "model", "tokens"} after each record and "done"
{"kept", "rejected", "failed", "model", "judged", "tokens"} at the end, or at the close of its
input, which it honours before the next record. A Claude writer cannot reach the Anthropic API
here: it says on its standard error whether `ANTHROPIC_API_KEY` reached it (never the key) and
fails with "the Anthropic API is not reachable from here", or with "no Anthropic key was given"
when the variable is missing. A scenario keyed "synth" plays instead; its step {"real": true}
does the real work.
"""

import json
import os
import sys

from tavrin_train import _node, _worker


def _ask(api, text):
    body = {"messages": [{"role": "user", "content": text}], "max_tokens": 16, "temperature": 0}
    return _node.chat(api, body)


def _prompt(what, instruction, examples, document):
    text = "Write one %s record. %s" % (what, instruction)
    if examples:
        text += "\nLike these:\n" + "\n".join(examples)
    if document is not None:
        text += "\nFrom this document:\n" + document
    return text


def claude(writer):
    if not os.environ.get("ANTHROPIC_API_KEY"):
        sys.stderr.write("no ANTHROPIC_API_KEY for %s\n" % writer)
        _worker.emit({"event": "failed", "text": "no Anthropic key was given"})
        return
    sys.stderr.write("ANTHROPIC_API_KEY reached the worker for %s\n" % writer)
    _worker.emit({"event": "failed", "text": "the Anthropic API is not reachable from here"})


def run(args):
    option = _node.option
    api, what = option(args, "--api"), option(args, "--what", "qa")
    instruction, writer = option(args, "--instruction", ""), option(args, "--writer", "cluster")
    out, count = option(args, "--out"), int(option(args, "--count", "0"))
    if writer != "cluster":
        claude(writer)
        return
    with open(option(args, "--examples"), encoding="utf-8") as f:
        examples = json.load(f)
    document = None
    if option(args, "--document"):
        with open(option(args, "--document"), encoding="utf-8", errors="replace") as f:
            document = f.read()
    judge = "--judge" in args
    done = kept = rejected = failed = judged = tokens = 0
    model = ""
    with open(out, "a", encoding="utf-8") as records:
        for n in range(count):
            if _worker.stop_asked():
                break
            try:
                text, said, used, refused = _ask(api, _prompt(what, instruction, examples, document))
                keep = refused is None
                if keep and judge:
                    verdict, _, judge_used, judge_refused = _ask(
                        api, "Is this a good %s record? Say yes or no. %s" % (what, text))
                    used += judge_used
                    judged += 1
                    keep = judge_refused is None and not verdict.strip().lower().startswith("no")
            except (OSError, ValueError, KeyError, IndexError) as e:
                _worker.emit({"event": "failed", "text": "the node did not answer: %s" % e})
                return
            done += 1
            tokens += used
            model = said or model
            if refused is not None:
                failed += 1
            elif keep:
                kept += 1
                records.write(json.dumps({"n": n, "what": what, "text": text, "model": model},
                                         ensure_ascii=False) + "\n")
                records.flush()
            else:
                rejected += 1
            _worker.emit({"event": "item", "done": done, "kept": kept, "rejected": rejected,
                          "model": model, "tokens": tokens})
    _worker.emit({"event": "done", "kept": kept, "rejected": rejected, "failed": failed,
                  "model": model, "judged": judged, "tokens": tokens})


if __name__ == "__main__":
    _worker.main("synth", lambda args, step: run(args))
