"""The phone for system tests, the demo and the benchmark: a WebSocket server (RFC 6455, handshake
and framing by hand, stdlib only) on 127.0.0.1 at a port the system picks.

Two ways to use it:

* Raw (no ride session): it records every frame a client sends and sends only what the test asks
  for, so a test can put anything on the wire. Pings are answered with pongs unless
  answer_pings is False, and a client's Close with a Close (the connection then ends) unless
  answer_close is False: then the phone keeps reading, as a peer that ignores a Close does.

      with PhoneSimulator() as phone:
          ...invoke connect_ws with ip "127.0.0.1", port phone.port...
          auth = phone.wait_text()          # '{"code":"...","type":"auth"}'
          phone.send_text('{"type":"auth_result","success":true}')

* Scripted (with the RideSession that the local service shares): it waits for the authentication
  message {"code", "type": "auth"}, answers {"type": "auth_result", "success": true|false}
  (false for a wrong code, or while refuse_code is on), then sends "ride_state", "workout_plan"
  and "interval_change" for the session's ride and streams "trainer_data" at `rate` messages a
  second, an "interval_change" whenever the interval changes, and "ride_state" "stopped" when
  the ride ends. While the ride clock replays a span fast (the 3-hour ride) it sends one sample
  per second of ride time, as fast as that clock runs, from the ride's start whenever the first
  connection comes (so the whole span reaches the app once), then samples at `rate` again.

Controls: drop() ends every connection without a Close frame; stall() stops all sending and pong
answers until resume(); refuse_code(); set_rate(). Every frame the phone sends is logged with
its wall-clock and monotonic time (sent()); every client frame is kept (frames, texts()).

Threads: one accept thread, a reader thread per connection and, once authenticated, a sender
thread per connection. Every public call is safe from any thread; wait() blocks on a condition
that every change notifies.
"""
import base64
import binascii
import hashlib
import json
import socket
import struct
import threading
import time

CONTINUATION, TEXT, BINARY, CLOSE, PING, PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def _compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class Sent:
    """One text frame that the phone sent: when (time.time() and time.monotonic(), read just
    before the write), on which connection, the message and its text."""
    __slots__ = ("wall", "mono", "conn", "message", "text")

    def __init__(self, wall, mono, conn, message, text):
        self.wall, self.mono, self.conn, self.message, self.text = wall, mono, conn, message, text

    def __repr__(self):
        return f"Sent(conn={self.conn}, {self.text[:80]!r})"


class _Conn:
    def __init__(self, sock, number):
        self.sock = sock
        self.number = number  # 1 for the first connection accepted, and so on
        self.write_lock = threading.Lock()
        self.open = True
        self.authenticated = None  # None until an auth message came, then True or False
        self.generation = None  # the session generation last announced on this connection
        self.interval_index = None
        self.last_whole = -1  # last whole ride second sent while replaying
        self.last_elapsed = -1.0
        self.next_due = 0.0


class PhoneSimulator:
    def __init__(self, session=None, rate=4.0, answer_pings=True, now=time.monotonic,
                 answer_close=True):
        self.session = session
        self.rate = float(rate)
        self.answer_pings = answer_pings
        self.answer_close = answer_close
        self._now = now
        self.frames = []  # (opcode, payload bytes) of every client frame, all connections, in order
        self.handshakes = []  # (request line, [(header, value), ...]) of every opening handshake
        self.connections = 0  # connections accepted
        self.auth_results = []  # True/False per auth message answered, in order
        self.peer_closed = False  # the latest connection has ended
        self._sent = []
        self._sent_counts = {}  # message type -> frames sent
        self._replayed = {}  # session generation -> last whole second of the replay sent
        self._stalled = False
        self._refusing = False
        self._closing = False
        self._conns = []
        self._threads = []
        self._cv = threading.Condition()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(8)
        self.port = self._listener.getsockname()[1]
        if session is not None:
            session.subscribe(self._wake)
        self._spawn(self._accept_loop)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        with self._cv:
            self._closing = True
            conns = list(self._conns)
            self._cv.notify_all()
        for s in [self._listener] + [c.sock for c in conns]:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for t in list(self._threads):
            if t is not threading.current_thread():
                t.join(5)

    # ---- controls
    def set_rate(self, rate):
        """Trainer data messages per second from now on."""
        if rate <= 0:
            raise ValueError("rate must be above 0")
        with self._cv:
            self.rate = float(rate)
            for c in self._conns:
                c.next_due = self._now()
            self._cv.notify_all()

    def stall(self):
        """Stops sending anything, pongs included, on every connection, which stays open."""
        with self._cv:
            self._stalled = True
            self._cv.notify_all()

    def resume(self):
        with self._cv:
            self._stalled = False
            for c in self._conns:
                c.next_due = self._now()
            self._cv.notify_all()

    def refuse_code(self, refuse=True):
        """While on, every authentication message is answered with success false."""
        with self._cv:
            self._refusing = refuse

    def drop(self):
        """Ends every open connection without a Close frame; new connections are still accepted."""
        with self._cv:
            conns = [c for c in self._conns if c.open]
        for c in conns:
            try:
                c.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # ---- waiting and reading
    def wait(self, pred, timeout=10.0):
        """Waits until pred(phone) holds; True, or False on time-out."""
        with self._cv:
            return self._cv.wait_for(lambda: pred(self), timeout)

    def wait_text(self, index=0, timeout=10.0):
        """The index-th text frame of the clients, decoded, or None on time-out."""
        ok = self.wait(lambda p: len(p.texts()) > index, timeout)
        return self.texts()[index] if ok else None

    def texts(self):
        with self._cv:
            return [p.decode("utf-8", "replace") for op, p in self.frames if op == TEXT]

    def sent_count(self, type=None):
        """How many text frames were sent (of `type` if given); cheap enough for wait()."""
        with self._cv:
            return len(self._sent) if type is None else self._sent_counts.get(type, 0)

    def open_connections(self):
        with self._cv:
            return sum(1 for c in self._conns if c.open)

    def sent(self, type=None):
        """The text frames sent so far (Sent records), oldest first; only of `type` if given."""
        with self._cv:
            return [s for s in self._sent if type is None or s.message.get("type") == type]

    # ---- sending (server frames are not masked)
    def _latest(self):
        with self._cv:
            return self._conns[-1] if self._conns else None

    def send_frame(self, opcode, payload=b"", fin=True, conn=None):
        """Sends one raw frame on `conn` (default: the latest connection). A frame for a
        connection that has ended goes nowhere, as it would on a dead link."""
        conn = conn or self._latest()
        if isinstance(payload, str):
            payload = payload.encode("utf-8")
        head = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([n])
        elif n <= 0xFFFF:
            head += bytes([126]) + struct.pack("!H", n)
        else:
            head += bytes([127]) + struct.pack("!Q", n)
        if conn is None or not conn.open:
            return
        with conn.write_lock:
            try:
                conn.sock.sendall(head + payload)
            except OSError:
                pass  # the reader sees the end of the connection and marks it closed

    def send_text(self, text, conn=None):
        self.send_frame(TEXT, text, conn=conn)

    def send_close(self, code=1000, conn=None):
        self.send_frame(CLOSE, struct.pack("!H", code), conn=conn)

    def send_message(self, message, conn=None):
        """Sends one JSON message as a text frame and logs it."""
        conn = conn or self._latest()
        if conn is None:
            return
        text = _compact(message)
        with self._cv:
            self._sent.append(Sent(time.time(), time.monotonic(), conn.number, message, text))
            kind = message.get("type")
            self._sent_counts[kind] = self._sent_counts.get(kind, 0) + 1
            self._cv.notify_all()
        self.send_text(text, conn)

    # ---- serving
    def _spawn(self, target, *args):
        t = threading.Thread(target=target, args=args, daemon=True)
        with self._cv:
            self._threads.append(t)
        t.start()
        return t

    def _wake(self):
        with self._cv:
            self._cv.notify_all()

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self._cv:
                if self._closing:
                    sock.close()
                    return
                self.connections += 1
                conn = _Conn(sock, self.connections)
                self._conns.append(conn)
                self.peer_closed = False
                self._cv.notify_all()
            self._spawn(self._serve, conn)

    def _serve(self, conn):
        try:
            if self._handshake(conn):
                self._read_loop(conn)
        except (OSError, EOFError):
            pass
        finally:
            with self._cv:
                conn.open = False
                if conn is self._conns[-1]:
                    self.peer_closed = True
                self._cv.notify_all()
            try:
                conn.sock.close()
            except OSError:
                pass

    def _handshake(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.sock.recv(4096)
            if not chunk:
                raise EOFError
            request += chunk
            if len(request) > 65536:
                raise EOFError
        head = request.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip(), value.strip()))
        with self._cv:
            self.handshakes.append((lines[0], headers))
        get = {n.lower(): v for n, v in headers}
        key = get.get("sec-websocket-key", "")
        try:
            key_ok = len(base64.b64decode(key, validate=True)) == 16
        except (binascii.Error, ValueError):
            key_ok = False
        ok = (lines[0].startswith("GET ") and lines[0].endswith(" HTTP/1.1")
              and get.get("upgrade", "").lower() == "websocket"
              and "upgrade" in [t.strip().lower() for t in get.get("connection", "").split(",")]
              and get.get("sec-websocket-version") == "13" and key_ok)
        if not ok:
            conn.sock.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return False
        accept = base64.b64encode(hashlib.sha1(key.encode() + _GUID).digest())
        conn.sock.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                          b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        return True

    @staticmethod
    def _read_exact(sock, n):
        data = b""
        while len(data) < n:
            chunk = sock.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read_frame(self, sock):
        b0, b1 = self._read_exact(sock, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read_exact(sock, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read_exact(sock, 8))[0]
        mask = self._read_exact(sock, 4) if b1 & 0x80 else None
        payload = self._read_exact(sock, n)
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, mask is not None, payload

    def _read_loop(self, conn):
        message, message_op = b"", None
        while True:
            fin, opcode, masked, payload = self._read_frame(conn.sock)
            with self._cv:
                self.frames.append((opcode, payload))
                self._cv.notify_all()
            if not masked:  # RFC 6455 5.1: a client frame must be masked
                self._fail(conn, 1002)
                return
            if opcode == PING:
                with self._cv:
                    answer = self.answer_pings and not self._stalled
                if answer:
                    self.send_frame(PONG, payload, conn=conn)
                continue
            if opcode == CLOSE:
                if not self.answer_close:
                    continue
                self.send_frame(CLOSE, payload[:2], conn=conn)
                return
            if opcode in (TEXT, BINARY):
                message, message_op = payload, opcode
            elif opcode == CONTINUATION and message_op is not None:
                message += payload
            else:
                continue
            if fin:
                if message_op == TEXT and self.session is not None:
                    try:
                        text = message.decode("utf-8")
                    except UnicodeDecodeError:
                        self._fail(conn, 1007)
                        return
                    self._on_text(conn, text)
                message, message_op = b"", None

    def _fail(self, conn, code):
        try:
            self.send_close(code, conn=conn)
        except OSError:
            pass

    # ---- scripted behaviour
    def _on_text(self, conn, text):
        try:
            msg = json.loads(text)
        except ValueError:
            return
        if not isinstance(msg, dict) or msg.get("type") != "auth" or conn.authenticated is not None:
            return
        with self._cv:
            success = msg.get("code") == self.session.pairing_code and not self._refusing
            conn.authenticated = success
            self.auth_results.append(success)
            self._cv.notify_all()
        self.send_message({"type": "auth_result", "success": success}, conn)
        if success:
            self._spawn(self._stream, conn)

    def _stream(self, conn):
        """Sends the session's ride on one authenticated connection until it closes."""
        try:
            while True:
                with self._cv:
                    while True:
                        if self._closing or not conn.open:
                            return
                        generation, state, ride, clock = self.session.view()
                        timeout = None
                        if not self._stalled:
                            if generation != conn.generation:
                                break
                            if state == "started":
                                timeout = conn.next_due - self._now()
                                if timeout <= 0:
                                    break
                        self._cv.wait(timeout)
                if generation != conn.generation:
                    self._announce(conn, generation, state, ride, clock)
                else:
                    self._send_samples(conn, ride, clock)
        except OSError:
            return

    def _announce(self, conn, generation, state, ride, clock):
        conn.generation = generation
        if state == "stopped":
            self.send_message({"type": "ride_state", "state": "stopped"}, conn)
            return
        if state != "started":
            return
        e = clock.elapsed()
        # A replayed span is sent once per ride from its start, whenever the first connection
        # comes; a later connection goes on from where the one before it stopped.
        with self._cv:
            replayed = self._replayed.get(generation, int(clock.start_at) - 1)
        conn.interval_index, conn.last_whole, conn.last_elapsed = None, replayed, -1.0
        self.send_message({"type": "ride_state", "state": "started"}, conn)
        plan = ride.workout_plan()
        if plan is not None:
            self.send_message({"type": "workout_plan", **plan}, conn)
        conn.next_due = self._now()
        self._send_interval(conn, ride, e)

    def _send_interval(self, conn, ride, e):
        interval = ride.interval_at(e)
        if interval is not None and interval["index"] != conn.interval_index:
            conn.interval_index = interval["index"]
            self.send_message({"type": "interval_change", **interval}, conn)

    def _send_sample(self, conn, ride, e):
        self._send_interval(conn, ride, e)
        self.send_message({"type": "trainer_data", **ride.trainer_data(e)}, conn)
        conn.last_elapsed = e

    def _send_samples(self, conn, ride, clock):
        e = clock.elapsed()
        if conn.last_whole + 1 < clock.replay_seconds:
            # Replay: every whole second of the span once, in order, as the fast clock passes
            # it; seconds that the clock passed while the phone was busy are still all sent.
            for s in range(conn.last_whole + 1, min(int(e), clock.replay_seconds - 1) + 1):
                self._send_sample(conn, ride, float(s))
                conn.last_whole = s
                with self._cv:
                    self._replayed[conn.generation] = s
            conn.next_due = self._now()
            if conn.last_whole + 1 < clock.replay_seconds:
                conn.next_due += clock.wall_until(conn.last_whole + 1)
            return
        if e <= conn.last_elapsed:
            e = conn.last_elapsed + 0.001  # ride time in the samples always moves forward
        self._send_sample(conn, ride, e)
        period = 1.0 / self.rate
        now = self._now()
        conn.next_due = conn.next_due + period if conn.next_due + period > now else now + period
