#!/usr/bin/env python3
"""A model-API stand-in on 127.0.0.1 for the real agent CLIs.

Speaks three APIs, streaming and not:
  Anthropic Messages    POST /v1/messages (SSE when "stream" is true)
  OpenAI Responses      POST /v1/responses (SSE when "stream" is true)
  Gemini                POST /v1beta/models/<model>:generateContent
                        POST /v1beta/models/<model>:streamGenerateContent?alt=sse

What it answers depends on the words in the request:
  BEXIL-TOOL  one shell tool call (in the API's own tool format) running the
              command given after "BEXIL-TOOL:" up to the end of the line;
              once the request carries the tool's result, a text answer
  BEXIL-ASK   (Anthropic) one AskUserQuestion call asking which colour, with
              the options Red and Blue; once the request carries its result,
              a text answer that quotes the result's text
  BEXIL-FAIL  HTTP 500 with an error body in the API's format
  BEXIL-REFUSE  HTTP 400 with an error body in the API's format, which the
              CLIs do not retry
  BEXIL-HANG  accepts the request and never answers
  BEXIL-DROP  closes the connection without an answer
  otherwise   a text answer

Prints "PORT <n>" once it listens; every request is appended as one JSON
line to the file given with --record.
"""

import argparse
import json
import re
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TEXT_ANSWER = "Hello from the model stand-in."
REFUSAL = "The stand-in refuses this request"
AFTER_TOOL_ANSWER = "The command ran."
ANSWER_QUOTE = "The user said: "
ASK_QUESTION = {"question": "Which colour should the button be?", "header": "Colour", "multiSelect": False,
                "options": [{"label": "Red", "description": "A warm colour"},
                            {"label": "Blue", "description": "A cool colour"}]}
RECORD_LOCK = threading.Lock()


def tool_command(body_text):
    m = re.search(r"BEXIL-TOOL:\s*([^\n\"\\]+)", body_text)
    return m.group(1).strip() if m else "echo bexil-tool"


def last_turn_has(items, key, kind):
    """Whether the last entry of a conversation carries a part of that kind."""
    if not isinstance(items, list) or not items:
        return False
    parts = items[-1].get(key) if isinstance(items[-1], dict) else None
    if not isinstance(parts, list):
        return False
    return any(isinstance(p, dict) and (p.get("type") == kind or kind in p) for p in parts)


def last_tool_result_text(items):
    """The text of the last entry's tool results, or None without any."""
    if not isinstance(items, list) or not items or not isinstance(items[-1], dict):
        return None
    parts = items[-1].get("content")
    if not isinstance(parts, list):
        return None
    texts = []
    found = False
    for p in parts:
        if isinstance(p, dict) and p.get("type") == "tool_result":
            found = True
            content = p.get("content")
            if isinstance(content, str):
                texts.append(content)
            elif isinstance(content, list):
                texts.extend(c.get("text", "") for c in content if isinstance(c, dict))
    return " ".join(texts) if found else None


def record(path, entry):
    if not path:
        return
    with RECORD_LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry) + "\n")


def fill_schema(schema):
    """A value that fits a JSON schema, for the CLIs' structured side calls."""
    if not isinstance(schema, dict):
        return "ok"
    if "enum" in schema and schema["enum"]:
        return schema["enum"][-1]
    kind = schema.get("type")
    if isinstance(kind, list):
        kind = kind[0]
    kind = str(kind).lower()
    if kind == "object":
        props = schema.get("properties", {})
        return {k: fill_schema(v) for k, v in props.items()}
    if kind == "array":
        return []
    if kind in ("integer", "number"):
        return 0
    if kind == "boolean":
        return False
    return "ok"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ModelApiStandin/1"

    def log_message(self, fmt, *args):
        sys.stderr.write("standin: " + (fmt % args) + "\n")

    # --- plumbing ---

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            return self.rfile.read(length)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip() or b"0", 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        return b""

    def send_json(self, status, value):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def start_sse(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def sse(self, data, event=None):
        chunk = ""
        if event:
            chunk += "event: " + event + "\n"
        chunk += "data: " + json.dumps(data) + "\n\n"
        self.wfile.write(chunk.encode())
        self.wfile.flush()

    def do_GET(self):
        self.read_body()
        record(self.server.record_path, {"method": "GET", "path": self.path})
        if self.path.startswith("/v1/models") or "/models" in self.path:
            self.send_json(200, {"data": [], "models": []})
        else:
            self.send_json(404, {"error": {"message": "not found"}})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        raw = self.read_body()
        text = raw.decode("utf-8", "replace")
        try:
            body = json.loads(text) if text else {}
        except ValueError:
            body = {}
        record(self.server.record_path, {"method": "POST", "path": self.path, "body": body})
        if "BEXIL-DROP" in text:
            self.close_connection = True
            self.connection.close()
            return
        if "BEXIL-HANG" in text:
            while True:
                time.sleep(3600)
        path = self.path.split("?")[0]
        if path.endswith("/messages/count_tokens"):
            return self.send_json(200, {"input_tokens": 12})
        if path.endswith(":countTokens"):
            return self.send_json(200, {"totalTokens": 12})
        if path.endswith("/v1/messages"):
            return self.anthropic(body, text)
        if path.endswith("/responses"):
            return self.openai(body, text)
        if ":generateContent" in path or ":streamGenerateContent" in path:
            return self.gemini(body, text, stream=":streamGenerateContent" in path)
        self.send_json(404, {"error": {"message": "no such endpoint " + path}})

    # --- Anthropic Messages ---

    def anthropic(self, body, text):
        if "BEXIL-FAIL" in text:
            return self.send_json(500, {"type": "error", "error": {"type": "api_error",
                                                                    "message": "The stand-in fails on request"}})
        if "BEXIL-REFUSE" in text:
            return self.send_json(400, {"type": "error", "error": {"type": "invalid_request_error",
                                                                    "message": REFUSAL}})
        model = body.get("model", "claude-standin")
        tools = [t.get("name") for t in body.get("tools", []) if isinstance(t, dict)]
        blocks = []
        has_result = last_turn_has(body.get("messages"), "content", "tool_result")
        if "BEXIL-ASK" in text and "AskUserQuestion" in tools and not has_result:
            blocks.append({"type": "tool_use", "id": "toolu_standin_ask", "name": "AskUserQuestion",
                           "input": {"questions": [ASK_QUESTION]}})
            stop = "tool_use"
        elif "BEXIL-ASK" in text and has_result:
            blocks.append({"type": "text", "text": ANSWER_QUOTE + (last_tool_result_text(body.get("messages")) or "")})
            stop = "end_turn"
        elif "BEXIL-TOOL" in text and "Bash" in tools and not has_result:
            blocks.append({"type": "tool_use", "id": "toolu_standin1", "name": "Bash",
                           "input": {"command": tool_command(text), "description": "Run the command"}})
            stop = "tool_use"
        else:
            blocks.append({"type": "text", "text": AFTER_TOOL_ANSWER if has_result else TEXT_ANSWER})
            stop = "end_turn"
        usage = {"input_tokens": 21, "output_tokens": 7, "cache_read_input_tokens": 0,
                 "cache_creation_input_tokens": 0}
        message = {"id": "msg_standin", "type": "message", "role": "assistant", "model": model,
                   "content": blocks, "stop_reason": stop, "stop_sequence": None, "usage": usage}
        if not body.get("stream"):
            return self.send_json(200, message)
        self.start_sse()
        start = dict(message, content=[], stop_reason=None, usage=dict(usage, output_tokens=1))
        self.sse({"type": "message_start", "message": start}, "message_start")
        for i, block in enumerate(blocks):
            if block["type"] == "text":
                self.sse({"type": "content_block_start", "index": i, "content_block": {"type": "text", "text": ""}},
                         "content_block_start")
                self.sse({"type": "content_block_delta", "index": i,
                          "delta": {"type": "text_delta", "text": block["text"]}}, "content_block_delta")
            else:
                self.sse({"type": "content_block_start", "index": i,
                          "content_block": dict(block, input={})}, "content_block_start")
                self.sse({"type": "content_block_delta", "index": i,
                          "delta": {"type": "input_json_delta", "partial_json": json.dumps(block["input"])}},
                         "content_block_delta")
            self.sse({"type": "content_block_stop", "index": i}, "content_block_stop")
        self.sse({"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                  "usage": {"output_tokens": 7}}, "message_delta")
        self.sse({"type": "message_stop"}, "message_stop")

    # --- OpenAI Responses ---

    def openai(self, body, text):
        if "BEXIL-FAIL" in text:
            return self.send_json(500, {"error": {"message": "The stand-in fails on request", "type": "server_error",
                                                  "code": "server_error"}})
        if "BEXIL-REFUSE" in text:
            return self.send_json(400, {"error": {"message": REFUSAL, "type": "invalid_request_error",
                                                  "param": None, "code": None}})
        model = body.get("model", "gpt-standin")
        shell = None
        for tool in body.get("tools", []):
            if isinstance(tool, dict) and tool.get("name") in ("shell_command", "shell", "exec_command"):
                shell = tool
                break
        items = body.get("input") if isinstance(body.get("input"), list) else []
        has_result = any(isinstance(i, dict) and i.get("type") == "function_call_output" for i in items)
        if "BEXIL-TOOL" in text and shell and not has_result:
            command = tool_command(text)
            props = (shell.get("parameters") or {}).get("properties", {})
            if "cmd" in props:
                args = {"cmd": command}
            elif props.get("command", {}).get("type") == "array":
                args = {"command": ["bash", "-lc", command]}
            else:
                args = {"command": command}
            # A tool that runs sandboxed asks the user only for an escalated run.
            if "sandbox_permissions" in props:
                args["sandbox_permissions"] = "require_escalated"
                args["justification"] = "Run the command"
            elif "with_escalated_permissions" in props:
                args["with_escalated_permissions"] = True
                args["justification"] = "Run the command"
            item = {"type": "function_call", "id": "fc_standin1", "call_id": "call_standin1",
                    "name": shell["name"], "arguments": json.dumps(args), "status": "completed"}
        else:
            answer = AFTER_TOOL_ANSWER if has_result else TEXT_ANSWER
            item = {"type": "message", "id": "msg_standin1", "role": "assistant", "status": "completed",
                    "content": [{"type": "output_text", "text": answer, "annotations": []}]}
        usage = {"input_tokens": 21, "input_tokens_details": {"cached_tokens": 0}, "output_tokens": 7,
                 "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 28}
        response = {"id": "resp_standin1", "object": "response", "created_at": int(time.time()),
                    "status": "completed", "model": model, "output": [item], "usage": usage}
        if not body.get("stream"):
            return self.send_json(200, response)
        self.start_sse()
        self.sse({"type": "response.created", "response": dict(response, status="in_progress", output=[])},
                 "response.created")
        if item["type"] == "message":
            added = dict(item, content=[], status="in_progress")
            self.sse({"type": "response.output_item.added", "output_index": 0, "item": added},
                     "response.output_item.added")
            self.sse({"type": "response.output_text.delta", "item_id": item["id"], "output_index": 0,
                      "content_index": 0, "delta": item["content"][0]["text"]}, "response.output_text.delta")
        else:
            self.sse({"type": "response.output_item.added", "output_index": 0, "item": item},
                     "response.output_item.added")
        self.sse({"type": "response.output_item.done", "output_index": 0, "item": item}, "response.output_item.done")
        self.sse({"type": "response.completed", "response": response}, "response.completed")

    # --- Gemini ---

    def gemini(self, body, text, stream):
        if "BEXIL-FAIL" in text:
            return self.send_json(500, {"error": {"code": 500, "message": "The stand-in fails on request",
                                                  "status": "INTERNAL"}})
        if "BEXIL-REFUSE" in text:
            return self.send_json(400, {"error": {"code": 400, "message": REFUSAL, "status": "INVALID_ARGUMENT"}})
        model = self.path.split("/models/")[-1].split(":")[0]
        config = body.get("generationConfig") or {}
        schema = config.get("responseJsonSchema") or config.get("responseSchema")
        declared = []
        for tool in body.get("tools", []) or []:
            for decl in (tool or {}).get("functionDeclarations", []) or []:
                declared.append(decl.get("name"))
        has_result = last_turn_has(body.get("contents"), "parts", "functionResponse")
        if schema is not None:
            parts = [{"text": json.dumps(fill_schema(schema))}]
        elif "BEXIL-TOOL" in text and "run_shell_command" in declared and not has_result:
            parts = [{"functionCall": {"name": "run_shell_command",
                                       "args": {"command": tool_command(text), "description": "Run the command"}}}]
        else:
            parts = [{"text": AFTER_TOOL_ANSWER if has_result else TEXT_ANSWER}]
        answer = {"candidates": [{"content": {"role": "model", "parts": parts}, "finishReason": "STOP", "index": 0}],
                  "usageMetadata": {"promptTokenCount": 21, "candidatesTokenCount": 7, "totalTokenCount": 28},
                  "modelVersion": model}
        if not stream:
            return self.send_json(200, answer)
        self.start_sse()
        self.sse(answer)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record", default="")
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.record_path = args.record
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
