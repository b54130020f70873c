"""Stand-in module tavrin_train.vision_eval: "<weights> (--folder <folder> | --list <val.txt>)
--out <report folder> --gate <gate.json>".

It tests what the stand-in's model sees (_pictures.py, at a confidence of 0.25) against the label
files of the pictures (YOLO lines, where autolabel writes them in a folder, beside the picture for a
list; a picture without one has no objects): a box counts as found when one of the same class overlaps it by half (IoU 0.5). The
pictures are those of the folder, or the lines of the list (paths, or paths from the list's
folder). The report, "report.json" in the out folder, holds "model", "pictures", "found",
"missed", "wrong", "precision", "recall", "f1", "gate" (each rule with "passed") and "passed";
the first picture is kept beside it as "sample-1.jpg" (a JPEG as it is, any other picture as a
small JPEG of its size). A rule is {"measure": "precision" | "recall" | "f1", "least": share}
and passes when the measure is at least the share; any other rule fails. It prints "item"
{"done", "of"} after each picture and "done" {"passed", "precision", "recall", "f1"}, or
"failed" when there is nothing to test. A scenario keyed "vision_eval" plays instead.
"""

import json
import os
import struct

from tavrin_train import _pictures, _vision, _worker

MEASURES = ("precision", "recall", "f1")


def label_boxes(path, width, height):
    boxes = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 5:
                    cls, x, y, w, h = (float(p) for p in parts[:5])
                    boxes.append((int(cls), (x - w / 2) * width, (y - h / 2) * height,
                                  (x + w / 2) * width, (y + h / 2) * height))
    except (OSError, ValueError):
        pass
    return boxes


def overlap(a, b):
    x1, y1, x2, y2 = max(a[1], b[1]), max(a[2], b[2]), min(a[3], b[3]), min(a[4], b[4])
    inner = max(0.0, x2 - x1) * max(0.0, y2 - y1)
    union = (a[3] - a[1]) * (a[4] - a[2]) + (b[3] - b[1]) * (b[4] - b[2]) - inner
    return inner / union if union > 0 else 0.0


def small_jpeg(width, height):
    return (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"
            b"\xff\xc0\x00\x11\x08" + struct.pack(">HH", height, width)
            + b"\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xd9")


def judged(rule, measures):
    out = dict(rule)
    name, least = rule.get("measure"), rule.get("least")
    out["passed"] = (name in MEASURES and isinstance(least, (int, float))
                     and not isinstance(least, bool) and measures[name] >= least)
    return out


def evaluate(args):
    positional, named = _vision.options(args)
    if len(positional) != 1 or "out" not in named or "gate" not in named:
        raise _vision.Refused("say the model, the pictures, --out and --gate")
    weights = positional[0]
    problem = _pictures.load_error(weights)
    if problem is not None:
        raise _vision.Refused(problem)
    if "folder" in named:
        base = named["folder"]
        rels = _vision.pictures_in(base)
        pictures = [os.path.join(base, rel) for rel in rels]
        labels = [_vision.label_path(base, rel) for rel in rels]
    elif "list" in named:
        base = os.path.dirname(named["list"])
        with open(named["list"], encoding="utf-8") as f:
            pictures = [os.path.join(base, line.strip()) for line in f if line.strip()]
        labels = [os.path.splitext(p)[0] + ".txt" for p in pictures]
    else:
        raise _vision.Refused("say --folder or --list")
    if not pictures:
        raise _vision.Refused("no pictures to test the model on")
    with open(named["gate"], encoding="utf-8") as f:
        gate = json.load(f)
    found = missed = wrong = 0
    sample = None
    for done, (picture, label) in enumerate(zip(pictures, labels), 1):
        if _worker.stop_asked():
            break
        answer = _pictures.answer(weights, picture, 0.25)
        if "error" not in answer:
            if sample is None:
                with open(picture, "rb") as f:
                    data = f.read()
                sample = data if data[:2] == b"\xff\xd8" else small_jpeg(answer["width"],
                                                                          answer["height"])
            truth = label_boxes(label, answer["width"], answer["height"])
            seen = [(b["cls"], b["x1"], b["y1"], b["x2"], b["y2"]) for b in answer["boxes"]]
            for box in truth:
                match = next((s for s in seen if s[0] == box[0] and overlap(s, box) >= 0.5), None)
                if match is None:
                    missed += 1
                else:
                    found += 1
                    seen.remove(match)
            wrong += len(seen)
        _worker.emit({"event": "item", "done": done, "of": len(pictures)})
    precision = found / (found + wrong) if found + wrong else 0.0
    recall = found / (found + missed) if found + missed else 0.0
    f1 = 2 * precision * recall / (precision + recall) if precision + recall else 0.0
    measures = {"precision": precision, "recall": recall, "f1": f1}
    rules = [judged(rule, measures) for rule in gate if isinstance(rule, dict)]
    report = {"model": weights, "pictures": len(pictures), "found": found, "missed": missed,
              "wrong": wrong, "gate": rules, "passed": all(r["passed"] for r in rules)}
    report.update(measures)
    os.makedirs(named["out"], exist_ok=True)
    if sample is not None:
        _vision.write_whole(os.path.join(named["out"], "sample-1.jpg"), sample)
    _vision.write_whole(os.path.join(named["out"], "report.json"),
                        json.dumps(report, sort_keys=True).encode())
    _worker.emit({"event": "done", "passed": report["passed"], "precision": precision,
                  "recall": recall, "f1": f1})


if __name__ == "__main__":
    _vision.main("vision_eval", evaluate)
