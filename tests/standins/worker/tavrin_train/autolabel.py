"""Stand-in module tavrin_train.autolabel: "<folder> --model <weights> --conf <c> [--classes a,b]
[--all]".

It labels the folder's pictures (folders named "labels" passed over) with what the stand-in's
model sees (_pictures.py) at or above the confidence: one YOLO label file a picture ("<class>
<x> <y> <w> <h>" in fractions of the picture, the class's number in classes.txt), under "labels"
in place of a first folder "images", else beside the picture. With "--classes" only those classes
are labelled and classes.txt names them; without, it names the model's. A picture with a label
file is passed over unless "--all" is given. Each labelled picture becomes a key of auto.json
({"model", "boxes"}). It prints "item" {"done", "of"} after each picture and "done" {"labelled",
"passed", "boxes"} at the end, early at the close of its input. A scenario keyed "autolabel" plays
instead.
"""

import json
import os

from tavrin_train import _pictures, _vision, _worker


def autolabel(args):
    positional, named = _vision.options(args, flags=("all",))
    if len(positional) != 1 or "model" not in named:
        raise _vision.Refused("say the folder and --model")
    folder, weights = positional[0], named["model"]
    conf = float(named.get("conf", 0.35))
    problem = _pictures.load_error(weights)
    if problem is not None:
        raise _vision.Refused(problem)
    if not os.path.isdir(folder):
        raise _vision.Refused("no folder %s" % folder)
    classes = named["classes"].split(",") if "classes" in named else list(_pictures.CLASSES)
    _vision.write_whole(os.path.join(folder, "classes.txt"),
                        "".join(name + "\n" for name in classes).encode())
    marks_path = os.path.join(folder, "auto.json")
    try:
        with open(marks_path, encoding="utf-8") as f:
            marks = json.load(f)
        if not isinstance(marks, dict):
            marks = {}
    except (OSError, ValueError):
        marks = {}
    pictures = _vision.pictures_in(folder)
    labelled = passed = boxes = 0
    for done, rel in enumerate(pictures, 1):
        if _worker.stop_asked():
            break
        label = _vision.label_path(folder, rel)
        answer = _pictures.answer(weights, os.path.join(folder, rel), conf)
        if (os.path.exists(label) and not named.get("all")) or "error" in answer:
            passed += 1
        else:
            lines = []
            for box in answer["boxes"]:
                if box["name"] not in classes:
                    continue
                w, h = answer["width"], answer["height"]
                lines.append("%d %.6f %.6f %.6f %.6f\n" % (
                    classes.index(box["name"]), (box["x1"] + box["x2"]) / 2 / w,
                    (box["y1"] + box["y2"]) / 2 / h, (box["x2"] - box["x1"]) / w,
                    (box["y2"] - box["y1"]) / h))
            os.makedirs(os.path.dirname(label), exist_ok=True)
            _vision.write_whole(label, "".join(lines).encode())
            marks[rel] = {"model": weights, "boxes": len(lines)}
            labelled += 1
            boxes += len(lines)
        _worker.emit({"event": "item", "done": done, "of": len(pictures)})
    _vision.write_whole(marks_path, json.dumps(marks, sort_keys=True).encode())
    _worker.emit({"event": "done", "labelled": labelled, "passed": passed, "boxes": boxes})


if __name__ == "__main__":
    _vision.main("autolabel", autolabel)
