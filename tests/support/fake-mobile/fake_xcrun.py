#!/usr/bin/python3
"""A stand-in for xcrun (simctl and xcodebuild), driven by the scenario in
the JSON file named by BEXIL_MOBILE_SCENARIO. Every call is appended to
calls.jsonl beside the scenario as {"args": [...], "cwd": "..."}.

Scenario keys (all optional):
  booted / available: text printed for "simctl list devices booted|available -j"
  booted_status / available_status: exit status of those listings (default 0)
  boot_status, install_status, terminate_status: exit status (default 0)
  launch: {"output": text, "status": n}
  schemes: text printed for "xcodebuild -list ... -json"
  builds: list of builds, used in turn (the last repeats):
    {"stdout": [lines], "stderr": [lines], "status": n, "bundle_id": id,
     "plist": "xml"|"binary"|"none", "app": name (default the scheme),
     "stdout_bytes": n (extra filler on stdout), "stderr_bytes": n,
     "flood_bytes": n (filler on stdout, printed a line at a time, flat out),
     "stderr_after": [lines] (after the filler)}
"""
import json
import os
import plistlib
import sys

scenario_path = os.environ.get("BEXIL_MOBILE_SCENARIO", "")
state_dir = os.path.dirname(scenario_path) or "."
try:
    with open(scenario_path) as f:
        scenario = json.load(f)
except OSError:
    scenario = {}

args = sys.argv[1:]
with open(os.path.join(state_dir, "calls.jsonl"), "a") as log:
    log.write(json.dumps({"args": args, "cwd": os.getcwd()}) + "\n")


def out(text):
    sys.stdout.write(text)
    sys.stdout.flush()


def option(name):
    return args[args.index(name) + 1] if name in args else ""


if args[:1] == ["simctl"]:
    verb = args[1] if len(args) > 1 else ""
    if verb == "list":
        which = args[3] if len(args) > 3 else ""
        out(scenario.get(which, '{"devices": {}}'))
        sys.exit(scenario.get(which + "_status", 0))
    if verb == "launch":
        launch = scenario.get("launch", {})
        out(launch.get("output", ""))
        sys.exit(launch.get("status", 0))
    sys.exit(scenario.get(verb + "_status", 0))

if args[:1] == ["xcodebuild"]:
    if "-list" in args:
        out(scenario.get("schemes", "{}"))
        sys.exit(0)
    counter = os.path.join(state_dir, "builds.count")
    done = int(open(counter).read()) if os.path.exists(counter) else 0
    with open(counter, "w") as f:
        f.write(str(done + 1))
    builds = scenario.get("builds", [{}])
    build = builds[min(done, len(builds) - 1)]
    for line in build.get("stdout", []):
        out(line + "\n")
    if build.get("stdout_bytes"):
        out(("x" * 99 + "\n") * (build["stdout_bytes"] // 100))
    line = "x" * 3999 + "\n"
    for _ in range(build.get("flood_bytes", 0) // len(line)):
        sys.stdout.write(line)
    sys.stdout.flush()
    for line in build.get("stderr", []):
        sys.stderr.write(line + "\n")
    if build.get("stderr_bytes"):
        sys.stderr.write(("y" * 99 + "\n") * (build["stderr_bytes"] // 100))
    for line in build.get("stderr_after", []):
        sys.stderr.write(line + "\n")
    sys.stderr.flush()
    status = build.get("status", 0)
    if status == 0 and build.get("plist", "xml") != "none":
        scheme = option("-scheme")
        products = os.path.join(option("-derivedDataPath"), "Build", "Products",
                                option("-configuration") + "-iphonesimulator")
        app = os.path.join(products, build.get("app", scheme) + ".app")
        os.makedirs(app, exist_ok=True)
        info = {"CFBundleIdentifier": build.get("bundle_id", "com.example." + scheme),
                "CFBundleVersion": 3, "CFBundleName": scheme}
        fmt = plistlib.FMT_BINARY if build.get("plist") == "binary" else plistlib.FMT_XML
        with open(os.path.join(app, "Info.plist"), "wb") as f:
            plistlib.dump(info, f, fmt=fmt)
    sys.exit(status)

sys.stderr.write("xcrun: unknown command\n")
sys.exit(64)
