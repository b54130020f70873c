// The client libraries that people use with the OpenAI, Anthropic and Ollama APIs, used as they
// come against a member's API. Usage:
// node clients.mjs <openai|anthropic|ollama|ollama-outside|plain|openai-fault> <base url> <model>
// Prints one JSON object per line: {"case": name, ...what the library gave}.
import Anthropic from "@anthropic-ai/sdk";
import { Ollama } from "ollama";
import OpenAI from "openai";

const [library, base, model] = process.argv.slice(2);
const say = (name, value) => console.log(JSON.stringify({ case: name, ...value }));
const weather = {
  name: "get_weather",
  description: "The weather of a city. Give the city's name.",
  parameters: { type: "object", properties: { city: { type: "string" } }, required: ["city"] },
};

// Runs one case; an exception becomes the case's error as the library surfaced it.
async function run(name, body) {
  try {
    say(name, await body());
  } catch (e) {
    say(name, { error: { name: e?.constructor?.name, status: e?.status ?? e?.status_code, message: String(e?.message) } });
  }
}

async function openai() {
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "unused", maxRetries: 0 });
  await run("models", async () => {
    const ids = [];
    for await (const m of client.models.list()) ids.push(m.id);
    return { ids };
  });
  await run("chat", async () => {
    const r = await client.chat.completions.create({ model, messages: [{ role: "user", content: "Say hello." }], max_tokens: 8 });
    return { text: r.choices[0].message.content, finish: r.choices[0].finish_reason, usage: r.usage };
  });
  await run("stream", async () => {
    const stream = await client.chat.completions.create({
      model, messages: [{ role: "user", content: "Say hello." }], max_tokens: 8, stream: true,
      stream_options: { include_usage: true },
    });
    let text = "", chunks = 0, usage = null, finish = null;
    for await (const chunk of stream) {
      ++chunks;
      if (chunk.usage) usage = chunk.usage;
      for (const c of chunk.choices) {
        text += c.delta?.content ?? "";
        if (c.finish_reason) finish = c.finish_reason;
      }
    }
    return { text, chunks, usage, finish };
  });
  await run("tool", async () => {
    const messages = [{ role: "user", content: "What is the weather in Paris?" }];
    const first = await client.chat.completions.create({ model, messages, tools: [{ type: "function", function: weather }] });
    const call = first.choices[0].message.tool_calls?.[0];
    if (!call) return { first: first.choices[0].message };
    messages.push(first.choices[0].message);
    messages.push({ role: "tool", tool_call_id: call.id, content: "sunny, 21 degrees" });
    const second = await client.chat.completions.create({ model, messages, tools: [{ type: "function", function: weather }] });
    return {
      name: call.function.name, arguments: JSON.parse(call.function.arguments), finish: first.choices[0].finish_reason,
      after: second.choices[0].message.content,
    };
  });
  // A call the question demands: prose from the model never reaches the client (the server asks
  // once more, then refuses with a 400), and a call that the model writes comes as one.
  const demanded = [
    ["required-prose", "Say hello.", "required"],
    ["named-prose", "Say hello.", { type: "function", function: { name: "get_weather" } }],
    ["required-call", "What is the weather in Paris?", "required"],
  ];
  for (const [name, content, tool_choice] of demanded) {
    await run(name, async () => {
      // The fixture writes a filler word after the server's second asking: a bound on the answer
      // keeps that short, and holds the call the model does write.
      const r = await client.chat.completions.create({
        model, messages: [{ role: "user", content }], tools: [{ type: "function", function: weather }], tool_choice,
        max_tokens: 64,
      });
      const m = r.choices[0].message;
      return { content: m.content, name: m.tool_calls?.[0]?.function.name, finish: r.choices[0].finish_reason };
    });
  }
  await run("json", async () => {
    const r = await client.chat.completions.create({
      model, messages: [{ role: "user", content: "Give the capital of France as JSON." }],
      response_format: { type: "json_object" },
    });
    return { value: JSON.parse(r.choices[0].message.content) };
  });
  await run("embeddings", async () => {
    // The library asks for base64 and decodes it; the route's numbers must be the same floats.
    const input = ["the sky is blue", "a fox"];
    const r = await client.embeddings.create({ model: "embed", input });
    const plain = await fetch(`${base}/v1/embeddings`, {
      method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify({ model: "embed", input, encoding_format: "float" }),
    }).then((a) => a.json());
    const same = r.data.every((d, i) => JSON.stringify(d.embedding) === JSON.stringify(plain.data[i].embedding));
    return { count: r.data.length, width: r.data[0].embedding.length, model: r.model, same };
  });
  await run("unknown", async () => client.chat.completions.create({
    model: "no-such-model", messages: [{ role: "user", content: "hi" }] }));
}

async function anthropic() {
  const client = new Anthropic({ baseURL: base, apiKey: "unused", maxRetries: 0 });
  await run("chat", async () => {
    const r = await client.messages.create({ model, max_tokens: 8, messages: [{ role: "user", content: "Say hello." }] });
    return { text: r.content.map((b) => b.text ?? "").join(""), stop: r.stop_reason, usage: r.usage };
  });
  await run("stream", async () => {
    const stream = client.messages.stream({ model, max_tokens: 8, messages: [{ role: "user", content: "Say hello." }] });
    let text = "";
    stream.on("text", (t) => { text += t; });
    const final = await stream.finalMessage();
    return { text, stop: final.stop_reason, usage: final.usage };
  });
  await run("tool", async () => {
    const tools = [{ name: weather.name, description: weather.description, input_schema: weather.parameters }];
    const messages = [{ role: "user", content: "What is the weather in Paris?" }];
    const first = await client.messages.create({ model, max_tokens: 64, tools, messages });
    const use = first.content.find((b) => b.type === "tool_use");
    if (!use) return { first: first.content };
    messages.push({ role: "assistant", content: first.content });
    messages.push({ role: "user", content: [{ type: "tool_result", tool_use_id: use.id, content: "sunny, 21 degrees" }] });
    const second = await client.messages.create({ model, max_tokens: 64, tools, messages });
    return { name: use.name, input: use.input, stop: first.stop_reason, after: second.content.map((b) => b.text ?? "").join("") };
  });
  await run("unknown", async () => client.messages.create({
    model: "no-such-model", max_tokens: 8, messages: [{ role: "user", content: "hi" }] }));
}

async function ollama() {
  const client = new Ollama({ host: base });
  await run("models", async () => ({ names: (await client.list()).models.map((m) => m.name) }));
  await run("chat", async () => {
    const r = await client.chat({ model, messages: [{ role: "user", content: "Say hello." }], stream: false, options: { num_predict: 8 } });
    return { text: r.message.content, done: r.done, reason: r.done_reason, prompt: r.prompt_eval_count, eval: r.eval_count };
  });
  await run("stream", async () => {
    const parts = await client.chat({ model, messages: [{ role: "user", content: "Say hello." }], stream: true, options: { num_predict: 8 } });
    let text = "", lines = 0, done = false;
    for await (const part of parts) {
      ++lines;
      text += part.message?.content ?? "";
      if (part.done) done = true;
    }
    return { text, lines, done };
  });
  await run("tool", async () => {
    const r = await client.chat({
      model, stream: false, messages: [{ role: "user", content: "What is the weather in Paris?" }],
      tools: [{ type: "function", function: weather }],
    });
    const call = r.message.tool_calls?.[0];
    return call ? { name: call.function.name, arguments: call.function.arguments } : { first: r.message };
  });
  await run("json", async () => {
    const r = await client.chat({
      model, stream: false, format: "json", messages: [{ role: "user", content: "Give the capital of France as JSON." }],
    });
    return { value: JSON.parse(r.message.content) };
  });
  await run("embed", async () => {
    const r = await client.embed({ model: "embed", input: ["the sky is blue", "a fox"] });
    return { count: r.embeddings.length, width: r.embeddings[0].length };
  });
  await run("unknown", async () => client.chat({ model: "no-such-model", stream: false, messages: [{ role: "user", content: "hi" }] }));
}

// A model without a chat template, asked with a system message and a turn before the question:
// the same history under two system messages, and the system message as Anthropic's own field.
async function plain() {
  const openai = new OpenAI({ baseURL: `${base}/v1`, apiKey: "unused", maxRetries: 0 });
  for (const [name, system] of [["pirate", "You are a pirate"], ["poet", "You are a poet"]]) {
    await run(name, async () => {
      const r = await openai.chat.completions.create({
        model, messages: [{ role: "system", content: system }, { role: "assistant", content: "Ahoy" }, { role: "user", content: "Hi" }],
      });
      return { text: r.choices[0].message.content, finish: r.choices[0].finish_reason };
    });
  }
  const anthropic = new Anthropic({ baseURL: base, apiKey: "unused", maxRetries: 0 });
  await run("anthropic-pirate", async () => {
    const r = await anthropic.messages.create({
      model, max_tokens: 32, system: "You are a pirate",
      messages: [{ role: "assistant", content: "Ahoy" }, { role: "user", content: "Hi" }],
    });
    return { text: r.content.map((b) => b.text ?? "").join(""), stop: r.stop_reason };
  });
}

// The Ollama library from another computer's side (an address of this one that is not loopback),
// without a key: the refusal's text is what the library shows.
async function ollamaOutside() {
  const client = new Ollama({ host: base });
  await run("refused", async () => ({ names: (await client.list()).models.map((m) => m.name) }));
}

// A question during which the test breaks the ring: the library's own retries ask again after
// the 5xx, each attempt counted here. "asking" tells the test that the first one left. A retry
// meets the broken ring silent, or refused: it is given up after a few seconds, which the library
// takes as a failed attempt as it does its own time limit.
async function openaiFault() {
  const attempts = [];
  const counting = async (url, init) => {
    attempts.push(null);
    if (attempts.length === 1) say("asking", {});
    let limit;
    if (attempts.length > 1) {
      const own = new AbortController();
      init.signal?.addEventListener("abort", () => own.abort(), { once: true });
      limit = setTimeout(() => own.abort(), 3000);
      init = { ...init, signal: own.signal };
    }
    try {
      const answer = await fetch(url, init);
      attempts[attempts.length - 1] = answer.status;
      return answer;
    } finally {
      clearTimeout(limit);
    }
  };
  const client = new OpenAI({ baseURL: `${base}/v1`, apiKey: "unused", maxRetries: 2, timeout: 30000, fetch: counting });
  await run("fault", async () => {
    try {
      const r = await client.chat.completions.create({
        model, messages: [{ role: "user", content: "Tell a long story." }], max_tokens: 3000,
      });
      return { attempts, finish: r.choices[0].finish_reason };
    } catch (e) {
      return { attempts, error: { name: e?.constructor?.name, status: e?.status, message: String(e?.message) } };
    }
  });
}

await { openai, anthropic, ollama, "ollama-outside": ollamaOutside, plain, "openai-fault": openaiFault }[library]();
