#pragma once
// A tool server of the tests' own that speaks JSON-RPC on its standard streams: it answers
// "initialize" at once, and lists the tools named in the file of its first argument (one name a
// line, each "the <name> tool") after the seconds of its second argument, at once without one.
namespace tavrin::assistant_system {

inline constexpr const char* kToolServer = R"(import json, sys, time
names = [n for n in open(sys.argv[1]).read().split() if n]
delay = float(sys.argv[2]) if len(sys.argv) > 2 else 0
for line in sys.stdin:
    m = json.loads(line)
    if "id" not in m:
        continue
    if m["method"] == "initialize":
        result = {"protocolVersion": "2024-11-05", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "small", "version": "1"}}
    elif m["method"] == "tools/list":
        time.sleep(delay)
        result = {"tools": [{"name": n, "description": "the " + n + " tool"} for n in names]}
    else:
        result = {}
    print(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": result}), flush=True)
)";

}  // namespace tavrin::assistant_system
