#!/usr/bin/env python3
"""A stand-in model server on loopback for trying real agent tools against the node without
a real model: every chat request, in the Anthropic Messages form (/v1/messages) or the
OpenAI chat-completions (/v1/chat/completions) or responses (/v1/responses) form, is
answered with one canned sentence, streamed word by word when the request asks for a stream.
A request whose last user message asks for "N lines" (N up to 5000) is answered instead with
N numbered lines, "Line K of N from the stand-in model.", for answers longer than a screen.

Every chat request is also written to standard output as one line, "request PATH TURNS",
where TURNS is a JSON list of [role, text] pairs: the user and assistant messages the
request carries, in order. A tool that continues a conversation sends the earlier exchange
again, so those lines show whether a run continued the one before.

    python3 tests/tools/standin-model-server.py PORT
"""
import json
import re
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ANSWER = "Hello from the stand-in model: the node streamed this answer."


def _text_of(content):
    """The text parts of one message's content (a string, or a list of parts)."""
    if isinstance(content, str):
        return content
    if not isinstance(content, list):
        return ""
    texts = []
    for part in content:
        if isinstance(part, str):
            texts.append(part)
        elif isinstance(part, dict) and isinstance(part.get("text"), str):
            texts.append(part["text"])
    return "".join(texts)


def answer_for(turns):
    """The canned sentence, or N numbered lines when the last user message asks for them."""
    users = [t for r, t in turns if r == "user"]
    m = re.search(r"\b(\d{1,4}) lines\b", users[-1]) if users else None
    if not m or not 0 < int(m.group(1)) <= 5000:
        return ANSWER
    n = int(m.group(1))
    return "\n".join(f"Line {k} of {n} from the stand-in model." for k in range(1, n + 1))


# The function tools that end a tool's run when the model calls them, and the arguments a
# stand-in call carries.
COMPLETION_TOOLS = {"submit_and_exit", "attempt_completion"}


def completion_call(req):
    """A call of the completion tool the request offers, in the responses form, or None."""
    for tool in req.get("tools") or []:
        name = tool.get("name") if isinstance(tool, dict) else None
        if tool.get("type") == "function" and name in COMPLETION_TOOLS:
            args = {"summary": "The stand-in model answered.", "verified": True,
                    "result": "The stand-in model answered."}
            return {"id": "fc_standin", "type": "function_call", "status": "completed",
                    "call_id": "call_standin", "name": name, "arguments": json.dumps(args)}
    return None


def pieces_of(answer):
    """The answer in streamed pieces: word by word, each piece keeping what follows it."""
    return re.findall(r"\S+\s*", answer)


def turns_of(req):
    """The user and assistant messages of a request in the Anthropic or OpenAI forms."""
    items = req.get("messages")
    if items is None:
        items = req.get("input")
    if isinstance(items, str):
        return [["user", items]]
    turns = []
    for item in items if isinstance(items, list) else []:
        if not isinstance(item, dict) or item.get("role") not in ("user", "assistant"):
            continue
        text = _text_of(item.get("content"))
        if text:
            turns.append([item["role"], text])
    return turns


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("model-server: " + (fmt % args) + "\n")

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n) if n else b""
        try:
            return json.loads(raw or b"{}")
        except ValueError:
            return {}

    def _json(self, obj, code=200):
        data = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _sse_start(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True

    def _sse(self, data, event=None):
        text = (f"event: {event}\n" if event else "") + "data: " + (
            data if isinstance(data, str) else json.dumps(data)) + "\n\n"
        self.wfile.write(text.encode())
        self.wfile.flush()

    def do_GET(self):
        if self.path.rstrip("/").endswith("/models"):
            self._json({"object": "list", "data": [{"id": "stand-in", "object": "model",
                                                    "type": "model", "display_name": "stand-in"}]})
        else:
            self._json({"ok": True})

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_POST(self):
        req = self._body()
        turns = turns_of(req)
        self.answer = answer_for(turns)
        words = pieces_of(self.answer)
        model = req.get("model", "stand-in")
        if "count_tokens" not in self.path:
            print("request", self.path, json.dumps(turns), flush=True)
        if self.path.startswith("/v1/messages") and "count_tokens" in self.path:
            return self._json({"input_tokens": 10})
        if self.path.startswith("/v1/messages"):
            return self._anthropic(req, words, model)
        if self.path.startswith("/v1/responses"):
            return self._responses(req, words, model)
        return self._chat(req, words, model)

    def _anthropic(self, req, words, model):
        msg = {"id": "msg_standin", "type": "message", "role": "assistant", "model": model,
               "content": [], "stop_reason": None, "stop_sequence": None,
               "usage": {"input_tokens": 10, "output_tokens": 0}}
        if not req.get("stream"):
            msg["content"] = [{"type": "text", "text": self.answer}]
            msg["stop_reason"] = "end_turn"
            return self._json(msg)
        self._sse_start()
        self._sse({"type": "message_start", "message": msg}, "message_start")
        self._sse({"type": "content_block_start", "index": 0,
                   "content_block": {"type": "text", "text": ""}}, "content_block_start")
        for w in words:
            self._sse({"type": "content_block_delta", "index": 0,
                       "delta": {"type": "text_delta", "text": w}}, "content_block_delta")
            time.sleep(0.01 if len(words) < 100 else 0.001)
        self._sse({"type": "content_block_stop", "index": 0}, "content_block_stop")
        self._sse({"type": "message_delta", "delta": {"stop_reason": "end_turn",
                                                      "stop_sequence": None},
                   "usage": {"output_tokens": len(words)}}, "message_delta")
        self._sse({"type": "message_stop"}, "message_stop")

    def _chat(self, req, words, model):
        if not req.get("stream"):
            return self._json({"id": "chatcmpl-standin", "object": "chat.completion",
                               "created": int(time.time()), "model": model,
                               "choices": [{"index": 0, "finish_reason": "stop",
                                            "message": {"role": "assistant", "content": self.answer}}],
                               "usage": {"prompt_tokens": 10, "completion_tokens": len(words),
                                         "total_tokens": 10 + len(words)}})
        self._sse_start()
        base = {"id": "chatcmpl-standin", "object": "chat.completion.chunk",
                "created": int(time.time()), "model": model}
        self._sse(dict(base, choices=[{"index": 0, "delta": {"role": "assistant", "content": ""},
                                       "finish_reason": None}]))
        for w in words:
            self._sse(dict(base, choices=[{"index": 0, "delta": {"content": w},
                                           "finish_reason": None}]))
            time.sleep(0.01 if len(words) < 100 else 0.001)
        self._sse(dict(base, choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}],
                       usage={"prompt_tokens": 10, "completion_tokens": len(words),
                              "total_tokens": 10 + len(words)}))
        self._sse("[DONE]")

    def _responses(self, req, words, model):
        rid, iid = "resp_standin", "msg_standin"
        resp = {"id": rid, "object": "response", "created_at": int(time.time()), "model": model,
                "status": "in_progress", "output": []}
        item = {"id": iid, "type": "message", "role": "assistant", "status": "completed",
                "content": [{"type": "output_text", "text": self.answer, "annotations": []}]}
        # A tool that ends a run only when the model calls its completion tool (Cline 3 does,
        # and asks again until it is called) gets the call after the text, as a model
        # following its instructions would make it.
        call = completion_call(req)
        output = [item] + ([call] if call else [])
        if not req.get("stream"):
            return self._json(dict(resp, status="completed", output=output))
        self._sse_start()
        self._sse({"type": "response.created", "response": resp}, "response.created")
        self._sse({"type": "response.output_item.added", "output_index": 0,
                   "item": dict(item, status="in_progress", content=[])},
                  "response.output_item.added")
        for w in words:
            self._sse({"type": "response.output_text.delta", "item_id": iid, "output_index": 0,
                       "content_index": 0, "delta": w}, "response.output_text.delta")
            time.sleep(0.01 if len(words) < 100 else 0.001)
        self._sse({"type": "response.output_item.done", "output_index": 0, "item": item},
                  "response.output_item.done")
        if call:
            self._sse({"type": "response.output_item.added", "output_index": 1,
                       "item": dict(call, status="in_progress", arguments="")},
                      "response.output_item.added")
            self._sse({"type": "response.function_call_arguments.delta", "item_id": call["id"],
                       "output_index": 1, "delta": call["arguments"]},
                      "response.function_call_arguments.delta")
            self._sse({"type": "response.function_call_arguments.done", "item_id": call["id"],
                       "output_index": 1, "arguments": call["arguments"]},
                      "response.function_call_arguments.done")
            self._sse({"type": "response.output_item.done", "output_index": 1, "item": call},
                      "response.output_item.done")
        self._sse({"type": "response.completed",
                   "response": dict(resp, status="completed", output=output,
                                    usage={"input_tokens": 10, "output_tokens": len(words),
                                           "total_tokens": 10 + len(words)})},
                  "response.completed")


if __name__ == "__main__":
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    print(f"model-server listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()
