"""What every module of the stand-in shares: the scenario, the event lines, the stop on input."""

import json
import os
import sys
import threading
import time

# The success line of each module's job; "done" for the rest.
SUCCESS = {
    "data": "scanned",
    "knowledge": "built",
    "ready": "fetched",
    "evaluate": "loaded",
}

_out = sys.stdout.buffer
_input_closed = threading.Event()


def emit(value):
    _out.write(json.dumps(value, separators=(",", ":")).encode() + b"\n")
    _out.flush()


def raw(text):
    # Code points below 256 stand for single bytes, so a scenario can write bytes that are not
    # UTF-8.
    _out.write(text.encode("latin-1"))
    _out.flush()


def _watch_input():
    try:
        while sys.stdin.buffer.read(65536):
            pass
    except (OSError, ValueError):
        pass
    _input_closed.set()


def stop_asked():
    return _input_closed.is_set()


def _scenario(module):
    path = os.environ.get("TAVRIN_WORKER_SCENARIO")
    if not path:
        return None
    with open(path, encoding="utf-8") as f:
        scripts = json.load(f)
    return scripts.get(module)


def work(module, args, items):
    """The module's own small job: sums of numbers, one item at a time, honest about a stop."""
    import numpy

    emit({"event": "started", "items": items, "answered": 0, "failed": 0})
    done = 0
    total = 0.0
    for i in range(items):
        if stop_asked():
            break
        total += float(numpy.arange(i + 1, dtype=numpy.float64).sum())
        done += 1
        emit({"event": "item", "done": done, "of": items, "answered": done, "failed": 0})
        time.sleep(0.02)
    stopped = done < items
    success = SUCCESS.get(module, "done")
    if module == "stream":
        success = "ended"
    emit({"event": success, "done": done, "answered": done, "failed": 0, "total": total,
          "stopped": stopped, "items": done})


def play(module, args, steps, real=None):
    for step in steps:
        if real is not None and step.get("real"):
            real(args, step)
        elif "line" in step:
            emit(step["line"])
        elif "raw" in step:
            for _ in range(step.get("repeat", 1)):
                raw(step["raw"])
        elif "long_line" in step:
            _out.write(b"x" * step["long_line"] + b"\n")
            _out.flush()
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "wait_input" in step:
            _input_closed.wait()
        elif "write_arg" in step:
            with open(args[step["write_arg"]], "w", encoding="utf-8") as f:
                f.write(step["text"])
        elif "mkdir_arg" in step:
            os.makedirs(args[step["mkdir_arg"]], exist_ok=True)
        elif "env_to_arg" in step:
            seen = {name: os.environ.get(name) for name in step["names"]}
            seen["cwd"] = os.getcwd()
            with open(args[step["env_to_arg"]], "w", encoding="utf-8") as f:
                json.dump(seen, f)
        elif "echo_args" in step:
            emit(args)
        elif "echo_env" in step:
            emit({name: os.environ.get(name) for name in step["echo_env"]})
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "exit" in step:
            _out.flush()
            os._exit(step["exit"])
        elif "crash" in step:
            _out.flush()
            os.abort()
        elif "detached_child" in step:
            # A child in a session of its own that keeps our output open while it sleeps.
            import subprocess
            child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(%d)" %
                                      step["detached_child"]], start_new_session=True,
                                     stdin=subprocess.DEVNULL)
            if "pid_file" in step:
                with open(step["pid_file"], "w", encoding="utf-8") as f:
                    f.write(str(child.pid))
        elif "hang" in step:
            while True:
                time.sleep(3600)
        elif "work" in step:
            work(module, args, step["work"])


def one_answer(module, command, answer):
    """A module that answers its one command with the line `answer()` gives, or plays its
    scenario."""
    args = sys.argv[1:]
    steps = _scenario(module)
    try:
        if steps is not None:
            play(module, args, steps)
        elif args[:1] == [command]:
            emit(answer())
        else:
            emit({"event": "failed", "text": "usage: " + command})
    except BrokenPipeError:
        os._exit(0)


def main(module, real=None):
    """Runs the module: its scenario when there is one, else its real work `real(args, {})` (the
    small sums of `work` for a module without one); a step {"real": true, ...} of a scenario runs
    `real(args, step)` there."""
    args = sys.argv[1:]
    if os.environ.get("TAVRIN_STOP_ON_STDIN") == "1":
        threading.Thread(target=_watch_input, daemon=True).start()
    steps = _scenario(module)
    try:
        if steps is None:
            if real is None:
                work(module, args, 5)
            else:
                real(args, {})
        else:
            play(module, args, steps, real)
    except BrokenPipeError:
        os._exit(0)
    except Exception as e:  # a fault of ours is reported as the package reports a failure
        emit({"event": "failed", "text": "the stand-in failed: %s" % e})
