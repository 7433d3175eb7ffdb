#!/usr/bin/python3
"""A stand-in for npx and flutter, driven by the scenario in the JSON file
named by BEXIL_MOBILE_SCENARIO under the key of the program's name ("npx"
or "flutter"). It records its arguments and process ids beside the scenario
(<name>.calls.jsonl) and then:
  with "flood_bytes": n first prints n bytes of lines as fast as it can
  (to standard error with "flood_stream": "stderr"),
  prints "lines" (one every "interval" seconds),
  with "helper": true starts a helper child in its own process group's
  members (like Metro) that sleeps until signalled,
  with "exit": n ends with status n, else keeps running;
  "ignore_term": true ignores SIGTERM; "quit_on_q": true ends on "q" read
  from standard input (status 0).
"""
import json
import os
import select
import signal
import subprocess
import sys
import time

name = os.path.basename(sys.argv[0])
scenario_path = os.environ.get("BEXIL_MOBILE_SCENARIO", "")
state_dir = os.path.dirname(scenario_path) or "."
try:
    with open(scenario_path) as f:
        scenario = json.load(f).get(name, {})
except OSError:
    scenario = {}

helper_pid = None
if scenario.get("helper"):
    helper = subprocess.Popen(["/bin/sleep", "300"])
    helper_pid = helper.pid

with open(os.path.join(state_dir, name + ".calls.jsonl"), "a") as log:
    log.write(json.dumps({"args": sys.argv[1:], "cwd": os.getcwd(), "pid": os.getpid(),
                          "helper": helper_pid, "path": os.environ.get("PATH", ""),
                          "ci": os.environ.get("CI")}) + "\n")

if scenario.get("ignore_term"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

if scenario.get("flood_bytes"):
    # Lines as fast as the reader takes them.
    block = ("z" * 99 + "\n").encode() * 655
    left = scenario["flood_bytes"]
    fd = 2 if scenario.get("flood_stream") == "stderr" else 1
    while left > 0:
        n = os.write(fd, block[:left])
        left -= n

for line in scenario.get("lines", []):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()
    time.sleep(scenario.get("interval", 0))

if "exit" in scenario:
    sys.exit(scenario["exit"])

while True:
    if scenario.get("quit_on_q"):
        ready, _, _ = select.select([sys.stdin], [], [], 0.5)
        if ready:
            data = os.read(sys.stdin.fileno(), 100)
            if b"q" in data or not data:
                sys.stdout.write("Application finished.\n")
                sys.exit(0)
    else:
        time.sleep(0.5)
