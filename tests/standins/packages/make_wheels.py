"""Writes tiny, installable wheels: make_wheels.py <folder> <name>[==<version>] ...

Each wheel holds one module of the project's name (with "-" as "_") that says its version, and the
metadata pip reads; nothing else, so an install of every package of the training environment takes
seconds and no network."""

import base64
import hashlib
import os
import sys
import zipfile


def record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def make(folder, requirement):
    name, _, version = requirement.partition("==")
    version = version or "1.0"
    module = name.replace("-", "_").replace(".", "_")
    info = "%s-%s.dist-info" % (module, version)
    files = {
        "%s/__init__.py" % module: ("__version__ = %r\n" % version).encode(),
        "%s/METADATA" % info: (
            "Metadata-Version: 2.1\nName: %s\nVersion: %s\n" % (name, version)).encode(),
        "%s/WHEEL" % info: (
            "Wheel-Version: 1.0\nGenerator: tavrin-test\nRoot-Is-Purelib: true\n"
            "Tag: py3-none-any\n").encode(),
    }
    lines = [record_line(p, d) for p, d in files.items()] + ["%s/RECORD,," % info]
    files["%s/RECORD" % info] = ("\n".join(lines) + "\n").encode()
    path = os.path.join(folder, "%s-%s-py3-none-any.whl" % (module, version))
    with zipfile.ZipFile(path, "w") as z:
        for p, d in files.items():
            z.writestr(p, d)


if __name__ == "__main__":
    os.makedirs(sys.argv[1], exist_ok=True)
    for requirement in sys.argv[2:]:
        make(sys.argv[1], requirement)
