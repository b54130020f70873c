"""Stand-in module tavrin_train.recipe: "check <file>" reads the recipe as TOML.

It answers one JSON object: {"ok": true, "id": ..., "version": ...} with the values of the
"[recipe]" table as they are (null when missing), or {"ok": false, "error": text} with the TOML
reader's own message, or "the recipe has no [recipe] table".
"""

import sys
import tomllib

from tavrin_train import _worker


def check(path):
    try:
        with open(path, "rb") as f:
            recipe = tomllib.load(f)
    except (OSError, tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        return {"ok": False, "error": str(e)}
    table = recipe.get("recipe")
    if not isinstance(table, dict):
        return {"ok": False, "error": "the recipe has no [recipe] table"}
    return {"ok": True, "id": table.get("id"), "version": table.get("version")}


if __name__ == "__main__":
    steps = _worker._scenario("recipe")
    if steps is not None:
        _worker.play("recipe", sys.argv[1:], steps)
    elif sys.argv[1:2] == ["check"] and len(sys.argv) == 3:
        _worker.emit(check(sys.argv[2]))
    else:
        _worker.emit({"ok": False, "error": "usage: check <recipe file>"})
