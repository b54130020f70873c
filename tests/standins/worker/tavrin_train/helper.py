"""Stand-in module tavrin_train.helper: the assistant's one question.

ask
    Reads the whole conversation from standard input (the panel's JSON object, its "question"
    the person's question; anything else is taken as a conversation without a question). Without
    ANTHROPIC_API_KEY it fails: {"event": "failed", "text": "no Anthropic key reached the
    helper"}; without TAVRIN_HELPER_TOOLS it fails with "no tools file was named". Otherwise one
    line {"event": "answered", "usage": {"input", "output"}, "model": "stand-in-model",
    "proposals", "looked", "text", "saw"}: input is 10 and the question's characters, output 5;
    one proposal {"command": "echo <question>", "risk": "read"}; "looked" the names of the
    servers of the tools file that are on (none when it is missing); "saw" what reached the
    worker: the key's length and last four characters (never the key), the tools file's path and
    whether it exists, the mode, the local API's address and the conversation's bytes.

A scenario keyed "helper" plays instead.
"""

import json
import os
import sys

from tavrin_train import _worker


def looked(path):
    try:
        with open(path, encoding="utf-8") as f:
            tools = json.load(f)
    except (OSError, ValueError):
        return []
    servers = tools.get("servers") if isinstance(tools, dict) else None
    if not isinstance(servers, list):
        return []
    return [s.get("name") for s in servers if isinstance(s, dict) and s.get("on") is True]


def ask():
    body = sys.stdin.buffer.read()
    key = os.environ.get("ANTHROPIC_API_KEY", "")
    tools = os.environ.get("TAVRIN_HELPER_TOOLS")
    if not key:
        return {"event": "failed", "text": "no Anthropic key reached the helper"}
    if not tools:
        return {"event": "failed", "text": "no tools file was named"}
    try:
        conversation = json.loads(body.decode("utf-8"))
    except ValueError:
        conversation = None
    question = ""
    if isinstance(conversation, dict) and isinstance(conversation.get("question"), str):
        question = conversation["question"]
    return {
        "event": "answered",
        "usage": {"input": 10 + len(question), "output": 5},
        "model": "stand-in-model",
        "proposals": [{"command": "echo " + question, "risk": "read"}],
        "looked": looked(tools),
        "text": "you asked: " + question,
        "saw": {
            "key_length": len(key),
            "key_end": key[-4:],
            "tools": tools,
            "tools_exists": os.path.exists(tools),
            "mode": os.environ.get("TAVRIN_HELPER_MODE"),
            "api": os.environ.get("TAVRIN_API"),
            "bytes": len(body),
        },
    }


if __name__ == "__main__":
    _worker.one_answer("helper", "ask", ask)
