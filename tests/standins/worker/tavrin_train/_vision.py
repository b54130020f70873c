"""What the stand-in's vision jobs and streams share: their arguments, their start, the pictures of
a folder, a source read as frames, and files written whole.

Each module does its real work without a scenario. With one, its steps play as _worker.py says,
and two steps more: {"args_line": name} prints {"event": name, "args": [its arguments]}, a line the
node keeps as a vision job's "last"; {"args_file": name} writes its arguments as a JSON list to
that file of its working folder (a stream's folder, a job's).

A source is read as frames: a camera's number fails (no camera here), an http address on this
computer's loopback gives one frame a GET (its body), a folder gives each picture in it in name
order, any other file is one frame, its bytes.
"""

import json
import os
import sys
import threading
import urllib.error
import urllib.parse
import urllib.request

from tavrin_train import _worker

PICTURES = (".jpg", ".jpeg", ".png", ".webp", ".bmp")
LOOPBACK = ("127.0.0.1", "localhost", "::1")


class Refused(Exception):
    """A job that cannot go on, with the text of its "failed" line."""


def options(args, flags=()):
    """The positional arguments and the values of "--name value" options; `flags` take no value."""
    positional, named = [], {}
    i = 0
    while i < len(args):
        arg = args[i]
        if arg.startswith("--") and arg[2:] in flags:
            named[arg[2:]] = True
        elif arg.startswith("--") and i + 1 < len(args):
            named[arg[2:]] = args[i + 1]
            i += 1
        else:
            positional.append(arg)
        i += 1
    return positional, named


def main(module, real):
    args = sys.argv[1:]
    if os.environ.get("TAVRIN_STOP_ON_STDIN") == "1":
        threading.Thread(target=_worker._watch_input, daemon=True).start()
    steps = _worker._scenario(module)
    try:
        if steps is None:
            real(args)
        else:
            for step in steps:
                if "args_line" in step:
                    _worker.emit({"event": step["args_line"], "args": args})
                elif "args_file" in step:
                    write_whole(step["args_file"], json.dumps(args).encode())
                else:
                    _worker.play(module, args, [step])
    except BrokenPipeError:
        os._exit(0)
    except Refused as e:
        _worker.emit({"event": "failed", "text": str(e)})
    except Exception as e:  # a fault of ours is reported as the package reports a failure
        _worker.emit({"event": "failed", "text": "the stand-in failed: %s" % e})
    # Ends at once: the thread that watches the input would hold the interpreter's end up.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)


def write_whole(path, data):
    """Writes the bytes through a side file renamed over the target."""
    part = path + ".part"
    with open(part, "wb") as f:
        f.write(data)
    os.replace(part, path)


def pictures_in(folder):
    """The pictures below a folder, folders named "labels" passed over, as paths from it."""
    found = []
    for root, dirs, files in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d != "labels")
        for name in sorted(files):
            if name.lower().endswith(PICTURES):
                found.append(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "/"))
    return found


def label_path(folder, rel):
    """A picture's label file: its path with ".txt", under "labels" in place of a first folder
    "images", else beside it."""
    parts = rel.split("/")
    if len(parts) > 1 and parts[0] == "images":
        parts[0] = "labels"
    return os.path.splitext(os.path.join(folder, *parts))[0] + ".txt"


def extension_of(data):
    if data[:8] == b"\x89PNG\r\n\x1a\n":
        return ".png"
    if data[:2] == b"\xff\xd8":
        return ".jpg"
    return None


def is_camera(source):
    return source.isdigit()


def fetch(address):
    """The body of one GET of a loopback address."""
    host = urllib.parse.urlsplit(address).hostname
    if host not in LOOPBACK:
        raise Refused("the stand-in reads addresses of this computer only: %s" % address)
    try:
        with urllib.request.urlopen(address, timeout=10) as answer:
            return answer.read()
    except (urllib.error.URLError, OSError) as e:
        raise Refused("the address did not answer: %s" % e)


def frames(source):
    """The frames of a source, one by one, as bytes; a live address never ends by itself."""
    if is_camera(source):
        raise Refused("no camera %s on this computer" % source)
    if source.startswith(("http://", "https://")):
        while True:
            yield fetch(source)
    elif os.path.isdir(source):
        for rel in pictures_in(source):
            with open(os.path.join(source, rel), "rb") as f:
                yield f.read()
    elif os.path.isfile(source):
        with open(source, "rb") as f:
            yield f.read()
    else:
        raise Refused("no such video or picture: %s" % source)
