#!/usr/bin/env python3
"""A stand-in for the Tarnwell server, for working on the front end while the
real one is not built. Run it from a directory whose parent holds build/ and
results/ (as the browser tests' harness does), or point TARNWELL_BIN at it.

It answers the same API shapes and error texts that the page relies on, keeps
the catalogue in memory, serves ../results with single byte ranges and falls
back to ../build/index.html. It is a development tool only: the browser tests
are meant to run against the real binary."""
import datetime
import http.server
import json
import os
import re
import shutil
import subprocess
import threading
import urllib.parse
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import cgi

RESULTS = os.path.abspath("../results")
BUILD = os.path.abspath("../build")
LOCK = threading.Lock()
SIMS = {}  # id -> dict(name, config, created_at, search_time, total_time, resources)
NEXT_ID = [1]
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png",
         ".mp4": "video/mp4", ".json": "application/json", ".jpg": "image/jpeg"}


def now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def sync():
    os.makedirs(RESULTS, exist_ok=True)
    for name in sorted(os.listdir(RESULTS)):
        if os.path.isdir(os.path.join(RESULTS, name)):
            files = sorted(os.listdir(os.path.join(RESULTS, name)))
            SIMS[NEXT_ID[0]] = dict(name=name, config=None, created_at=now(), search_time=None,
                                    total_time=None, resources=files)
            NEXT_ID[0] += 1


def record(sid, s, details):
    size = 0
    if details:
        for f in s["resources"]:
            try:
                size += os.stat(os.path.join(RESULTS, s["name"], f)).st_size
            except OSError:
                pass
    return {"id": sid, "name": s["name"], "resources": list(s["resources"]) if details else None,
            "created_at": s["created_at"], "config": s["config"], "search_time": s["search_time"],
            "total_time": s["total_time"], "total_size_bytes": size}


def has_pattern(cfg):
    if not isinstance(cfg, dict):
        return False
    for key in ("search", "search.yaml"):
        if isinstance(cfg.get(key), dict) and any(p in cfg[key] for p in ("spiral", "lawnmower", "levy")):
            return True
    return False


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def send(self, status, body, ctype, extra=None):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def json(self, value):
        self.send(200, json.dumps(value, separators=(",", ":")) + "\n", "application/json")

    def error(self, status, msg):
        self.send(status, msg + "\n", "text/plain; charset=utf-8")

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def route(self):
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        if path == "/api/simulations":
            with LOCK:
                return self.json([record(i, s, False) for i, s in sorted(SIMS.items())])
        if path == "/api/simulations/create":
            return self.create()
        if path.startswith("/api/simulations/"):
            return self.item(path[len("/api/simulations/"):].strip("/").split("/"))
        if path.startswith("/results/"):
            return self.static(RESULTS, path[len("/results/"):], False)
        return self.static(BUILD, path, True)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = route

    def create(self):
        if self.command != "POST":
            return self.error(405, "Method not allowed")
        raw = self.body()
        if not raw:
            return self.error(400, "Config cannot be empty")
        try:
            cfg = json.loads(raw)
            if cfg is not None and not isinstance(cfg, dict):
                raise ValueError
        except ValueError:
            return self.error(400, "Invalid configuration format: must be valid JSON")
        if not has_pattern(cfg):
            return self.error(400, "Simulation configuration must include a search pattern (spiral, lawnmower, or levy)")
        text = raw.decode("utf-8", "replace")
        with LOCK:
            for i, s in SIMS.items():
                if s["config"] == text:
                    return self.json({"id": i, "name": s["name"]})
            n = len(SIMS) + 1
            names = {s["name"] for s in SIMS.values()}
            while f"simulation_{n}" in names:
                n += 1
            sid, NEXT_ID[0] = NEXT_ID[0], NEXT_ID[0] + 1
            SIMS[sid] = dict(name=f"simulation_{n}", config=text, created_at=now(), search_time=None,
                             total_time=None, resources=[])
        os.makedirs(os.path.join(RESULTS, f"simulation_{n}"), exist_ok=True)
        return self.json({"id": sid, "name": f"simulation_{n}"})

    def item(self, parts):
        if parts[0] in ("", "create"):
            return self.error(404, "Not found")
        try:
            sid = int(parts[0])
        except ValueError:
            sid = None
        sub = parts[1] if len(parts) > 1 else None
        sim = SIMS.get(sid)
        if self.command == "GET":
            return self.json(record(sid, sim, True)) if sim else self.error(404, "Simulation not found")
        if self.command == "PUT" and sub == "time":
            try:
                b = json.loads(self.body())
            except ValueError:
                return self.error(400, "Invalid request body")
            if not isinstance(b, dict) or b.get("search_time") is None or b.get("total_time") is None:
                return self.error(400, "Missing search_time or total_time")
            if sim:
                sim["search_time"], sim["total_time"] = float(b["search_time"]), float(b["total_time"])
            return self.json({"status": "success"})
        if self.command == "PUT" and sub == "rename":
            try:
                new = str(json.loads(self.body()).get("name") or "").strip()
            except (ValueError, AttributeError):
                new = ""
            if not new or "/" in new or new in (".", ".."):
                return self.error(400, "Invalid request body or missing name")
            if not sim:
                return self.error(404, "Simulation not found")
            if any(s["name"] == new for s in SIMS.values()):
                return self.error(409, "A simulation with that name already exists")
            old = os.path.join(RESULTS, sim["name"])
            if os.path.exists(old):
                os.rename(old, os.path.join(RESULTS, new))
            else:
                os.makedirs(os.path.join(RESULTS, new), exist_ok=True)
            sim["name"] = new
            return self.json({"new_name": new, "status": "success"})
        if self.command == "DELETE" and len(parts) == 1:
            if not sim:
                return self.error(404, "Simulation not found")
            del SIMS[sid]
            shutil.rmtree(os.path.join(RESULTS, sim["name"]), ignore_errors=True)
            return self.json({"status": "success"})
        if self.command == "POST" and sub == "upload":
            return self.upload(sim)
        return self.error(405, "Method not allowed")

    def upload(self, sim):
        if not sim:
            return self.error(404, "Simulation not found")
        ctype = self.headers.get("Content-Type", "")
        if not ctype.startswith("multipart/form-data"):
            return self.error(400, "Error parsing form: request Content-Type isn't multipart/form-data")
        form = cgi.FieldStorage(fp=self.rfile, headers=self.headers,
                                environ={"REQUEST_METHOD": "POST", "CONTENT_TYPE": ctype})
        item = form["file"] if "file" in form else None
        if isinstance(item, list):
            item = item[0]
        if item is None or not item.filename:
            return self.error(400, "Error retrieving the file")
        name = item.filename.rstrip("/").rsplit("/", 1)[-1]
        directory = os.path.join(RESULTS, sim["name"])
        try:
            with open(os.path.join(directory, name), "wb") as out:
                shutil.copyfileobj(item.file, out)
        except OSError as e:
            return self.error(500, f"Error creating destination file: {e}")
        if name.lower().endswith(".avi"):
            mp4 = name[:-4] + ".mp4"
            done = subprocess.run(["ffmpeg", "-y", "-loglevel", "error", "-i", os.path.join(directory, name),
                                   "-c:v", "libx264", "-pix_fmt", "yuv420p", os.path.join(directory, mp4)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if done.returncode == 0:
                os.remove(os.path.join(directory, name))
                name = mp4
        if name not in sim["resources"]:
            sim["resources"].append(name)
        return self.json({"filename": name, "status": "success"})

    def static(self, root, rel, spa):
        full = os.path.normpath(os.path.join(root, rel.lstrip("/")))
        if not (full == root or full.startswith(root + os.sep)):
            return self.error(404, "404 page not found")
        if os.path.isdir(full):
            index = os.path.join(full, "index.html")
            if os.path.isfile(index):
                full = index
            else:
                names = sorted(os.listdir(full))
                lines = "".join(f'<a href="{urllib.parse.quote(n)}">{n}</a>\n' for n in names)
                return self.send(200, "<pre>\n" + lines + "</pre>\n", "text/html; charset=utf-8")
        if not os.path.isfile(full):
            if spa:
                full = os.path.join(BUILD, "index.html")
            else:
                return self.error(404, "404 page not found")
        with open(full, "rb") as f:
            data = f.read()
        ctype = TYPES.get(os.path.splitext(full)[1].lower(), "application/octet-stream")
        m = re.fullmatch(r"bytes=(\d*)-(\d*)", self.headers.get("Range", ""))
        if m and (m.group(1) or m.group(2)):
            if m.group(1):
                start = int(m.group(1))
                end = min(int(m.group(2)) if m.group(2) else len(data) - 1, len(data) - 1)
            else:
                start, end = max(0, len(data) - int(m.group(2))), len(data) - 1
            if start >= len(data):
                return self.send(416, "invalid range: failed to overlap\n", "text/plain; charset=utf-8",
                                 {"Content-Range": f"bytes */{len(data)}"})
            return self.send(206, data[start:end + 1], ctype,
                             {"Content-Range": f"bytes {start}-{end}/{len(data)}", "Accept-Ranges": "bytes"})
        return self.send(200, data, ctype, {"Accept-Ranges": "bytes"})


if __name__ == "__main__":
    sync()
    server = http.server.ThreadingHTTPServer(("0.0.0.0", 5173), Handler)
    print("Server listening on port 5173", flush=True)
    server.serve_forever()
