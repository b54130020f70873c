"""Stand-in module tavrin_train.data: a data set's versions, made for real.

scan <folder> <set> <new> --kind K --keep copy|list [--previous <version>]
    Walks the data's folder (sorted, links not followed), printing {"event": "read", "done",
    "of"} for each file. "copy" copies every file into <new>/files; "list" keeps only their
    list. Either way <new>/manifest.json holds each file's path, size and SHA-256 (and the
    folder it came from). With --previous the manifest is compared with that version's, and the
    closing line {"event": "scanned", "change": {"same", "added", "removed", "changed"},
    "files", "bytes", "keep", "previous"} says what differs and what it was compared with;
    "same" is true when nothing does.
clean <set> <version> <new> --kind K
    Copies version <version> into <new> without its duplicate files (the same SHA-256 as a file
    earlier in path order) and closes with "scanned", "same" true when none was dropped.
restore <set> <version> <laid>
    Lays the version out as a plain folder <laid>: the copies, or for a "list" version the
    listed files from the data's folder, each checked against its SHA-256. One line:
    {"event": "restored", "files"} or {"event": "failed", "text"}.
sample <set> <version> --kind K
    One line: {"event": "sampled", "items": [{"file", "bytes", "sha256"}, ...]} with the first
    five files of the version.

A scenario keyed "data" plays instead; its step {"real": true} does the module's real work at
that point, so a scenario can make a read slow or noisy and still have it read.
"""

import hashlib
import json
import os
import shutil
import sys

from tavrin_train import _worker

SAMPLE_MOST = 5


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def options(args):
    """The positional arguments and the "--name value" options."""
    plain, named = [], {}
    i = 0
    while i < len(args):
        if args[i].startswith("--") and i + 1 < len(args):
            named[args[i][2:]] = args[i + 1]
            i += 2
        else:
            plain.append(args[i])
            i += 1
    return plain, named


def walk(folder):
    files = []
    for root, dirs, names in os.walk(folder):
        dirs.sort()
        for name in sorted(names):
            full = os.path.join(root, name)
            if os.path.isfile(full) and not os.path.islink(full):
                files.append(os.path.relpath(full, folder).replace(os.sep, "/"))
    return sorted(files)


def read_manifest(version):
    try:
        with open(os.path.join(version, "manifest.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_manifest(version, manifest):
    os.makedirs(version, exist_ok=True)
    part = os.path.join(version, "manifest.json.part")
    with open(part, "w", encoding="utf-8") as f:
        json.dump(manifest, f)
    os.replace(part, os.path.join(version, "manifest.json"))


def compare(files, previous):
    before = {e["file"]: e["sha256"] for e in (previous or {}).get("files", [])}
    now = {e["file"]: e["sha256"] for e in files}
    added = sum(1 for f in now if f not in before)
    removed = sum(1 for f in before if f not in now)
    changed = sum(1 for f in now if f in before and before[f] != now[f])
    return {"same": added == 0 and removed == 0 and changed == 0,
            "added": added, "removed": removed, "changed": changed}


def scan(args):
    plain, named = options(args)
    folder, _set, new = plain[0], plain[1], plain[2]
    keep = named.get("keep", "copy")
    if not os.path.isdir(folder):
        return {"event": "failed", "text": "the data's folder is not there: %s" % folder}
    names = walk(folder)
    files = []
    for i, rel in enumerate(names):
        full = os.path.join(folder, rel)
        entry = {"file": rel, "bytes": os.path.getsize(full), "sha256": sha256(full)}
        if keep == "copy":
            target = os.path.join(new, "files", rel)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(full, target)
        files.append(entry)
        _worker.emit({"event": "read", "done": i + 1, "of": len(names)})
    write_manifest(new, {"keep": keep, "source": folder, "kind": named.get("kind"),
                         "files": files})
    previous = read_manifest(named["previous"]) if "previous" in named else None
    return {"event": "scanned", "change": compare(files, previous), "files": len(files),
            "bytes": sum(e["bytes"] for e in files), "keep": keep,
            "previous": named.get("previous")}


def clean(args):
    plain, named = options(args)
    _set, version, new = plain[0], plain[1], plain[2]
    manifest = read_manifest(version)
    if manifest is None or manifest.get("keep") != "copy":
        return {"event": "failed", "text": "the version holds no copies to clean"}
    seen, kept, dropped = set(), [], 0
    entries = manifest["files"]
    for i, entry in enumerate(entries):
        if entry["sha256"] in seen:
            dropped += 1
        else:
            seen.add(entry["sha256"])
            target = os.path.join(new, "files", entry["file"])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.join(version, "files", entry["file"]), target)
            kept.append(entry)
        _worker.emit({"event": "read", "done": i + 1, "of": len(entries)})
    write_manifest(new, dict(manifest, files=kept, kind=named.get("kind")))
    return {"event": "scanned", "change": {"same": dropped == 0, "dropped": dropped},
            "files": len(kept), "dropped": dropped}


def restore(args):
    plain, _named = options(args)
    _set, version, laid = plain[0], plain[1], plain[2]
    manifest = read_manifest(version)
    if manifest is None:
        return {"event": "failed", "text": "the version has no manifest"}
    os.makedirs(laid, exist_ok=True)
    for entry in manifest["files"]:
        if manifest.get("keep") == "copy":
            source = os.path.join(version, "files", entry["file"])
        else:
            source = os.path.join(manifest["source"], entry["file"])
            if not os.path.isfile(source) or sha256(source) != entry["sha256"]:
                return {"event": "failed",
                        "text": "%s changed since the version was read" % entry["file"]}
        target = os.path.join(laid, entry["file"])
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(source, target)
    return {"event": "restored", "files": len(manifest["files"])}


def sample(args):
    plain, _named = options(args)
    manifest = read_manifest(plain[1])
    if manifest is None:
        return {"event": "failed", "text": "the version has no manifest"}
    return {"event": "sampled", "items": manifest["files"][:SAMPLE_MOST]}


COMMANDS = {"scan": scan, "clean": clean, "restore": restore, "sample": sample}


def real(args):
    command = COMMANDS.get(args[0] if args else "")
    if command is None:
        _worker.emit({"event": "failed", "text": "usage: scan, clean, restore or sample"})
        return
    try:
        _worker.emit(command(args[1:]))
    except (OSError, IndexError, KeyError, ValueError) as e:
        _worker.emit({"event": "failed", "text": "the data was not read: %s" % e})


if __name__ == "__main__":
    argv = sys.argv[1:]
    steps = _worker._scenario("data")
    try:
        if steps is None:
            real(argv)
        else:
            for step in steps:
                if step.get("real"):
                    real(argv)
                else:
                    _worker.play("data", argv, [step])
    except BrokenPipeError:
        os._exit(0)
