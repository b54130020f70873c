"""Fetches a model from the Hugging Face hub by name and converts it to GGUF once, into a cache.

    fetch_model.py NAME --converter convert_hf_to_gguf.py --cache DIR [--type f16]

prints the GGUF file's path. The hub's files come through huggingface_hub (its own cache, and the
HF_HUB_* settings of the environment); the conversion is llama.cpp's own converter with the gguf
package of the same source. The file is written as .part and renamed once whole, so an interrupted run
leaves nothing that a later one takes for a model. A model already converted is not asked for again.
"""

import argparse
import fcntl
import json
import os
import subprocess
import sys
import time
from pathlib import Path

# Only what the converter reads: the configuration, the tokenizer and the safetensors weights.
IGNORED = ["onnx/*", "openvino/*", "runs/*", "*.bin", "*.h5", "*.ot", "*.onnx", "*.msgpack", "*.pth"]


def log(text):
    print(f"fetch-model: {text}", file=sys.stderr, flush=True)


def main():
    parser = argparse.ArgumentParser(description="fetch a hub model by name and convert it to GGUF")
    parser.add_argument("name", help="the hub repository, e.g. HuggingFaceTB/SmolLM2-135M-Instruct")
    parser.add_argument("--converter", required=True, help="llama.cpp's convert_hf_to_gguf.py")
    parser.add_argument("--cache", required=True, help="the folder of converted models")
    parser.add_argument("--type", default="f16", choices=["f32", "f16", "bf16", "q8_0"],
                        help="the element type of the weights (default f16)")
    args = parser.parse_args()

    if args.name.count("/") != 1 or any(p in ("", ".", "..") for p in args.name.split("/")):
        sys.exit(f"fetch-model: {args.name!r} is not a hub repository name: give OWNER/NAME")
    folder = Path(args.cache) / args.name.replace("/", "--")
    out = folder / f"model-{args.type}.gguf"
    if out.is_file():
        print(out)
        return
    # One fetch of a model at a time across processes (tests run side by side): a second waits,
    # then finds the file.
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not out.is_file():
            fetch(args.name, args.converter, args.type, folder, out)
    print(out)


def fetch(name, converter, kind, folder, out):

    from huggingface_hub import snapshot_download
    from huggingface_hub.errors import HfHubHTTPError, RepositoryNotFoundError

    log(f"fetching {name} from the hub")
    start = time.monotonic()
    try:
        snapshot = snapshot_download(name, ignore_patterns=IGNORED)
    except RepositoryNotFoundError:
        sys.exit(f"fetch-model: the hub has no model {name} (or it is not open to this machine)")
    except HfHubHTTPError as e:
        sys.exit(f"fetch-model: the hub refused {name} ({e})")
    fetched = sum(f.stat().st_size for f in Path(snapshot).rglob("*") if f.is_file())
    log(f"fetched {fetched / 2**20:.1f} MiB in {time.monotonic() - start:.1f} s")

    part = out.with_name(out.name + ".part")
    log(f"converting it to GGUF ({kind}) with llama.cpp's converter")
    start = time.monotonic()
    # The converter takes the gguf package of its own source (gguf-py beside it): the index's
    # release of it lags behind the converter.
    env = dict(os.environ)
    env.pop("NO_LOCAL_GGUF", None)
    done = subprocess.run(
        [sys.executable, converter, snapshot, "--outfile", str(part), "--outtype", kind],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0 or not part.is_file():
        part.unlink(missing_ok=True)
        sys.stderr.write(done.stdout[-4000:])
        sys.exit(f"fetch-model: converting {name} failed (the converter's output is above)")
    (folder / "source.json").write_text(json.dumps(
        {"name": name, "revision": Path(snapshot).name, "type": kind}) + "\n")
    os.replace(part, out)
    log(f"converted in {time.monotonic() - start:.1f} s: {out} ({out.stat().st_size / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
