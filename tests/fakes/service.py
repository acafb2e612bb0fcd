#!/usr/bin/env python3
"""The local service: Velmor's HTTP API and web sign-in page on 127.0.0.1, with the phone
simulator beside it, stdlib only. Importable by tests, runnable as a process.

    with LocalService(scenario="workout", phone_rate=4) as svc:
        svc.api_origin        # "http://127.0.0.1:PORT"  (API, releases, control under /__control/)
        svc.web_origin        # "http://127.0.0.1:PORT2" (the sign-in page /login?desktop=PORT)
        svc.phone             # the PhoneSimulator that /api/v1/active-ride points at
        svc.set_scenario("route"); svc.stop_ride(); svc.requests("/api/v1/ride-stream")

    python3 tests/fakes/service.py --scenario workout --phone-rate 4
        prints {"api": ..., "web": ..., "control": ..., "phonePort": ..., "pairingCode": ...} as
        one JSON line on standard output, then serves until SIGTERM or SIGINT.

API origin:
  GET  /api/v1/auth/google?platform=desktop  {"url": the web origin's /login}
  GET  /api/v1/me                            {"id", "email"}                         (Bearer)
  POST /api/v1/auth/refresh                  {"refreshToken"} -> {"accessToken", "refreshToken"}
  GET  /api/v1/ride-stream                   the ride-stream answer of the scenario    (Bearer)
  GET  /api/v1/active-ride                   {"active", "wsHost", "wsPort", "pairingCode"} (Bearer)
  GET  /desktop/releases/latest.json         the manifest set by the test (404 until then)
  GET  /desktop/releases/<file>              release files set by the test
Web origin:
  GET  /login?desktop=PORT                   302 to the loopback port:
                                             http://127.0.0.1:PORT/?accessToken=…&refreshToken=…&email=…
  GET  /login                                a page with the velmor://auth/callback?… link to copy

Access tokens are HS256 JSON Web Tokens signed with a key of this service instance, with "sub",
"email", "iat", "exp" (now + access_ttl seconds) and "jti"; a token that is malformed, signed by
another key or expired gets 401. Refresh tokens are opaque and single-use: a refresh spends the
token it is given and issues a new pair; a spent or unknown one gets 401.

Rides come from rides.RideSession (scenarios "workout", "route", "long", "inactive"); the phone
simulator streams the same session. Faults, orthogonal to the ride: refresh_status (answer every
refresh with that status, e.g. 401), hang() (accept requests and never answer them),
fail_slowly() (answer requests with an error status whose body comes well after the head, as an
overloaded server's error page does).

Control, on the API origin (JSON bodies; answers JSON), for a service run as a process:
  GET  /__control/state                  scenario, ride state and time, ports, faults
  POST /__control/scenario               {"name", "start"?: true, "at"?: 0, "routePoints"?,
                                          "routeSegments"?: a route ride on a generated road}
  POST /__control/ride                   {"action": "start" | "stop", "at"?: 0}
  POST /__control/config                 {"accessTtl"?, "refreshStatus"?, "email"?, "signIn"?,
                                          "hang"?: true | false | [path prefixes],
                                          "slowError"?: false | {"paths"?: [path prefixes],
                                          "status"?: 500, "size"?: bytes, "delay"?: seconds}}
  POST /__control/tokens                 {"ttl"?} -> a newly issued token set
  POST /__control/phone                  {"action": "drop" | "stall" | "resume" | "refuse" |
                                          "accept" | "rate", "rate"?}
  PUT  /__control/manifest               body served as latest.json (DELETE: none again)
  PUT  /__control/release?path=/desktop/releases/NAME   body served at that path
  GET  /__control/requests               every request so far (DELETE clears them)
Control requests are not logged.

Threads: each origin serves every connection on a thread of its own; every public call is safe from
any thread, and the wait_* calls block on a condition that every request notifies.
"""
import argparse
import base64
import hashlib
import hmac
import html
import json
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from phone import PhoneSimulator  # noqa: E402
from rides import SCENARIOS, RideSession, Route  # noqa: E402

CONTROL = "/__control/"
MANIFEST_PATH = "/desktop/releases/latest.json"
RIDER_ID = "rider-1"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _json_bytes(value):
    return json.dumps(value, separators=(",", ":")).encode("utf-8")


class Request:
    """One request the service received: origin ("api" or "web"), method, target (path and
    query as sent), headers ([(name, value)] in order), body (bytes), time (time.time())."""
    __slots__ = ("origin", "method", "target", "headers", "body", "time")

    def __init__(self, origin, method, target, headers, body, when):
        self.origin, self.method, self.target = origin, method, target
        self.headers, self.body, self.time = headers, body, when

    @property
    def path(self):
        return urllib.parse.urlsplit(self.target).path

    @property
    def query(self):
        """The query's pairs as a dict of lists."""
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.target).query, keep_blank_values=True)

    def header(self, name, default=None):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return default

    def json(self):
        return json.loads(self.body)

    def as_dict(self):
        return {"origin": self.origin, "method": self.method, "path": self.target,
                "headers": [list(h) for h in self.headers],
                "body": self.body.decode("utf-8", "replace"), "time": self.time}

    def __repr__(self):
        return f"Request({self.origin} {self.method} {self.target})"


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, service, origin):
        self.service, self.origin = service, origin
        self.open_sockets = set()
        self._sockets_lock = threading.Lock()
        super().__init__(("127.0.0.1", 0), _Handler)

    def process_request(self, request, client_address):
        with self._sockets_lock:
            self.open_sockets.add(request)
        super().process_request(request, client_address)

    def shutdown_request(self, request):
        with self._sockets_lock:
            self.open_sockets.discard(request)
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        # A client that goes away mid-request (the app quitting, a dropped link) is no fault of
        # the service's; anything else is printed as usual.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)

    def drop_connections(self):
        with self._sockets_lock:
            socks = list(self.open_sockets)
        for s in socks:
            try:
                s.shutdown(2)
            except OSError:
                pass


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VelmorLocalService/1"
    # Buffered, so that a small answer leaves in one write, head and body, as HTTP servers send
    # one (unbuffered, the head and the body would be two TCP segments).
    wbufsize = -1

    def log_message(self, *args):  # requests are in the service's log, not on standard error
        pass

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def _handle(self):
        body = self._body()
        self.server.service._dispatch(self, self.server.origin, body)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = _handle

    def answer(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = _json_bytes(body)
        elif isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        if body or status not in (204, 304):
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        self.wfile.flush()


class LocalService:
    def __init__(self, scenario="inactive", phone_rate=4.0, pairing_code="482916",
                 access_ttl=3600.0, email="rider@velmor.test", replay_speed=300.0, start=True, at=0.0,
                 per_sample=False):
        self.access_ttl = access_ttl
        self.email = email
        self.refresh_status = None  # e.g. 401: every refresh is answered with it
        self.sign_in_outcome = "tokens"  # or "waitlist": the sign-in page sends error=waitlist
        self.issued = []  # token sets issued, in order (sign-ins, refreshes, issue_tokens)
        self._hang = None  # None, or a tuple of path prefixes ("" for all) whose requests hang
        self._slow_error = None  # None, or (path prefixes, status, body size, delay)
        self._secret = secrets.token_bytes(32)
        self._refresh_tokens = {}  # refresh token -> spent?
        self._jti = 0
        self._log = []
        self._manifest = None  # bytes served as latest.json
        self._files = {}  # path -> bytes
        self._closing = False
        self._cv = threading.Condition()
        # per_sample: power and cadence move from sample to sample (rides.Ride)
        self.session = RideSession("inactive", pairing_code, replay_speed, per_sample=per_sample)
        self.phone = PhoneSimulator(self.session, rate=phone_rate)
        self._api = _Server(self, "api")
        self._web = _Server(self, "web")
        self.api_origin = f"http://127.0.0.1:{self._api.server_address[1]}"
        self.web_origin = f"http://127.0.0.1:{self._web.server_address[1]}"
        self.control_url = self.api_origin + CONTROL.rstrip("/")
        self._threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05},
                                          daemon=True) for s in (self._api, self._web)]
        for t in self._threads:
            t.start()
        self.set_scenario(scenario, start=start, at=at)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        with self._cv:
            self._closing = True
            self._cv.notify_all()
        for s in (self._api, self._web):
            s.shutdown()
            s.drop_connections()
            s.server_close()
        self.phone.close()

    def ports(self):
        """What a process running the service prints: origins, control URL, phone port, code."""
        return {"api": self.api_origin, "web": self.web_origin, "control": self.control_url,
                "phonePort": self.phone.port, "pairingCode": self.session.pairing_code}

    # ---- rides
    def set_scenario(self, name, start=True, at=0.0, route_points=None, route_segments=None):
        """A route ride rides the 12 km loop, or a generated road of `route_points` points and
        `route_segments` segments (rides.Route) when either is given."""
        route = None
        if route_points is not None or route_segments is not None:
            route = Route(route_points or 241, 2 if route_segments is None else route_segments)
        self.session.set_scenario(name, start=start, at=at, route=route)

    def start_ride(self, at=0.0):
        self.session.start(at)

    def stop_ride(self):
        """Ends the ride: the phone sends "ride_state" "stopped", the service answers stopped."""
        self.session.stop()

    # ---- tokens
    def issue_tokens(self, ttl=None, email=None):
        """A new token set {"accessToken", "refreshToken", "email"}; the access token expires
        `ttl` seconds from now (default access_ttl; negative for one already expired)."""
        with self._cv:
            self._jti += 1
            now = time.time()
            email = self.email if email is None else email
            claims = {"sub": RIDER_ID, "email": email, "iat": int(now),
                      "exp": int(now + (self.access_ttl if ttl is None else ttl)), "jti": self._jti}
            refresh = secrets.token_urlsafe(24)
            self._refresh_tokens[refresh] = False
            tokens = {"accessToken": self._jwt(claims), "refreshToken": refresh, "email": email}
            self.issued.append(tokens)
            return dict(tokens)

    def _jwt(self, claims):
        head = b64url(_json_bytes({"alg": "HS256", "typ": "JWT"}))
        body = b64url(_json_bytes(claims))
        sig = hmac.new(self._secret, f"{head}.{body}".encode(), hashlib.sha256).digest()
        return f"{head}.{body}.{b64url(sig)}"

    def verify_access(self, token):
        """The claims of a valid, unexpired access token of this service, else None."""
        parts = token.split(".")
        if len(parts) != 3:
            return None
        try:
            head = json.loads(b64url_decode(parts[0]))
            claims = json.loads(b64url_decode(parts[1]))
            sig = b64url_decode(parts[2])
        except ValueError:
            return None
        want = hmac.new(self._secret, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
        if not isinstance(head, dict) or head.get("alg") != "HS256" or not hmac.compare_digest(sig, want):
            return None
        exp = claims.get("exp") if isinstance(claims, dict) else None
        if not isinstance(exp, (int, float)) or exp <= time.time():
            return None
        return claims

    # ---- faults
    def hang(self, *paths):
        """Requests whose path starts with one of `paths` (every request when none is given) are
        read and logged but never answered; unhang() closes them, still unanswered."""
        with self._cv:
            self._hang = tuple(paths) or ("",)
            self._cv.notify_all()

    def unhang(self):
        with self._cv:
            self._hang = None
            self._cv.notify_all()

    def fail_slowly(self, *paths, status=500, size=256 * 1024, delay=0.5):
        """Requests whose path starts with one of `paths` (every request when none is given) are
        answered `status` with a JSON error body of `size` bytes, the head at once and the body
        `delay` seconds later; answer_normally() ends it."""
        with self._cv:
            self._slow_error = (tuple(paths) or ("",), int(status), int(size), float(delay))

    def answer_normally(self):
        with self._cv:
            self._slow_error = None
            self._cv.notify_all()

    # ---- releases
    def set_manifest(self, manifest):
        """What latest.json serves: a JSON value, raw text or bytes, or None for a 404."""
        if manifest is not None and not isinstance(manifest, (bytes, str)):
            manifest = _json_bytes(manifest)
        with self._cv:
            self._manifest = manifest.encode() if isinstance(manifest, str) else manifest

    def set_release(self, path, data):
        """Serves `data` (bytes) at `path`, which must lie under /desktop/releases/."""
        if not path.startswith("/desktop/releases/") or path == MANIFEST_PATH:
            raise ValueError("release files live under /desktop/releases/")
        with self._cv:
            self._files[path] = bytes(data)

    def publish_release(self, version, data, signature, notes="", pub_date=None):
        """Serves `data` as the linux-x86_64 release of `version` and a manifest naming it;
        `signature` is the text of its .minisig file. Returns the manifest."""
        path = f"/desktop/releases/velmor-{version}-linux-x86_64"
        self.set_release(path, data)
        manifest = {"version": version, "notes": notes,
                    "pub_date": pub_date or time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
                    "platforms": {"linux-x86_64": {"url": self.api_origin + path,
                                                   "signature": signature}}}
        self.set_manifest(manifest)
        return manifest

    # ---- what was asked
    def requests(self, path=None, origin=None):
        """Requests so far, oldest first; only those whose path (without query) equals `path`."""
        with self._cv:
            return [r for r in self._log
                    if (path is None or r.path == path) and (origin is None or r.origin == origin)]

    def wait_request(self, path=None, pred=None, count=1, timeout=10.0):
        """Waits until `count` requests match (path, then pred(request)); returns them."""
        def matching():
            return [r for r in self.requests(path) if pred is None or pred(r)]
        with self._cv:
            if not self._cv.wait_for(lambda: len(matching()) >= count, timeout):
                raise AssertionError(f"timed out waiting for {count} request(s) to {path}; "
                                     f"got {self._log!r}")
            return matching()

    def clear_requests(self):
        with self._cv:
            self._log.clear()

    # ---- serving
    def _dispatch(self, h, origin, body):
        target = h.path
        path = urllib.parse.urlsplit(target).path
        if origin == "api" and path.startswith(CONTROL):
            return self._control(h, path[len(CONTROL):], body)
        with self._cv:
            self._log.append(Request(origin, h.command, target, list(h.headers.items()), body,
                                     time.time()))
            self._cv.notify_all()
            hanging = self._hang is not None and any(path.startswith(p) for p in self._hang)
        if hanging:
            with self._cv:
                self._cv.wait_for(lambda: self._closing or self._hang is None
                                  or not any(path.startswith(p) for p in self._hang))
            h.close_connection = True  # never answered: the connection just ends
            return
        with self._cv:
            slow = self._slow_error
        if slow is not None and any(path.startswith(p) for p in slow[0]):
            return self._answer_slowly(h, *slow[1:])
        if origin == "web":
            return self._web_page(h, path, target)
        return self._api_answer(h, path, target, body)

    def _answer_slowly(self, h, status, size, delay):
        head = b'{"error":"overloaded","detail":"'
        body = head + b"x" * max(0, size - len(head) - 2) + b'"}'
        h.send_response(status)
        h.send_header("Content-Type", "application/json")
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.flush()  # the head leaves alone
        with self._cv:
            self._cv.wait_for(lambda: self._closing, delay)
        if h.command != "HEAD":
            h.wfile.write(body)
        h.wfile.flush()

    def _bearer(self, h):
        """The claims of the request's bearer token, or None after answering 401."""
        auth = h.headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer" or not token:
            h.answer(401, {"error": "unauthorized"}, headers=[("WWW-Authenticate", "Bearer")])
            return None
        claims = self.verify_access(token.strip())
        if claims is None:
            h.answer(401, {"error": "invalid_token"},
                     headers=[("WWW-Authenticate", 'Bearer error="invalid_token"')])
        return claims

    def _api_answer(self, h, path, target, body):
        get = h.command in ("GET", "HEAD")
        if path == "/api/v1/auth/google" and get:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
            if query.get("platform") != ["desktop"]:
                return h.answer(400, {"error": "unsupported platform"})
            return h.answer(200, {"url": self.web_origin + "/login"})
        if path == "/api/v1/auth/refresh" and h.command == "POST":
            return self._refresh(h, body)
        if path in ("/api/v1/me", "/api/v1/ride-stream", "/api/v1/active-ride") and get:
            claims = self._bearer(h)
            if claims is None:
                return
            if path == "/api/v1/me":
                return h.answer(200, {"id": claims["sub"], "email": claims.get("email", "")})
            if path == "/api/v1/ride-stream":
                return h.answer(200, self.session.ride_stream_json())
            return h.answer(200, self.session.active_ride(self.phone.port))
        if path.startswith("/desktop/releases/") and get:
            with self._cv:
                data = self._manifest if path == MANIFEST_PATH else self._files.get(path)
            if data is None:
                return h.answer(404, {"error": "not found"})
            kind = "application/json" if path == MANIFEST_PATH else "application/octet-stream"
            return h.answer(200, data, kind, headers=[("Cache-Control", "no-store")])
        return h.answer(404 if get or h.command == "POST" else 405, {"error": "not found"})

    def _refresh(self, h, body):
        if h.headers.get_content_type() != "application/json":
            return h.answer(415, {"error": "expected application/json"})
        try:
            token = json.loads(body).get("refreshToken")
        except (ValueError, AttributeError):
            token = None
        if not isinstance(token, str) or not token:
            return h.answer(400, {"error": "refreshToken required"})
        if self.refresh_status is not None:
            return h.answer(self.refresh_status, {"error": "refresh refused"})
        with self._cv:
            known = token in self._refresh_tokens and not self._refresh_tokens[token]
            if known:
                self._refresh_tokens[token] = True  # spent
        if not known:
            return h.answer(401, {"error": "invalid_refresh_token"})
        tokens = self.issue_tokens()
        return h.answer(200, {"accessToken": tokens["accessToken"], "refreshToken": tokens["refreshToken"]})

    def _web_page(self, h, path, target):
        if path != "/login" or h.command not in ("GET", "HEAD"):
            return h.answer(404, "not found", "text/plain; charset=utf-8")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
        if self.sign_in_outcome == "waitlist":
            result = {"error": "waitlist"}
        else:
            t = self.issue_tokens()
            result = {"accessToken": t["accessToken"], "refreshToken": t["refreshToken"],
                      "email": t["email"]}
        qs = urllib.parse.urlencode(result)
        if "desktop" in query:
            port = query["desktop"][0]
            # Only ever the loopback port of the desktop app: never an open redirect.
            if not port.isdigit() or not 1 <= int(port) <= 65535:
                return h.answer(400, "bad desktop port", "text/plain; charset=utf-8")
            location = f"http://127.0.0.1:{int(port)}/?{qs}"
            page = f'<!DOCTYPE html><a href="{html.escape(location)}">Continue to Velmor</a>'
            return h.answer(302, page, "text/html; charset=utf-8", headers=[("Location", location)])
        link = "velmor://auth/callback?" + qs
        page = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Velmor sign-in</title>"
                "</head><body><h2>Signed in</h2>"
                f"<p><a id=\"open\" href=\"{html.escape(link)}\">Open Velmor</a></p>"
                f"<p><code id=\"link\">{html.escape(link)}</code></p>"
                "<button id=\"copy\" onclick=\"navigator.clipboard.writeText("
                "document.getElementById('link').textContent)\">Copy link</button></body></html>")
        return h.answer(200, page, "text/html; charset=utf-8")

    # ---- control
    def state(self):
        generation, state, ride, clock = self.session.view()
        with self._cv:
            hang = list(self._hang) if self._hang is not None else None
            slow = self._slow_error
        slow_error = None if slow is None else {"paths": list(slow[0]), "status": slow[1],
                                                "size": slow[2], "delay": slow[3]}
        return {**self.ports(), "scenario": ride.scenario, "ride": state, "generation": generation,
                "elapsed": clock.elapsed(), "accessTtl": self.access_ttl,
                "refreshStatus": self.refresh_status, "signIn": self.sign_in_outcome, "hang": hang,
                "slowError": slow_error,
                "phone": {"rate": self.phone.rate, "connections": self.phone.connections,
                          "open": self.phone.open_connections(),
                          "authResults": list(self.phone.auth_results)}}

    def _control(self, h, what, body):
        try:
            args = json.loads(body) if body and h.command == "POST" else {}
            if not isinstance(args, dict):
                raise ValueError("a JSON object is expected")
            answer = self._control_op(h.command, what, args, body, h.path)
        except (ValueError, KeyError, TypeError) as exc:
            return h.answer(400, {"error": str(exc)})
        if answer is None:
            return h.answer(404, {"error": "no such control"})
        return h.answer(200, answer)

    def _control_op(self, method, what, args, body, target):
        if method == "GET" and what == "state":
            return self.state()
        if method == "GET" and what == "requests":
            return [r.as_dict() for r in self.requests()]
        if method == "DELETE" and what == "requests":
            self.clear_requests()
            return {}
        if method == "POST" and what == "scenario":
            self.set_scenario(args["name"], args.get("start", True), args.get("at", 0.0),
                              args.get("routePoints"), args.get("routeSegments"))
            return self.state()
        if method == "POST" and what == "ride":
            if args["action"] == "start":
                self.start_ride(args.get("at", 0.0))
            elif args["action"] == "stop":
                self.stop_ride()
            else:
                raise ValueError("action is start or stop")
            return self.state()
        if method == "POST" and what == "config":
            if "accessTtl" in args:
                self.access_ttl = float(args["accessTtl"])
            if "refreshStatus" in args:
                self.refresh_status = args["refreshStatus"]
            if "email" in args:
                self.email = str(args["email"])
            if "signIn" in args:
                if args["signIn"] not in ("tokens", "waitlist"):
                    raise ValueError("signIn is tokens or waitlist")
                self.sign_in_outcome = args["signIn"]
            if "hang" in args:
                hang = args["hang"]
                if hang is False or hang is None:
                    self.unhang()
                else:
                    self.hang(*([] if hang is True else hang))
            if "slowError" in args:
                slow = args["slowError"]
                if slow is False or slow is None:
                    self.answer_normally()
                else:
                    self.fail_slowly(*slow.get("paths", []), status=slow.get("status", 500),
                                     size=slow.get("size", 256 * 1024),
                                     delay=slow.get("delay", 0.5))
            return self.state()
        if method == "POST" and what == "tokens":
            return self.issue_tokens(args.get("ttl"))
        if method == "POST" and what == "phone":
            action = args["action"]
            ops = {"drop": self.phone.drop, "stall": self.phone.stall, "resume": self.phone.resume,
                   "refuse": lambda: self.phone.refuse_code(True),
                   "accept": lambda: self.phone.refuse_code(False),
                   "rate": lambda: self.phone.set_rate(float(args["rate"]))}
            ops[action]()
            return self.state()
        if what == "manifest" and method in ("PUT", "DELETE"):
            self.set_manifest(body if method == "PUT" else None)
            return {}
        if what == "release" and method == "PUT":
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query)
            self.set_release(query["path"][0], body)
            return {}
        return None


class ControlClient:
    """Drives a service run as a process through its control URL (what `ports()["control"]`
    names), for the demo and the benchmark."""

    def __init__(self, control_url):
        self.url = control_url.rstrip("/")

    def call(self, method, what, body=None, raw=None, query=""):
        data = raw if raw is not None else (None if body is None else _json_bytes(body))
        req = urllib.request.Request(f"{self.url}/{what}{query}", data=data, method=method)
        if body is not None:
            req.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(req, timeout=30) as r:
            return json.loads(r.read() or b"null")

    def state(self):
        return self.call("GET", "state")

    def set_scenario(self, name, start=True, at=0.0, route_points=None, route_segments=None):
        route = {k: v for k, v in (("routePoints", route_points), ("routeSegments", route_segments))
                 if v is not None}
        return self.call("POST", "scenario", {"name": name, "start": start, "at": at, **route})

    def start_ride(self, at=0.0):
        return self.call("POST", "ride", {"action": "start", "at": at})

    def stop_ride(self):
        return self.call("POST", "ride", {"action": "stop"})

    def config(self, **settings):
        return self.call("POST", "config", settings)

    def phone(self, action, rate=None):
        return self.call("POST", "phone", {"action": action, **({"rate": rate} if rate else {})})

    def requests(self):
        return self.call("GET", "requests")


# ---- release signing with Debian's minisign tool (scripts/setup installs it)
def minisign_keypair(folder):
    """Makes an unencrypted key pair in `folder`; returns (public key file, secret key file)."""
    pub, sec = os.path.join(folder, "minisign.pub"), os.path.join(folder, "minisign.key")
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
    return pub, sec


def minisign_sign(data, secret_key, trusted_comment="velmor release"):
    """The text of the .minisig file that minisign writes for `data` with `secret_key`."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "release")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path, "-t", trusted_comment],
                       check=True, capture_output=True, stdin=subprocess.DEVNULL)
        with open(path + ".minisig", encoding="utf-8") as f:
            return f.read()


def main(argv=None):
    p = argparse.ArgumentParser(description="Velmor's local service and phone simulator.")
    p.add_argument("--scenario", default="inactive", choices=SCENARIOS)
    p.add_argument("--no-start", action="store_true", help="select the scenario but start no ride")
    p.add_argument("--route-points", type=int,
                   help="a route ride on a generated road of this many points (2 m apart)")
    p.add_argument("--route-segments", type=int, help="segments of the generated road")
    p.add_argument("--at", type=float, default=0.0, help="ride time at which the ride starts (s)")
    p.add_argument("--phone-rate", type=float, default=4.0, help="trainer data messages per second")
    p.add_argument("--replay-speed", type=float, default=300.0,
                   help="how much faster than real time the 3-hour ride's first 3 hours run")
    p.add_argument("--pairing-code", default="482916")
    p.add_argument("--email", default="rider@velmor.test")
    p.add_argument("--access-ttl", type=float, default=3600.0, help="access token life (s)")
    p.add_argument("--refresh-status", type=int, help="answer every refresh with this status")
    p.add_argument("--sign-in", choices=("tokens", "waitlist"), default="tokens")
    p.add_argument("--hang", action="store_true", help="accept requests and never answer")
    p.add_argument("--manifest", help="file served as /desktop/releases/latest.json")
    p.add_argument("--release", action="append", default=[], metavar="FILE",
                   help="file served as /desktop/releases/<its name> (repeatable)")
    a = p.parse_args(argv)
    svc = LocalService(a.scenario, a.phone_rate, a.pairing_code, a.access_ttl, a.email,
                       a.replay_speed, start=not a.no_start, at=a.at)
    svc.refresh_status = a.refresh_status
    svc.sign_in_outcome = a.sign_in
    if a.hang:
        svc.hang()
    if a.manifest:
        with open(a.manifest, "rb") as f:
            svc.set_manifest(f.read())
    for path in a.release:
        with open(path, "rb") as f:
            svc.set_release("/desktop/releases/" + os.path.basename(path), f.read())
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    print(json.dumps(svc.ports()), flush=True)
    done.wait()
    svc.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
