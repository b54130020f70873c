"""The client libraries that people use with the OpenAI, Anthropic and Ollama APIs, used as they
come against a member's API. Usage:

    python clients.py <openai|anthropic|ollama|ollama-outside|plain|openai-fault|conversation> \
        <base url> <model>

Prints one JSON object per line: {"case": name, ...what the library gave}.
"""

import json
import sys

import anthropic
import httpx2
import ollama
import openai

library, base, model = sys.argv[1:4]
WEATHER = {
    "name": "get_weather",
    "description": "The weather of a city. Give the city's name.",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}},
                   "required": ["city"]},
}


def say(name, value):
    print(json.dumps({"case": name, **value}, separators=(",", ":")), flush=True)


def json_values(value):
    """A library's answer object as plain JSON values."""
    if hasattr(value, "model_dump"):
        return value.model_dump(mode="json", exclude_unset=True)
    if isinstance(value, (list, tuple)):
        return [json_values(v) for v in value]
    return value


def error_of(e):
    """An exception as the library surfaced it: its class, its HTTP status, its text."""
    status = getattr(e, "status_code", None)
    # The Ollama library keeps the server's text apart from the status it adds to it.
    message = getattr(e, "error", None) if isinstance(e, ollama.ResponseError) else str(e)
    return {"name": type(e).__name__, "status": status if isinstance(status, int) else None,
            "message": message}


def run(name, body):
    """Runs one case; an exception becomes the case's error as the library surfaced it."""
    try:
        say(name, body())
    except Exception as e:  # noqa: BLE001 -- every failure is the case's result
        say(name, {"error": error_of(e)})


def text_of_blocks(content):
    return "".join(getattr(b, "text", "") or "" for b in content)


def openai_cases():
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0)
    hello = [{"role": "user", "content": "Say hello."}]
    tools = [{"type": "function", "function": WEATHER}]

    run("models", lambda: {"ids": [m.id for m in client.models.list()]})

    def chat():
        r = client.chat.completions.create(model=model, messages=hello, max_tokens=8)
        return {"text": r.choices[0].message.content, "finish": r.choices[0].finish_reason,
                "usage": json_values(r.usage)}
    run("chat", chat)

    def stream():
        chunks, text, usage, finish = 0, "", None, None
        for chunk in client.chat.completions.create(
                model=model, messages=hello, max_tokens=8, stream=True,
                stream_options={"include_usage": True}):
            chunks += 1
            if chunk.usage:
                usage = json_values(chunk.usage)
            for c in chunk.choices:
                text += (c.delta.content if c.delta else None) or ""
                if c.finish_reason:
                    finish = c.finish_reason
        return {"text": text, "chunks": chunks, "usage": usage, "finish": finish}
    run("stream", stream)

    def tool():
        messages = [{"role": "user", "content": "What is the weather in Paris?"}]
        first = client.chat.completions.create(model=model, messages=messages, tools=tools)
        calls = first.choices[0].message.tool_calls
        if not calls:
            return {"first": json_values(first.choices[0].message)}
        call = calls[0]
        messages.append(json_values(first.choices[0].message))
        messages.append({"role": "tool", "tool_call_id": call.id, "content": "sunny, 21 degrees"})
        second = client.chat.completions.create(model=model, messages=messages, tools=tools)
        return {"name": call.function.name, "arguments": json.loads(call.function.arguments),
                "finish": first.choices[0].finish_reason,
                "after": second.choices[0].message.content}
    run("tool", tool)

    # A call the question demands: prose from the model never reaches the client (the server asks
    # once more, then refuses with a 400), and a call that the model writes comes as one.
    demanded = [
        ("required-prose", "Say hello.", "required"),
        ("named-prose", "Say hello.", {"type": "function", "function": {"name": "get_weather"}}),
        ("required-call", "What is the weather in Paris?", "required"),
    ]
    for name, content, tool_choice in demanded:
        def demand(content=content, tool_choice=tool_choice):
            # The fixture writes a filler word after the server's second asking: a bound on the
            # answer keeps that short, and holds the call the model does write.
            r = client.chat.completions.create(
                model=model, messages=[{"role": "user", "content": content}], tools=tools,
                tool_choice=tool_choice, max_tokens=64)
            m = r.choices[0].message
            return {"content": m.content,
                    "name": m.tool_calls[0].function.name if m.tool_calls else None,
                    "finish": r.choices[0].finish_reason}
        run(name, demand)

    def as_json():
        r = client.chat.completions.create(
            model=model, response_format={"type": "json_object"},
            messages=[{"role": "user", "content": "Give the capital of France as JSON."}])
        return {"value": json.loads(r.choices[0].message.content)}
    run("json", as_json)

    def embeddings():
        # The library asks for base64 and decodes it; the route's numbers must be the same floats.
        words = ["the sky is blue", "a fox"]
        r = client.embeddings.create(model="embed", input=words)
        floats = httpx2.post(f"{base}/v1/embeddings", timeout=120,
                             json={"model": "embed", "input": words, "encoding_format": "float"})
        floats.raise_for_status()
        same = all(list(d.embedding) == p["embedding"]
                   for d, p in zip(r.data, floats.json()["data"]))
        return {"count": len(r.data), "width": len(r.data[0].embedding), "model": r.model,
                "same": same}
    run("embeddings", embeddings)

    run("unknown", lambda: json_values(client.chat.completions.create(
        model="no-such-model", messages=[{"role": "user", "content": "hi"}])))


def anthropic_cases():
    client = anthropic.Anthropic(base_url=base, api_key="unused", max_retries=0)
    hello = [{"role": "user", "content": "Say hello."}]

    def chat():
        r = client.messages.create(model=model, max_tokens=8, messages=hello)
        return {"text": text_of_blocks(r.content), "stop": r.stop_reason,
                "usage": json_values(r.usage)}
    run("chat", chat)

    def stream():
        text = ""
        with client.messages.stream(model=model, max_tokens=8, messages=hello) as s:
            for t in s.text_stream:
                text += t
            final = s.get_final_message()
        return {"text": text, "stop": final.stop_reason, "usage": json_values(final.usage)}
    run("stream", stream)

    def tool():
        tools = [{"name": WEATHER["name"], "description": WEATHER["description"],
                  "input_schema": WEATHER["parameters"]}]
        messages = [{"role": "user", "content": "What is the weather in Paris?"}]
        first = client.messages.create(model=model, max_tokens=64, tools=tools, messages=messages)
        use = next((b for b in first.content if b.type == "tool_use"), None)
        if use is None:
            return {"first": json_values(first.content)}
        messages.append({"role": "assistant", "content": first.content})
        messages.append({"role": "user", "content": [
            {"type": "tool_result", "tool_use_id": use.id, "content": "sunny, 21 degrees"}]})
        second = client.messages.create(model=model, max_tokens=64, tools=tools, messages=messages)
        return {"name": use.name, "input": use.input, "stop": first.stop_reason,
                "after": text_of_blocks(second.content)}
    run("tool", tool)

    run("unknown", lambda: json_values(client.messages.create(
        model="no-such-model", max_tokens=8, messages=[{"role": "user", "content": "hi"}])))


def ollama_cases():
    client = ollama.Client(host=base)
    hello = [{"role": "user", "content": "Say hello."}]

    run("models", lambda: {"names": [m.model for m in client.list().models]})

    def chat():
        r = client.chat(model=model, messages=hello, stream=False, options={"num_predict": 8})
        return {"text": r.message.content, "done": r.done, "reason": r.done_reason,
                "prompt": r.prompt_eval_count, "eval": r.eval_count}
    run("chat", chat)

    def stream():
        text, lines, done = "", 0, False
        for part in client.chat(model=model, messages=hello, stream=True,
                                options={"num_predict": 8}):
            lines += 1
            text += (part.message.content if part.message else None) or ""
            done = done or bool(part.done)
        return {"text": text, "lines": lines, "done": done}
    run("stream", stream)

    def tool():
        r = client.chat(model=model, stream=False,
                        tools=[{"type": "function", "function": WEATHER}],
                        messages=[{"role": "user", "content": "What is the weather in Paris?"}])
        if not r.message.tool_calls:
            return {"first": json_values(r.message)}
        call = r.message.tool_calls[0]
        return {"name": call.function.name, "arguments": dict(call.function.arguments)}
    run("tool", tool)

    def as_json():
        question = [{"role": "user", "content": "Give the capital of France as JSON."}]
        r = client.chat(model=model, stream=False, format="json", messages=question)
        return {"value": json.loads(r.message.content)}
    run("json", as_json)

    def embed():
        r = client.embed(model="embed", input=["the sky is blue", "a fox"])
        return {"count": len(r.embeddings), "width": len(r.embeddings[0])}
    run("embed", embed)

    run("unknown", lambda: json_values(client.chat(
        model="no-such-model", stream=False, messages=[{"role": "user", "content": "hi"}])))


def plain_cases():
    """A model without a chat template, asked with a system message and a turn before the question:
    the same history under two system messages, and the system message as Anthropic's own field."""
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0)
    for name, system in [("pirate", "You are a pirate"), ("poet", "You are a poet")]:
        def ask(system=system):
            r = client.chat.completions.create(model=model, messages=[
                {"role": "system", "content": system}, {"role": "assistant", "content": "Ahoy"},
                {"role": "user", "content": "Hi"}])
            return {"text": r.choices[0].message.content, "finish": r.choices[0].finish_reason}
        run(name, ask)
    other = anthropic.Anthropic(base_url=base, api_key="unused", max_retries=0)

    def pirate():
        r = other.messages.create(model=model, max_tokens=32, system="You are a pirate", messages=[
            {"role": "assistant", "content": "Ahoy"}, {"role": "user", "content": "Hi"}])
        return {"text": text_of_blocks(r.content), "stop": r.stop_reason}
    run("anthropic-pirate", pirate)


def ollama_outside_cases():
    """The Ollama library from another computer's side (an address of this one that is not
    loopback), without a key: the refusal's text is what the library shows."""
    client = ollama.Client(host=base)
    run("refused", lambda: {"names": [m.model for m in client.list().models]})


class Counting(httpx2.BaseTransport):
    """The library's own transport, each attempt's status noted (none: it got no answer). A retry
    meets the broken ring silent, or refused: it is given up after a few seconds, which the library
    takes as a failed attempt as it does its own time limit."""

    def __init__(self):
        self.inner = httpx2.HTTPTransport()
        self.attempts = []

    def handle_request(self, request):
        self.attempts.append(None)
        if len(self.attempts) == 1:
            say("asking", {})
        else:
            request.extensions["timeout"] = {"connect": 3.0, "read": 3.0, "write": 3.0, "pool": 3.0}
        answer = self.inner.handle_request(request)
        self.attempts[-1] = answer.status_code
        return answer

    def close(self):
        self.inner.close()


def openai_fault_cases():
    """A question during which the test breaks the ring: the library's own retries ask again after
    the 5xx, each attempt counted here. "asking" tells the test that the first one left."""
    counting = Counting()
    client = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=2, timeout=30.0,
                           http_client=httpx2.Client(transport=counting, timeout=30.0))

    def fault():
        try:
            r = client.chat.completions.create(
                model=model, messages=[{"role": "user", "content": "Tell a long story."}],
                max_tokens=3000)
            return {"attempts": counting.attempts, "finish": r.choices[0].finish_reason}
        except Exception as e:  # noqa: BLE001 -- the failure is what the case shows
            return {"attempts": counting.attempts, "error": error_of(e)}
    run("fault", fault)


# Two turns and a question that needs no more than the model knows, asked of a real model: each
# library's own shape of a system message, greedy, with room for one sentence.
SYSTEM = "You are a helpful assistant."
CONVERSATION = [
    {"role": "user", "content": "What is the capital of France?"},
    {"role": "assistant", "content": "The capital of France is Paris."},
    {"role": "user", "content": "And what is the capital of Italy?"},
]


def conversation_cases():
    system = [{"role": "system", "content": SYSTEM}]
    chat = openai.OpenAI(base_url=f"{base}/v1", api_key="unused", max_retries=0)

    def with_openai():
        r = chat.chat.completions.create(model=model, messages=system + CONVERSATION, temperature=0,
                                         max_tokens=24)
        return {"text": r.choices[0].message.content, "finish": r.choices[0].finish_reason}
    run("openai", with_openai)
    messages = anthropic.Anthropic(base_url=base, api_key="unused", max_retries=0)

    def with_anthropic():
        # The library has no word for the temperature any more; the API still takes it.
        r = messages.messages.create(model=model, system=SYSTEM, messages=CONVERSATION,
                                     max_tokens=24, extra_body={"temperature": 0})
        return {"text": text_of_blocks(r.content), "finish": r.stop_reason}
    run("anthropic", with_anthropic)
    local = ollama.Client(host=base)

    def with_ollama():
        r = local.chat(model=model, messages=system + CONVERSATION, stream=False,
                       options={"temperature": 0, "num_predict": 24})
        return {"text": r.message.content, "finish": r.done_reason}
    run("ollama", with_ollama)


{
    "openai": openai_cases,
    "anthropic": anthropic_cases,
    "ollama": ollama_cases,
    "ollama-outside": ollama_outside_cases,
    "plain": plain_cases,
    "openai-fault": openai_fault_cases,
    "conversation": conversation_cases,
}[library]()
