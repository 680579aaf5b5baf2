"""A validating proxy: it listens on loopback, passes each GET on to the
service unchanged and holds the exchange to the API description
(docs/openapi.json, OpenAPI 3.0):

- the request: a described path and method, every query parameter described
  (none twice), the required ones present, each value valid against its
  parameter's schema (integers read as integers), required headers present;
- the answer: a described status, a described content type (none for 304),
  a JSON body valid against its schema (JSON Schema draft 4 with the
  description's references inlined; OpenAPI's `nullable` as a null type),
  a CSV body (gzip undone first) whose header row is the keys of the JSON
  answer's rows, in order, and whose rows have as many cells.

Violations are kept per exchange; the proxy never changes what passes."""
import copy
import csv
import gzip
import http.client
import http.server
import io
import json
import re
import threading
import urllib.parse

import jsonschema


def _inline(node, doc, seen=()):
    """node with every "$ref" into doc replaced by its target."""
    if isinstance(node, list):
        return [_inline(n, doc, seen) for n in node]
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        ref = node["$ref"]
        if not ref.startswith("#/") or ref in seen:
            raise ValueError("unsupported reference %s" % ref)
        target = doc
        for part in ref[2:].split("/"):
            target = target[part]
        return _inline(target, doc, seen + (ref,))
    out = {k: _inline(v, doc, seen) for k, v in node.items()}
    if out.pop("nullable", False) and "type" in out:
        out["type"] = [out["type"], "null"]
    return out


class Description:
    """The description with references inlined, and its checks."""

    def __init__(self, path):
        with open(path) as f:
            raw = json.load(f)
        self.doc = _inline(copy.deepcopy(raw), raw)
        self.paths = []
        for template, item in self.doc["paths"].items():
            rx = "^" + re.sub(r"\\\{[^}]+\\\}", "[^/]+", re.escape(template)) + "$"
            self.paths.append((re.compile(rx), template, item))

    def operation(self, method, path):
        for rx, template, item in self.paths:
            if rx.match(path):
                return template, item, item.get(method.lower())
        return None, None, None

    @staticmethod
    def _schema_errors(value, schema, where):
        v = jsonschema.Draft4Validator(schema, format_checker=jsonschema.FormatChecker())
        return ["%s: %s at %s" % (where, e.message, "/".join(map(str, e.absolute_path)) or "top")
                for e in v.iter_errors(value)]

    def check_request(self, method, target, headers):
        url = urllib.parse.urlsplit(target)
        template, item, op = self.operation(method, url.path)
        if item is None:
            return ["request: path %s is not described" % url.path]
        if op is None:
            return ["request: %s %s is not described" % (method, template)]
        params = {}
        for p in item.get("parameters", []) + op.get("parameters", []):
            params[(p["in"], p["name"].lower() if p["in"] == "header" else p["name"])] = p
        out = []
        seen = set()
        for name, value in urllib.parse.parse_qsl(url.query, keep_blank_values=True):
            p = params.get(("query", name))
            if p is None:
                out.append("request: query parameter %r is not described" % name)
                continue
            if name in seen:
                out.append("request: query parameter %r given twice" % name)
            seen.add(name)
            out += self._value_errors(value, p, "request: query parameter %r" % name)
        lower = {k.lower(): v for k, v in headers.items()}
        for (where, name), p in params.items():
            if where == "query" and p.get("required") and name not in seen:
                out.append("request: required query parameter %r missing" % name)
            if where == "header":
                if name in lower:
                    out += self._value_errors(lower[name], p, "request: header %r" % name)
                elif p.get("required"):
                    out.append("request: required header %r missing" % name)
        return out

    def _value_errors(self, text, param, where):
        schema = param.get("schema", {})
        value = text
        if schema.get("type") == "integer":
            if not re.fullmatch(r"-?[0-9]+", text):
                return ["%s: %r is not an integer" % (where, text)]
            value = int(text)
        return self._schema_errors(value, schema, where)

    def check_answer(self, method, target, status, headers, body):
        """headers: name (lower case) -> value; body: the bytes as sent."""
        template, _, op = self.operation(method, urllib.parse.urlsplit(target).path)
        if op is None:
            return []  # reported with the request
        responses = op.get("responses", {})
        described = responses.get(str(status)) or responses.get("default")
        if described is None:
            return ["answer: status %d of %s is not described" % (status, template)]
        content = described.get("content", {})
        ctype = headers.get("content-type", "")
        media = ctype.split(";")[0].strip()
        if status == 304 or not content:
            if body:
                return ["answer: status %d of %s has a body, none described" % (status, template)]
            return []
        if media not in content:
            return ["answer: content type %r of %s %d is not described (%s)" % (
                ctype, template, status, ", ".join(content))]
        if headers.get("content-encoding") == "gzip":
            try:
                body = gzip.decompress(body)
            except OSError as e:
                return ["answer: gzip body does not decompress: %s" % e]
        where = "answer %s %d %s" % (template, status, media)
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            return ["%s: not UTF-8" % where]
        if media == "application/json":
            try:
                value = json.loads(text)
            except ValueError as e:
                return ["%s: not JSON: %s" % (where, e)]
            return self._schema_errors(value, content[media].get("schema", {}), where)
        if media == "text/csv":
            return self._csv_errors(text, content.get("application/json", {}).get("schema"), where)
        return self._schema_errors(text, content[media].get("schema", {}), where)

    @staticmethod
    def _row_key_lists(schema):
        """The key lists a CSV header may have: those of the JSON answer's
        rows (rows.items, any of a oneOf) or of its single sum object."""
        if not schema:
            return []
        props = schema.get("properties", {})
        if "rows" in props:
            items = props["rows"].get("items", {})
            return [list(s.get("properties", {})) for s in items.get("oneOf", [items])]
        if "sum" in props:
            return [list(props["sum"].get("properties", {}))]
        return []

    def _csv_errors(self, text, json_schema, where):
        if text and not text.endswith("\r\n"):
            return ["%s: lines do not end in CRLF" % where]
        rows = list(csv.reader(io.StringIO(text, newline="")))
        if not rows:
            return ["%s: no header row" % where]
        allowed = self._row_key_lists(json_schema)
        if allowed and rows[0] not in allowed:
            return ["%s: header %s is not the keys of the JSON rows %s" % (
                where, rows[0], " or ".join(map(str, allowed)))]
        for i, row in enumerate(rows[1:], 1):
            if len(row) != len(rows[0]):
                return ["%s: row %d has %d cells, the header %d" % (where, i, len(row), len(rows[0]))]
        return []


class ValidatingProxy:
    """Listens on 127.0.0.1 (a free port) and passes GETs to
    127.0.0.1:upstream_port; `exchanges` lists (target, status, violations)."""

    def __init__(self, description, upstream_port):
        self.description = description
        self.exchanges = []
        lock = threading.Lock()
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                sent = {k: v for k, v in self.headers.items() if k.lower() != "host"}
                problems = description.check_request("GET", self.path, sent)
                conn = http.client.HTTPConnection("127.0.0.1", upstream_port, timeout=60)
                try:
                    conn.request("GET", self.path, headers=sent)
                    rsp = conn.getresponse()
                    body = rsp.read()
                    got = {k.lower(): v for k, v in rsp.getheaders()}
                    status = rsp.status
                finally:
                    conn.close()
                problems += description.check_answer("GET", self.path, status, got, body)
                with lock:
                    proxy.exchanges.append((self.path, status, problems))
                self.send_response_only(status)
                for k, v in rsp.getheaders():
                    if k.lower() not in ("connection", "transfer-encoding", "content-length"):
                        self.send_header(k, v)
                if status != 304:
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if status != 304:
                    self.wfile.write(body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join()
