# What the Hugging Face hub publishes of one file of a repository, as its own client reads it: the
# etag and size of its HEAD answer, and the SHA-256 of the bytes the client downloads into `cache`.
# Prints one JSON object: {"etag", "size", "sha256"}.
import hashlib
import json
import sys

from huggingface_hub import get_hf_file_metadata, hf_hub_download, hf_hub_url

repo, name, cache = sys.argv[1:4]
meta = get_hf_file_metadata(hf_hub_url(repo, name))
path = hf_hub_download(repo, name, cache_dir=cache)
digest = hashlib.sha256()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        digest.update(block)
print(json.dumps({"etag": meta.etag, "size": meta.size, "sha256": digest.hexdigest()}))
