"""What the stand-in's vision modules share: the ready models, a picture's size read from its
PNG or JPEG header, and the answer a model gives for one picture.

The stand-in "sees" four objects in every picture, at fixed fractions of its size and with the
confidences 0.95, 0.6, 0.3 and 0.1; an answer keeps those at or above the threshold it is asked
with, so a threshold shows in the number of objects. A "-seg" model gives each object an outline,
a "-cls" model classifies the picture. The weights are "ready:" and a ready name, or the path of a file
(a run's checkpoint).
"""

import os
import struct
import time

READY = [
    "yolo11n", "yolo11s", "yolo11m", "yolo11n-seg", "yolo11n-cls", "rf-detr-nano",
    "rf-detr-small", "rf-detr-medium", "rf-detr-large", "rf-detr-seg-nano", "rf-detr-seg-medium",
]

CLASSES = ["cat", "dog", "bird", "car"]
SEEN = [  # class, confidence, x1, y1, x2, y2 as fractions of the picture
    (0, 0.95, 0.1, 0.1, 0.5, 0.5),
    (1, 0.6, 0.5, 0.5, 0.9, 0.9),
    (2, 0.3, 0.2, 0.6, 0.4, 0.8),
    (3, 0.1, 0.6, 0.1, 0.8, 0.3),
]

_JPEG_FRAMES = {0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD, 0xCE, 0xCF}


def task_of(weights):
    if "-seg" in weights:
        return "segment"
    if weights.endswith("-cls"):
        return "classify"
    return "detect"


def load_error(weights):
    """None when the weights name a model the stand-in can load, else why not."""
    if weights.startswith("ready:"):
        if weights[len("ready:"):] in READY:
            return None
        return "no ready model named %s" % weights[len("ready:"):]
    if os.path.isfile(weights):
        return None
    return "no checkpoint at %s" % weights


def picture_size(path):
    """(width, height) from a PNG's IHDR or a JPEG's frame header; None for anything else."""
    with open(path, "rb") as f:
        head = f.read(26)
        if head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR" and len(head) >= 24:
            return struct.unpack(">II", head[16:24])
        if head[:2] != b"\xff\xd8":
            return None
        f.seek(2)
        while True:
            mark = f.read(2)
            if len(mark) < 2 or mark[0] != 0xFF:
                return None
            kind = mark[1]
            if kind in (0xD8, 0x01) or 0xD0 <= kind <= 0xD7:
                continue
            length = f.read(2)
            if len(length) < 2:
                return None
            size = struct.unpack(">H", length)[0]
            if kind in _JPEG_FRAMES:
                frame = f.read(5)
                if len(frame) < 5:
                    return None
                height, width = struct.unpack(">HH", frame[1:5])
                return width, height
            f.seek(size - 2, 1)


def answer(weights, path, conf):
    started = time.monotonic()
    try:
        size = picture_size(path)
    except OSError as e:
        return {"error": "the picture did not open: %s" % e.strerror}
    if size is None:
        return {"error": "the file is no picture"}
    width, height = size
    task = task_of(weights)
    boxes = []
    for cls, score, x1, y1, x2, y2 in SEEN:
        if score < conf:
            continue
        box = {"name": CLASSES[cls], "cls": cls, "conf": score, "x1": x1 * width,
               "y1": y1 * height, "x2": x2 * width, "y2": y2 * height}
        if task == "segment":
            box["outline"] = [[x1 * width, y1 * height], [x2 * width, y1 * height],
                              [x2 * width, y2 * height], [x1 * width, y2 * height]]
        boxes.append(box)
    if task == "classify":
        boxes = boxes[:1]
    return {"task": task, "width": width, "height": height,
            "ms": round((time.monotonic() - started) * 1000, 3), "boxes": boxes,
            "classes": CLASSES}
