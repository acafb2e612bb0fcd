"""The local service and the phone simulator on their own, where a fault of theirs would mislead
the tests that use them: the sign-in redirect reaching a loopback listener with a token set,
bearer checks, expiry and refresh, the rides the two report alike, the phone's auth gate and its
drop, stall and stop, the hang, the slow error answers, the control interface and the process
form."""
import base64
import http.client
import json
import os
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
sys.path.insert(0, FAKES)
from service import ControlClient, LocalService, b64url, minisign_keypair, minisign_sign  # noqa: E402


def get(url, token=None, timeout=10):
    """(status, JSON body) of a GET; never raises for an HTTP status."""
    req = urllib.request.Request(url, headers={"Authorization": f"Bearer {token}"} if token else {})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


def post_json(url, body, content_type="application/json"):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": content_type})
    try:
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.status, json.loads(r.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")


class LoopbackListener:
    """A one-shot HTTP listener like the app's sign-in receiver: answers its first request 200."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.target = None
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                data += conn.recv(8192)
            self.target = data.split(b"\r\n")[0].split(b" ")[1].decode()
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nSigned in")
        self.sock.close()

    def query(self):
        self._thread.join(10)
        return urllib.parse.parse_qs(urllib.parse.urlsplit(self.target).query)


class WsClient:
    """A minimal masked WebSocket client for talking to the phone simulator."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                          f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n".encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert head.startswith(b"HTTP/1.1 101"), head

    def send(self, opcode, payload):
        mask = os.urandom(4)
        n = len(payload)
        size = bytes([0x80 | n]) if n < 126 else bytes([0xFE]) + struct.pack("!H", n)
        head = bytes([0x80 | opcode]) + size
        self.sock.sendall(head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload)))

    def auth(self, code):
        self.send(0x1, json.dumps({"code": code, "type": "auth"}).encode())

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def frame(self, timeout=10):
        """(opcode, payload) of the next frame; EOFError when the phone ended the connection."""
        self.sock.settimeout(timeout)
        b0, b1 = self._exact(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._exact(8))[0]
        return b0 & 0x0F, self._exact(n)

    def message(self, timeout=10):
        while True:
            op, payload = self.frame(timeout)
            if op == 0x1:
                return json.loads(payload)

    def until(self, type_, timeout=10):
        """Messages up to and including the first of `type_`."""
        got = []
        while not got or got[-1].get("type") != type_:
            got.append(self.message(timeout))
        return got

    def drain(self):
        """Reads and drops every frame from now on, so the phone is never held up by a full
        socket buffer."""
        def run():
            try:
                while True:
                    self.frame(timeout=None)
            except (OSError, EOFError):
                pass
        threading.Thread(target=run, daemon=True).start()

    def close(self):
        self.sock.close()


class ServiceCase(unittest.TestCase):
    def service(self, **kw):
        svc = LocalService(**kw)
        self.addCleanup(svc.close)
        return svc

    def client(self, svc):
        ws = WsClient(svc.phone.port)
        self.addCleanup(ws.close)
        return ws


class SignInTest(ServiceCase):
    def test_login_redirects_the_browser_to_the_loopback_port_with_a_token_set(self):
        svc = self.service(email="a b+c@velmor.test")
        status, body = get(svc.api_origin + "/api/v1/auth/google?platform=desktop")
        self.assertEqual((status, body), (200, {"url": svc.web_origin + "/login"}))
        listener = LoopbackListener()
        with urllib.request.urlopen(f"{body['url']}?desktop={listener.port}", timeout=10) as r:
            self.assertEqual(r.read(), b"Signed in")  # the client followed a real redirect
        q = listener.query()
        self.assertEqual(sorted(q), ["accessToken", "email", "refreshToken"])
        self.assertEqual(q["email"], ["a b+c@velmor.test"])
        self.assertEqual(get(svc.api_origin + "/api/v1/me", q["accessToken"][0]),
                         (200, {"id": "rider-1", "email": "a b+c@velmor.test"}))
        self.assertEqual(svc.issued[-1]["refreshToken"], q["refreshToken"][0])

    def test_waitlist_and_bad_ports(self):
        svc = self.service()
        svc.sign_in_outcome = "waitlist"
        listener = LoopbackListener()
        urllib.request.urlopen(f"{svc.web_origin}/login?desktop={listener.port}", timeout=10).read()
        self.assertEqual(listener.query(), {"error": ["waitlist"]})
        # The page only ever sends the browser to a loopback port.
        for port in ("", "abc", "0", "65536", "80@evil.example", "-1"):
            with self.subTest(port=port), self.assertRaises(urllib.error.HTTPError) as e:
                urllib.request.urlopen(f"{svc.web_origin}/login?desktop={urllib.parse.quote(port)}")
            self.assertEqual(e.exception.code, 400)
        # Without a port, a page that shows the callback link to copy.
        svc.sign_in_outcome = "tokens"
        page = urllib.request.urlopen(svc.web_origin + "/login", timeout=10).read().decode()
        self.assertIn("velmor://auth/callback?accessToken=", page)
        self.assertIn("Copy link", page)


class TokenTest(ServiceCase):
    def test_bearer_checks(self):
        svc = self.service(access_ttl=120)
        good = svc.issue_tokens()["accessToken"]
        head, payload, sig = good.split(".")
        claims = json.loads(base64.urlsafe_b64decode(payload + "=="))
        self.assertAlmostEqual(claims["exp"], time.time() + 120, delta=2)
        forged = ".".join([head, b64url(json.dumps({**claims, "email": "x@y"}).encode()), sig])
        with LocalService() as other:
            foreign = other.issue_tokens()["accessToken"]
        cases = {"valid": (good, 200), "none": (None, 401), "garbage": ("abc", 401),
                 "two pieces": (head + "." + payload, 401), "forged payload": (forged, 401),
                 "another service's key": (foreign, 401),
                 "expired": (svc.issue_tokens(ttl=-1)["accessToken"], 401)}
        for name, (token, want) in cases.items():
            for path in ("/api/v1/me", "/api/v1/ride-stream", "/api/v1/active-ride"):
                with self.subTest(name, path=path):
                    self.assertEqual(get(svc.api_origin + path, token)[0], want)

    def test_refresh_rotates_and_refuses(self):
        svc = self.service()
        first = svc.issue_tokens()
        url = svc.api_origin + "/api/v1/auth/refresh"
        status, fresh = post_json(url, {"refreshToken": first["refreshToken"]})
        self.assertEqual(status, 200)
        self.assertEqual(sorted(fresh), ["accessToken", "refreshToken"])
        self.assertEqual(get(svc.api_origin + "/api/v1/me", fresh["accessToken"])[0], 200)
        self.assertEqual(post_json(url, {"refreshToken": first["refreshToken"]})[0], 401)  # spent
        self.assertEqual(post_json(url, {"refreshToken": "unknown"})[0], 401)
        self.assertEqual(post_json(url, {"refreshToken": fresh["refreshToken"]}, "text/plain")[0], 415)
        self.assertEqual(post_json(url, {"token": fresh["refreshToken"]})[0], 400)
        svc.refresh_status = 401
        self.assertEqual(post_json(url, {"refreshToken": fresh["refreshToken"]})[0], 401)
        svc.refresh_status = None  # the refused token was not spent
        self.assertEqual(post_json(url, {"refreshToken": fresh["refreshToken"]})[0], 200)
        body = svc.requests("/api/v1/auth/refresh")[0]
        self.assertEqual((body.method, body.header("content-type"), body.json()),
                         ("POST", "application/json", {"refreshToken": first["refreshToken"]}))


class RideTest(ServiceCase):
    def stream(self, svc):
        token = svc.issue_tokens()["accessToken"]
        return (get(svc.api_origin + "/api/v1/ride-stream", token)[1],
                get(svc.api_origin + "/api/v1/active-ride", token)[1])

    def test_workout_ride_the_service_and_the_phone_tell_alike(self):
        svc = self.service(scenario="workout", phone_rate=10)
        ws = self.client(svc)
        ws.auth(svc.session.pairing_code)
        first = ws.until("trainer_data")
        stream, active = self.stream(svc)
        self.assertEqual(active, {"active": True, "wsHost": "127.0.0.1", "wsPort": svc.phone.port,
                                  "pairingCode": "482916"})
        self.assertEqual(sorted(stream), ["active", "countdown", "data", "events", "ghostIntervals",
                                          "interval", "routePlan", "state", "workoutPlan"])
        self.assertEqual((stream["active"], stream["state"], stream["routePlan"]),
                         (True, {"state": "started"}, None))
        self.assertEqual([m["type"] for m in first],
                         ["auth_result", "ride_state", "workout_plan", "interval_change", "trainer_data"])
        self.assertEqual(first[0], {"type": "auth_result", "success": True})
        plan = dict(first[2])
        del plan["type"]
        self.assertEqual(plan, stream["workoutPlan"])
        self.assertGreater(len(plan["intervals"]), 3)
        self.assertEqual(first[3]["index"], stream["interval"]["index"])
        # Same clock: the phone's latest sample and the service's data are moments apart.
        latest = svc.phone.sent("trainer_data")[-1].message
        self.assertLess(abs(latest["elapsedSeconds"] - stream["data"]["elapsedSeconds"]), 1.0)
        self.assertEqual(len(stream["ghostIntervals"]["ghosts"]), 1)
        # A later start puts both at the same ride time; the next interval follows at its boundary.
        svc.start_ride(at=178.5)
        msgs = ws.until("ride_state") + ws.until("interval_change")
        msgs += ws.until("interval_change")
        changes = [m for m in msgs if m["type"] == "interval_change"]
        self.assertEqual([c["index"] for c in changes], [0, 1])
        samples = [m for m in msgs if m["type"] == "trainer_data"]
        self.assertTrue(all(a["elapsedSeconds"] < b["elapsedSeconds"] for a, b in zip(samples, samples[1:])))
        self.assertGreaterEqual(self.stream(svc)[0]["interval"]["index"], 1)

    def test_route_inactive_and_stopped(self):
        svc = self.service(scenario="route")
        stream, _ = self.stream(svc)
        route = stream["routePlan"]
        box = route["boundingBox"]
        self.assertGreater(len(route["points"]), 100)
        self.assertTrue(all(box["minLat"] <= p["lat"] <= box["maxLat"]
                            and box["minLon"] <= p["lon"] <= box["maxLon"] for p in route["points"]))
        dists = [p["dist"] for p in route["points"]]
        self.assertEqual(dists, sorted(dists))
        self.assertEqual(route["totalDistanceMeters"], dists[-1])
        self.assertTrue(route["segments"] and route["landmarks"])
        self.assertIsNone(stream["workoutPlan"])
        for key in ("routeLat", "routeLon", "routeGradePct", "routeDistanceMeters"):
            self.assertIn(key, stream["data"])
        svc.stop_ride()
        self.assertEqual(self.stream(svc), ({"active": False, "state": {"state": "stopped"}},
                                            {"active": False}))
        svc.set_scenario("inactive")
        self.assertEqual(self.stream(svc), ({"active": False}, {"active": False}))

    def test_three_hour_ride_replays_every_second_once_then_runs_live(self):
        svc = self.service(scenario="long", phone_rate=10, replay_speed=20000)
        ws = self.client(svc)
        ws.auth("482916")
        ws.drain()
        self.assertTrue(svc.phone.wait(lambda p: p.sent_count("trainer_data") > 10_810, timeout=60))
        elapsed = [s.message["elapsedSeconds"] for s in svc.phone.sent("trainer_data")]
        self.assertEqual(elapsed[:10_800], [float(s) for s in range(10_800)])
        self.assertTrue(all(10_800 <= e < 10_805 for e in elapsed[10_800:10_810]), elapsed[10_800:10_810])
        self.assertTrue(self.stream(svc)[0]["workoutPlan"]["isBaseRide"])


class PhoneControlTest(ServiceCase):
    def test_auth_gate(self):
        svc = self.service(scenario="workout")
        cases = [("wrong code", "000000", False, False), ("refused", "482916", True, False),
                 ("right code", "482916", False, True)]
        for name, code, refuse, success in cases:
            with self.subTest(name):
                svc.phone.refuse_code(refuse)
                ws = self.client(svc)
                ws.send(0x1, b'{"type":"hello"}')  # nothing but an auth message opens the gate
                ws.auth(code)
                self.assertEqual(ws.message(), {"type": "auth_result", "success": success})
                if success:
                    self.assertEqual(ws.message()["type"], "ride_state")
                else:
                    with self.assertRaises(socket.timeout):
                        ws.message(timeout=0.5)
        self.assertEqual(svc.phone.auth_results, [False, False, True])

    def test_drop_stall_rate_and_stop(self):
        svc = self.service(scenario="workout", phone_rate=10)
        ws = self.client(svc)
        ws.auth("482916")
        ws.until("trainer_data")
        # Rate: the phone keeps its schedule at 1/rate apart.
        n = svc.phone.sent_count("trainer_data")
        svc.phone.wait(lambda p: p.sent_count("trainer_data") >= n + 11)
        times = [s.mono for s in svc.phone.sent("trainer_data")[n:n + 11]]
        self.assertAlmostEqual(statistics.median(b - a for a, b in zip(times, times[1:])), 0.1, delta=0.03)
        # Stall: nothing is sent, pings go unanswered; resume brings samples back.
        svc.phone.stall()
        time.sleep(0.2)  # let a frame in flight arrive
        ws.sock.settimeout(0.05)
        try:
            while True:
                ws.frame(timeout=0.05)
        except socket.timeout:
            pass
        ws.send(0x9, b"hi")
        with self.assertRaises(socket.timeout):
            ws.frame(timeout=0.6)
        svc.phone.resume()
        self.assertIn(ws.frame()[0], (0x1, 0xA))
        # Stop: "ride_state" "stopped" is the last message of the ride.
        svc.stop_ride()
        self.assertEqual(ws.until("ride_state")[-1], {"type": "ride_state", "state": "stopped"})
        with self.assertRaises(socket.timeout):
            ws.message(timeout=0.5)
        # Drop: the connection ends without a Close frame; the phone takes a new one.
        svc.start_ride()
        svc.phone.drop()
        with self.assertRaises(EOFError):
            while ws.frame()[0] != 0x8:
                pass
        again = self.client(svc)
        again.auth("482916")
        self.assertEqual(again.until("trainer_data")[0], {"type": "auth_result", "success": True})
        self.assertEqual(svc.phone.connections, 2)


class ControlAndProcessTest(ServiceCase):
    def test_control_interface_and_request_log(self):
        svc = self.service(scenario="workout")
        ctl = ControlClient(svc.control_url)
        self.assertEqual(ctl.set_scenario("route")["scenario"], "route")
        self.assertEqual(ctl.stop_ride()["ride"], "stopped")
        self.assertEqual(ctl.start_ride(at=30)["ride"], "started")
        self.assertGreaterEqual(ctl.state()["elapsed"], 30)
        self.assertEqual(ctl.phone("rate", 7)["phone"]["rate"], 7)
        token = ctl.call("POST", "tokens", {"ttl": 60})["accessToken"]
        ctl.call("PUT", "manifest", raw=b'{"version":"9.9.9"}')
        ctl.call("PUT", "release", raw=b"\x7fELF", query="?path=/desktop/releases/v9")
        get(svc.api_origin + "/api/v1/me", token)
        self.assertEqual(get(svc.api_origin + "/desktop/releases/latest.json"), (200, {"version": "9.9.9"}))
        with urllib.request.urlopen(svc.api_origin + "/desktop/releases/v9") as r:
            self.assertEqual(r.read(), b"\x7fELF")
        post_json(svc.api_origin + "/api/v1/auth/refresh", {"refreshToken": "x"})
        log = ctl.requests()  # control calls are not in it
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("GET", "/api/v1/me"), ("GET", "/desktop/releases/latest.json"),
                          ("GET", "/desktop/releases/v9"), ("POST", "/api/v1/auth/refresh")])
        self.assertIn(["Authorization", f"Bearer {token}"], log[0]["headers"])
        self.assertEqual(json.loads(log[3]["body"]), {"refreshToken": "x"})
        with self.assertRaises(urllib.error.HTTPError) as e:
            ctl.set_scenario("nope")
        self.assertEqual(e.exception.code, 400)

    def test_hang_accepts_and_never_answers(self):
        svc = self.service(scenario="workout")
        svc.hang("/api/v1/ride-stream")
        conn = http.client.HTTPConnection("127.0.0.1", int(svc.api_origin.rsplit(":", 1)[1]), timeout=0.5)
        conn.request("GET", "/api/v1/ride-stream")
        with self.assertRaises(socket.timeout):
            conn.getresponse()
        self.assertEqual(len(svc.requests("/api/v1/ride-stream")), 1)  # it was read and logged
        self.assertEqual(get(svc.api_origin + "/api/v1/auth/google?platform=desktop")[0], 200)
        conn.sock.settimeout(10)
        svc.unhang()  # held requests end, still unanswered
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            conn.getresponse()

    def test_fail_slowly_sends_the_head_and_the_body_well_after_it(self):
        svc = self.service(scenario="workout")
        svc.fail_slowly("/api/v1/ride-stream", status=500, size=4096, delay=1.0)
        port = int(svc.api_origin.rsplit(":", 1)[1])
        with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
            sock.sendall(b"GET /api/v1/ride-stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                data += sock.recv(65536)
            head, _, body = data.partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 500 "), head)
            self.assertIn(b"\r\nContent-Length: 4096", head)
            self.assertEqual(body, b"")  # the head came alone ...
            sock.settimeout(0.3)
            with self.assertRaises(socket.timeout):
                sock.recv(1)  # ... and nothing follows it for a while
            sock.settimeout(10)
            while len(body) < 4096:
                body += sock.recv(65536)
        self.assertEqual(len(body), 4096)
        self.assertEqual(json.loads(body)["error"], "overloaded")
        # Other paths answer as before, and so does every path once it is over.
        self.assertEqual(get(svc.api_origin + "/api/v1/auth/google?platform=desktop")[0], 200)
        svc.answer_normally()
        self.assertEqual(get(svc.api_origin + "/api/v1/ride-stream")[0], 401)

    def test_runs_as_a_process(self):
        proc = subprocess.Popen([sys.executable, os.path.join(FAKES, "service.py"), "--scenario", "workout",
                                 "--phone-rate", "4", "--refresh-status", "401"],
                                stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.stdout.close)
        self.addCleanup(proc.kill)
        ports = json.loads(proc.stdout.readline())
        self.assertEqual(sorted(ports), ["api", "control", "pairingCode", "phonePort", "web"])
        token = ControlClient(ports["control"]).call("POST", "tokens", {})
        self.assertTrue(get(ports["api"] + "/api/v1/ride-stream", token["accessToken"])[1]["active"])
        self.assertEqual(post_json(ports["api"] + "/api/v1/auth/refresh",
                                   {"refreshToken": token["refreshToken"]})[0], 401)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)


class ReleaseTest(ServiceCase):
    def test_published_release_verifies_with_its_manifest_signature(self):
        svc = self.service()
        self.assertEqual(get(svc.api_origin + "/desktop/releases/latest.json")[0], 404)
        with tempfile.TemporaryDirectory() as d:
            pub, sec = minisign_keypair(d)
            data = os.urandom(4096)
            manifest = svc.publish_release("1.2.3", data, minisign_sign(data, sec), notes="Fixes")
            self.assertEqual(get(svc.api_origin + "/desktop/releases/latest.json"), (200, manifest))
            entry = manifest["platforms"]["linux-x86_64"]
            with urllib.request.urlopen(entry["url"]) as r:
                self.assertEqual(r.read(), data)
            # The signature text is minisign's own file, prehashed ("ED"), with a trusted comment.
            lines = entry["signature"].splitlines()
            self.assertEqual(base64.b64decode(lines[1])[:2], b"ED")
            self.assertEqual(lines[2], "trusted comment: velmor release")
            for name, body in (("release", data), ("release.minisig", entry["signature"].encode())):
                with open(os.path.join(d, name), "wb") as f:
                    f.write(body)
            subprocess.run(["minisign", "-V", "-q", "-p", pub, "-m", os.path.join(d, "release")], check=True)


if __name__ == "__main__":
    unittest.main()
