"""Many questions at once through the official client libraries, as a busy program asks them.
Usage:

    python many.py <case> <base url> <model> [count]

where the case is one of ollama-chats, openai-streams, openai-chats, past-the-cap,
generate-json, big-prompt, many-items, loopback-room and wrong-keys. Prints one JSON object per
line: {"case": number, ...what the library gave}.
"""

import http.client
import json
import socket
import sys
import threading
import urllib.parse

import ollama
import openai

library, base, model = sys.argv[1:4]
count = int(sys.argv[4]) if len(sys.argv) > 4 else 1
lock = threading.Lock()


def say(number, value):
    with lock:
        print(json.dumps({"case": number, **value}, separators=(",", ":")), flush=True)


def error_of(e):
    status = getattr(e, "status_code", None)
    message = getattr(e, "error", None) if isinstance(e, ollama.ResponseError) else str(e)
    if isinstance(e, openai.APIStatusError):
        body = e.body if isinstance(e.body, dict) else {}
        message = (body.get("error") or body).get("message", str(e)) if body else str(e)
    return {"name": type(e).__name__, "status": status if isinstance(status, int) else None,
            "message": message}


def ollama_chat(number):
    # The library as it comes: it does not try again after a refusal.
    client = ollama.Client(host=base, timeout=600)
    r = client.chat(model=model, messages=[{"role": "user", "content": f"Question {number}"}],
                    options={"num_predict": 8})
    return {"text": r.message.content, "done": r.done}


def openai_stream(number):
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0, timeout=600)
    text, finish = "", None
    for chunk in client.chat.completions.create(
            model=model, messages=[{"role": "user", "content": f"Question {number}"}],
            max_tokens=48, stream=True):
        for c in chunk.choices:
            text += (c.delta.content if c.delta else None) or ""
            if c.finish_reason:
                finish = c.finish_reason
    return {"text": text, "finish": finish}


def generate_json(number):
    client = ollama.Client(host=base, timeout=600)
    r = client.generate(model=model, prompt=f"Give a JSON object {number}", format="json",
                        options={"num_predict": 16})
    # What a client of JSON mode does with the answer.
    return {"value": json.loads(r.response)}


def openai_chat(number):
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0, timeout=600)
    r = client.chat.completions.create(
        model=model, messages=[{"role": "user", "content": f"Question {number}"}], max_tokens=8)
    return {"text": r.choices[0].message.content, "finish": r.choices[0].finish_reason}


def post_past_the_cap(number):
    # Python's own HTTP client, which stops at a broken write of the body: a chat of 2 MB (the
    # end user's name, which the API does not read) still being written when the refusal comes.
    address = urllib.parse.urlsplit(base)
    body = json.dumps({"model": model, "messages": [{"role": "user", "content": "Hello"}],
                       "max_tokens": 8, "user": "u" * 2_000_000})
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=120)
    try:
        connection.request("POST", "/v1/chat/completions", body=body,
                           headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        return {"status": answer.status, "body": answer.read().decode(errors="replace")}
    finally:
        connection.close()


def big_prompt(number):
    # 7.5 MB of words, far more than the model's context takes.
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0, timeout=600)
    words = "the quick brown fox jumps over the lazy dog " * (7_500_000 // 44)
    r = client.chat.completions.create(
        model=model, messages=[{"role": "user", "content": words}], max_tokens=8)
    return {"text": r.choices[0].message.content}


def many_items(number):
    # More messages than the API reads items of one array.
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0, timeout=600)
    messages = [{"role": "user", "content": "hi"}] * 70_000
    r = client.chat.completions.create(model=model, messages=messages, max_tokens=8)
    return {"text": r.choices[0].message.content}


def loopback_room(number):
    # 128 idle connections from each of four addresses of this computer, as many as the API
    # serves at once for callers of other computers; then a question from 127.0.0.1.
    address = urllib.parse.urlsplit(base)
    idle = []
    try:
        for last in range(2, 6):
            for _ in range(128):
                s = socket.create_connection((address.hostname, address.port), timeout=30,
                                             source_address=(f"127.0.0.{last}", 0))
                idle.append(s)
        client = ollama.Client(host=base, timeout=600)
        r = client.chat(model=model, messages=[{"role": "user", "content": "Are you there?"}],
                        options={"num_predict": 4})
        return {"text": r.message.content, "done": r.done}
    finally:
        for s in idle:
            s.close()


def wrong_key(number):
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="not-the-key", max_retries=0,
                           timeout=120)
    client.models.list()
    return {"listed": True}


def one(number, body):
    try:
        say(number, body(number))
    except Exception as e:  # noqa: BLE001 -- every failure is the case's result
        say(number, {"error": error_of(e)})


body = {"ollama-chats": ollama_chat, "openai-streams": openai_stream, "openai-chats": openai_chat,
        "past-the-cap": post_past_the_cap,
        "generate-json": generate_json, "big-prompt": big_prompt, "many-items": many_items,
        "loopback-room": loopback_room, "wrong-keys": wrong_key}[library]
# Past the cap: 128 idle connections of this address first, as many as the API serves at once for
# one address, so that every chat comes past them.
idle = []
if library == "past-the-cap":
    address = urllib.parse.urlsplit(base)
    idle = [socket.create_connection((address.hostname, address.port), timeout=30)
            for _ in range(128)]
threads = [threading.Thread(target=one, args=(n, body)) for n in range(count)]
for t in threads:
    t.start()
for t in threads:
    t.join()
for s in idle:
    s.close()
