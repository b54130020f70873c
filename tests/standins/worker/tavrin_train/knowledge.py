"""Stand-in module tavrin_train.knowledge: "build <folder> <index>" and "search <index> --k <k> --
<question>".

build walks the ".txt" and ".md" files under the folder (in sorted order), prints {"event":
"read", "done", "of"} after each, cuts each file into passages at its blank lines (a passage's
"page" is its number in its file, from 1), and writes a word index into the index folder:
passages.json (the passages, each {"file", "page", "text"}, "file" relative to the folder) and
words.json (each word, lower case, to the numbers of the passages that hold it). It ends with
{"event": "built", "documents", "passages", "words"}, or {"event": "failed", "text"} when the
folder cannot be read.

search loads that index and ranks the passages by how many distinct words of the question they
share with it (the earlier passage first among equals); passages that share none are left out. It
prints one JSON object {"event": "found", "hits": [...]} of at most k hits, each {"file", "page",
"text"}, or {"event": "failed", "text"} when there is no index.

A scenario keyed "knowledge" plays instead of either.
"""

import json
import os
import re
import sys

from tavrin_train import _worker

WORD = re.compile(r"\w+")


def words_of(text):
    return {w.lower() for w in WORD.findall(text)}


def documents(folder):
    found = []
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if name.lower().endswith((".txt", ".md")):
                found.append(os.path.join(root, name))
    return found


def build(folder, index):
    if not os.path.isdir(folder):
        _worker.emit({"event": "failed", "text": "the folder %s cannot be read" % folder})
        return
    files = documents(folder)
    passages = []
    words = {}
    for done, path in enumerate(files, 1):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        page = 0
        for part in re.split(r"\n\s*\n", text):
            part = part.strip()
            if not part:
                continue
            page += 1
            number = len(passages)
            passages.append({"file": os.path.relpath(path, folder), "page": page, "text": part})
            for word in words_of(part):
                words.setdefault(word, []).append(number)
        _worker.emit({"event": "read", "done": done, "of": len(files)})
    os.makedirs(index, exist_ok=True)
    with open(os.path.join(index, "passages.json"), "w", encoding="utf-8") as f:
        json.dump(passages, f)
    with open(os.path.join(index, "words.json"), "w", encoding="utf-8") as f:
        json.dump(words, f)
    _worker.emit({"event": "built", "documents": len(files), "passages": len(passages),
                  "words": len(words)})


def search(index, question, k):
    try:
        with open(os.path.join(index, "passages.json"), encoding="utf-8") as f:
            passages = json.load(f)
        with open(os.path.join(index, "words.json"), encoding="utf-8") as f:
            words = json.load(f)
    except (OSError, ValueError):
        _worker.emit({"event": "failed", "text": "no index at %s" % index})
        return
    shared = {}
    for word in words_of(question):
        for number in words.get(word, []):
            shared[number] = shared.get(number, 0) + 1
    ranked = sorted(shared, key=lambda n: (-shared[n], n))[:k]
    _worker.emit({"event": "found", "hits": [passages[n] for n in ranked]})


def main(args):
    if len(args) >= 3 and args[0] == "build":
        build(args[1], args[2])
    elif len(args) >= 3 and args[0] == "search":
        # "search <index> --k <k> -- <question>": what follows "--" is the question, whatever it
        # begins with.
        rest = args[args.index("--") + 1:] if "--" in args else []
        options = args[:args.index("--")] if "--" in args else args
        k = int(options[options.index("--k") + 1]) if "--k" in options else 6
        search(options[1], rest[0] if rest else options[2], k)
    else:
        _worker.emit({"event": "failed", "text": "knowledge: build <folder> <index> or search "
                      "<index> --k <k> -- <question>"})


if __name__ == "__main__":
    steps = _worker._scenario("knowledge")
    if steps is not None:
        _worker.play("knowledge", sys.argv[1:], steps)
    else:
        try:
            main(sys.argv[1:])
        except BrokenPipeError:
            os._exit(0)
