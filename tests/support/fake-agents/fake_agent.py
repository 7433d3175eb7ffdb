#!/usr/bin/env python3
"""A stand-in for an outside command-line program (an agent CLI, gh, a login
shell), driven by a scenario and recording what it sees.

The scenario is the JSON file named by BEXIL_FAKE_SCENARIO, else the file
"<argv[0]>.scenario.json" beside the executable, so several fakes can live
in one temporary HOME with scenarios of their own.

Scenario keys:
  "record"  path of the record file (default "<argv[0]>.record.jsonl")
  "signals" {"SIGINT"|"SIGTERM"|"SIGHUP": action}; action is "exit" (the
            default: exit with 128 + the signal number), "ignore", or
            {"emit": [items], "exit": code or null to carry on}
  "steps"   run in order:
              {"emit": item or [items]}
              {"read": n}               read n lines of standard input
              {"expect": pattern}       read lines until one matches
              {"serve": true}           read lines until end of input; the
                                        first rule whose "when" matches a
                                        line emits its "emit" items (and
                                        exits with its "exit" code, if any)
              {"waitEof": true}         read until end of input
              {"sleep": seconds}
              {"waitSignal": "SIGTERM"} wait until that signal has come
              {"exit": code}
              {"spawnSleeper": seconds} leave a grandchild holding the
                                        output pipes open
              {"flood": {"size": n, "chunk": c, "byte": "a", "end": "\\n",
                         "stream": "stdout"}}  n bytes in writes of c bytes
              {"repeat": item}          writes the item again and again, as
                                        fast as it can, until its reader
                                        is gone
              {"append": {"path": p, "lines": [JSON values]}}  each value
                                        written compactly as one line at the
                                        end of file p (folders made), the way
                                        an agent writes its transcript
  "rules"   [{"when": pattern, "emit": [items], "then": [steps],
             "exit": code}] for "serve"
  "exit"    exit code after the last step (default 0)
  "stay"    true: after the last step wait for signals instead of exiting

An item is a JSON object, written compactly with "\\n"; a string, written
with "\\n"; or {"$text": s} / {"$json": v} / {"$hex": "ff fe"}, each with
optional "$stream": "stderr" and "$raw": true (no "\\n"). Strings equal to
"$last.<key>[.<key>...]" (or "$argv.<n>") are replaced by that value of the
last JSON line read (or of argv); "${last.<key>}" and "${argv.<n>}" inside
a longer string are replaced by their text.

A pattern is a string (a substring of the line) or a JSON object (the line
is a JSON object holding these keys with equal values; nested objects match
as subsets).

Record file, one JSON object a line:
  {"event": "start", "argv": [...], "cwd": ..., "env": {...}, "pid": ...,
   "pgid": ..., "ppid": ...}
  {"event": "stdin", "line": ...}   {"event": "eof"}
  {"event": "signal", "name": "SIGTERM"}   {"event": "exit", "code": ...}
  {"event": "sleeper", "pid": ...}
"""

import json
import os
import re
import signal
import subprocess
import sys
import time

ARGV0 = sys.argv[0]
SCENARIO_PATH = os.environ.get("BEXIL_FAKE_SCENARIO") or ARGV0 + ".scenario.json"
with open(SCENARIO_PATH, encoding="utf-8") as f:
    SCENARIO = json.load(f)
RECORD_PATH = SCENARIO.get("record") or ARGV0 + ".record.jsonl"
RECORD_FD = os.open(RECORD_PATH, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)

state = {"last": None, "signals": set()}


def record(event, **fields):
    fields["event"] = event
    fields["t"] = time.monotonic()
    os.write(RECORD_FD, (json.dumps(fields) + "\n").encode("utf-8"))


def write_all(fd, data):
    while data:
        try:
            n = os.write(fd, data)
        except BrokenPipeError:
            return False
        data = data[n:]
    return True


def lookup(path):
    parts = path.split(".")
    if parts[0] == "argv":
        index = int(parts[1])
        return sys.argv[index] if index < len(sys.argv) else ""
    value = state["last"]
    for key in parts[1:]:
        if isinstance(value, dict):
            value = value.get(key)
        elif isinstance(value, list) and key.isdigit() and int(key) < len(value):
            value = value[int(key)]
        else:
            return None
    return value


def substitute(value):
    if isinstance(value, str):
        m = re.fullmatch(r"\$((?:last|argv)(?:\.[A-Za-z0-9_]+)*)", value)
        if m:
            return lookup(m.group(1))

        def text(m):
            v = lookup(m.group(1))
            return v if isinstance(v, str) else json.dumps(v)

        return re.sub(r"\$\{((?:last|argv)(?:\.[A-Za-z0-9_]+)*)\}", text, value)
    if isinstance(value, list):
        return [substitute(v) for v in value]
    if isinstance(value, dict):
        return {k: substitute(v) for k, v in value.items()}
    return value


def encode(item):
    """The stream an item goes to and its bytes."""
    fd = 1
    raw = False
    if isinstance(item, dict) and any(k.startswith("$") for k in item):
        fd = 2 if item.get("$stream") == "stderr" else 1
        raw = bool(item.get("$raw"))
        if "$hex" in item:
            data = bytes.fromhex(item["$hex"])
        elif "$json" in item:
            data = json.dumps(substitute(item["$json"]), separators=(",", ":"), ensure_ascii=False).encode()
        else:
            data = substitute(item.get("$text", "")).encode("utf-8")
    elif isinstance(item, str):
        data = substitute(item).encode("utf-8")
    else:
        data = json.dumps(substitute(item), separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if not raw:
        data += b"\n"
    return fd, data


def emit(item):
    if isinstance(item, list):
        for i in item:
            emit(i)
        return
    write_all(*encode(item))


def matches(pattern, line, parsed):
    if isinstance(pattern, str):
        return pattern in line
    return subset(pattern, parsed)


def subset(pattern, value):
    if isinstance(pattern, dict):
        return isinstance(value, dict) and all(k in value and subset(v, value[k]) for k, v in pattern.items())
    return pattern == value


stdin = sys.stdin.buffer


def read_line():
    raw = stdin.readline()
    if not raw:
        record("eof")
        return None
    line = raw.decode("utf-8", errors="replace").rstrip("\n")
    record("stdin", line=line)
    try:
        parsed = json.loads(line)
    except ValueError:
        parsed = None
    if isinstance(parsed, dict):
        state["last"] = parsed
    return line, parsed


def finish(code):
    record("exit", code=code)
    os._exit(code)


def on_signal(number, _frame):
    name = signal.Signals(number).name
    record("signal", name=name)
    state["signals"].add(name)
    action = SCENARIO.get("signals", {}).get(name, "exit")
    if action == "ignore":
        return
    if isinstance(action, dict):
        emit(action.get("emit", []))
        if action.get("exit") is None:
            return
        finish(action["exit"])
    finish(128 + number)


for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(sig, on_signal)

record("start", argv=sys.argv, cwd=os.getcwd(), env=dict(os.environ), pid=os.getpid(),
       pgid=os.getpgid(0), ppid=os.getppid())


def run_step(step):
    if "emit" in step:
        emit(step["emit"])
    elif "read" in step:
        for _ in range(step["read"]):
            if read_line() is None:
                break
    elif "expect" in step:
        while True:
            got = read_line()
            if got is None or matches(step["expect"], got[0], got[1]):
                break
    elif "serve" in step:
        while True:
            got = read_line()
            if got is None:
                break
            for rule in SCENARIO.get("rules", []):
                if matches(rule["when"], got[0], got[1]):
                    emit(rule.get("emit", []))
                    for then in rule.get("then", []):
                        run_step(then)
                    if "exit" in rule:
                        finish(rule["exit"])
                    break
    elif "waitEof" in step:
        while read_line() is not None:
            pass
    elif "sleep" in step:
        time.sleep(step["sleep"])
    elif "waitSignal" in step:
        while step["waitSignal"] not in state["signals"]:
            signal.pause()
    elif "exit" in step:
        finish(step["exit"])
    elif "spawnSleeper" in step:
        sleeper = subprocess.Popen(["/bin/sleep", str(step["spawnSleeper"])], stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        record("sleeper", pid=sleeper.pid)
    elif "append" in step:
        spec = step["append"]
        os.makedirs(os.path.dirname(spec["path"]), exist_ok=True)
        with open(spec["path"], "a", encoding="utf-8") as f:
            for line in spec["lines"]:
                f.write(json.dumps(line, separators=(",", ":")) + "\n")
    elif "repeat" in step:
        fd, data = encode(step["repeat"])
        block = data * max(1, 65536 // len(data))
        while write_all(fd, block):
            pass
    elif "flood" in step:
        spec = step["flood"]
        fd = 2 if spec.get("stream") == "stderr" else 1
        size, chunk = spec["size"], spec.get("chunk", 4096)
        block = spec.get("byte", "a").encode() * chunk
        left = size
        while left > 0:
            n = min(chunk, left)
            write_all(fd, block[:n])
            left -= n
        write_all(fd, spec.get("end", "\n").encode())


for step in SCENARIO.get("steps", []):
    run_step(step)

if SCENARIO.get("stay"):
    while True:
        signal.pause()
finish(SCENARIO.get("exit", 0))
