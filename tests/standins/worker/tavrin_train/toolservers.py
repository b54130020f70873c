"""Stand-in module tavrin_train.toolservers: which tools a tool server offers.

list
    Reads one JSON object {"name", "command", "url"} from standard input. A "command" is started
    (its words split as a shell splits them, run without a shell) and spoken to over its standard
    streams, one JSON-RPC 2.0 message a line: "initialize", the notification
    "notifications/initialized", then "tools/list". A "url" is asked the same by HTTP POSTs of
    one message each; only an address of this computer (127.0.0.1, localhost, [::1]) is asked.
    One line: {"event": "listed", "tools": <the "tools" of the answer to "tools/list">} or
    {"event": "failed", "text"}. A server that does not answer is waited for: the node's limit
    ends the wait.

A scenario keyed "toolservers" plays instead.
"""

import json
import shlex
import subprocess
import sys
import urllib.parse
import urllib.request

from tavrin_train import _worker

LOOPBACK = {"127.0.0.1", "localhost", "::1"}


def message(n, method, params=None):
    m = {"jsonrpc": "2.0", "method": method, "params": params or {}}
    if n is not None:
        m["id"] = n
    return m


def opening():
    return [
        message(1, "initialize", {"protocolVersion": "2024-11-05", "capabilities": {},
                                  "clientInfo": {"name": "tavrin", "version": "stand-in"}}),
        message(None, "notifications/initialized"),
        message(2, "tools/list"),
    ]


def tools_of(answers):
    for answer in answers:
        if isinstance(answer, dict) and answer.get("id") == 2:
            if "error" in answer:
                return {"event": "failed", "text": "the server refused: %s" % answer["error"]}
            return {"event": "listed", "tools": (answer.get("result") or {}).get("tools")}
    return {"event": "failed", "text": "the server gave no list of tools"}


def by_command(command):
    words = shlex.split(command)
    server = subprocess.Popen(words, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL)
    answers = []
    try:
        for m in opening():
            server.stdin.write((json.dumps(m) + "\n").encode())
            server.stdin.flush()
            if "id" not in m:
                continue
            while True:
                line = server.stdout.readline()
                if not line:
                    return tools_of(answers)
                try:
                    answer = json.loads(line)
                except ValueError:
                    continue
                answers.append(answer)
                if isinstance(answer, dict) and answer.get("id") == m["id"]:
                    break
    finally:
        try:
            server.stdin.close()
        except OSError:
            pass
        server.kill()
        server.wait()
    return tools_of(answers)


def by_address(url):
    host = urllib.parse.urlsplit(url).hostname or ""
    if host not in LOOPBACK:
        return {"event": "failed", "text": "the stand-in asks only servers on this computer"}
    answers = []
    for m in opening():
        request = urllib.request.Request(url, data=json.dumps(m).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request) as reply:
            text = reply.read()
        if "id" in m and text.strip():
            answers.append(json.loads(text))
    return tools_of(answers)


def listing():
    try:
        asked = json.loads(sys.stdin.buffer.read().decode("utf-8"))
    except ValueError:
        return {"event": "failed", "text": "the request did not read"}
    command = asked.get("command") or ""
    url = asked.get("url") or ""
    try:
        if command:
            return by_command(command)
        if url:
            return by_address(url)
    except (OSError, ValueError) as e:
        return {"event": "failed", "text": "the server could not be asked: %s" % e}
    return {"event": "failed", "text": "neither a command nor an address"}


if __name__ == "__main__":
    _worker.one_answer("toolservers", "list", listing)
