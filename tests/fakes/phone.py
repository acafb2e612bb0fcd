"""A fake phone for system tests: a WebSocket server on 127.0.0.1 for one client, stdlib only.

After the opening handshake it records every frame the client sends (the authentication
message, pings) and sends whatever the test asks for. Pings are answered with pongs unless
answer_pings is False.

    with FakePhone() as phone:
        ...invoke connect_ws with ip "127.0.0.1", port phone.port...
        auth = phone.wait_text()          # '{"code":"...","type":"auth"}'
        phone.send_text('{"type":"auth_result","ok":true}')
"""
import base64
import hashlib
import socket
import struct
import threading

TEXT, BINARY, CLOSE, PING, PONG = 0x1, 0x2, 0x8, 0x9, 0xA
_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class FakePhone:
    def __init__(self, answer_pings=True):
        self.answer_pings = answer_pings
        self.frames = []  # (opcode, payload bytes) sent by the client
        self.connections = 0
        self.peer_closed = False
        self._cv = threading.Condition()
        self._conn = None
        self._write_lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self.port = self._listener.getsockname()[1]
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for s in (self._listener, self._conn):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self._thread.join(5)

    # ---- waiting
    def wait(self, pred, timeout=10.0):
        with self._cv:
            return self._cv.wait_for(lambda: pred(self), timeout)

    def wait_text(self, index=0, timeout=10.0):
        """The index-th text frame of the client, decoded, or None on time-out."""
        ok = self.wait(lambda p: len(p.texts()) > index, timeout)
        return self.texts()[index] if ok else None

    def texts(self):
        return [p.decode("utf-8") for op, p in self.frames if op == TEXT]

    # ---- sending (server frames are not masked)
    def send_frame(self, opcode, payload=b"", fin=True):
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
        with self._write_lock:
            if self._conn is not None:
                self._conn.sendall(head + payload)

    def send_text(self, text):
        self.send_frame(TEXT, text)

    def send_close(self, code=1000):
        self.send_frame(CLOSE, struct.pack("!H", code))

    def drop(self):
        """Ends the TCP connection without a Close frame."""
        if self._conn is not None:
            self._conn.shutdown(socket.SHUT_RDWR)

    # ---- serving
    def _serve(self):
        try:
            conn, _ = self._listener.accept()
        except OSError:
            return
        with self._cv:
            self.connections += 1
            self._conn = conn
            self._cv.notify_all()
        try:
            self._handshake(conn)
            while True:
                opcode, payload = self._read_frame(conn)
                with self._cv:
                    self.frames.append((opcode, payload))
                    self._cv.notify_all()
                if opcode == PING and self.answer_pings:
                    self.send_frame(PONG, payload)
        except (OSError, EOFError):
            pass
        with self._cv:
            self.peer_closed = True
            self._cv.notify_all()

    def _handshake(self, conn):
        request = b""
        while b"\r\n\r\n" not in request:
            chunk = conn.recv(4096)
            if not chunk:
                raise EOFError
            request += chunk
        key = b""
        for line in request.split(b"\r\n"):
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"sec-websocket-key":
                key = value.strip()
        accept = base64.b64encode(hashlib.sha1(key + _GUID).digest())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                     b"Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + b"\r\n\r\n")

    @staticmethod
    def _read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _read_frame(self, conn):
        b0, b1 = self._read_exact(conn, 2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read_exact(conn, 2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read_exact(conn, 8))[0]
        mask = self._read_exact(conn, 4) if b1 & 0x80 else None
        payload = self._read_exact(conn, n)
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        return b0 & 0x0F, payload
