"""What the modules that call the node back share: their options, and one chat through the node's
OpenAI-style route."""

import json
import urllib.error
import urllib.request


def option(args, name, default=None):
    """The word after `name` among the arguments; `default` when there is none."""
    return args[args.index(name) + 1] if name in args and args.index(name) + 1 < len(args) \
        else default


def chat(api, body, timeout=300):
    """Posts the body to <api>/v1/chat/completions: (answer, model, tokens, None), or
    ("", "", 0, why) when the node refused it. Raises OSError when the node cannot be reached."""
    request = urllib.request.Request(api.rstrip("/") + "/v1/chat/completions",
                                     data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            got = json.load(reply)
    except urllib.error.HTTPError as e:
        try:
            said = json.load(e).get("error", {})
            said = said.get("message", "") if isinstance(said, dict) else str(said)
        except (ValueError, AttributeError):
            said = ""
        return "", "", 0, "the node answered %d: %s" % (e.code, said)
    message = got["choices"][0]["message"].get("content") or ""
    usage = got.get("usage") or {}
    return message, got.get("model", ""), int(usage.get("total_tokens") or 0), None
