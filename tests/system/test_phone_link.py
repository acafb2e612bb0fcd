"""The phone link from the real settings page: connect_ws to a fake phone on 127.0.0.1, the
"ws-state" sequence, the authentication message on the wire, a relayed "ws-message", and
disconnect_ws ending the link; the pairing code never reaches standard error, a page's huge
address leaves only a bounded trace there, and a frame over the client's limit ends the link at
once with its Close and its reason."""
import json
import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import AppTestCase, wait_until  # noqa: E402
from phone import CLOSE, PhoneSimulator  # noqa: E402

class PhoneLinkTest(AppTestCase):
    def test_connect_relay_and_disconnect(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.listen("settings", "ws-state")
        app.listen("settings", "ws-message")
        states = lambda: [p for _, p in app.received("settings", "ws-state")]  # noqa: E731
        messages = lambda: [p for _, p in app.received("settings", "ws-message")]  # noqa: E731
        code = "pa\"ir\\ing-é/1"
        with PhoneSimulator() as phone:
            r = app.invoke("settings", "connect_ws", {"ip": "127.0.0.1", "port": phone.port, "code": code})
            self.assertEqual(r, {"ok": True, "value": None})
            auth = phone.wait_text()
            self.assertEqual(json.loads(auth), {"code": code, "type": "auth"})
            self.assertEqual(auth, json.dumps({"code": code, "type": "auth"}, ensure_ascii=False,
                                              separators=(",", ":")))
            phone.send_text('{"type":"trainer_data","power":250,"cadence":90}')
            got = wait_until(messages, what="relayed message")
            self.assertEqual(states()[:2], [{"state": "connecting"}, {"state": "open"}])
            self.assertEqual(got, [{"cadence": 90, "power": 250, "type": "trainer_data"}])

            self.assertEqual(app.invoke("settings", "disconnect_ws"), {"ok": True, "value": None})
            before = (len(states()), len(messages()))
            phone.send_text('{"type":"trainer_data","power":1}')
            time.sleep(0.5)
            self.assertEqual((len(states()), len(messages())), before)
        err = app.stderr()
        self.assertIn("[connect_ws]", err)
        self.assertNotIn(code, err)
        self.assertNotIn("pa\\\"ir", err)

    def test_a_huge_address_leaves_a_bounded_trace(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.listen("settings", "ws-state")
        size = 10 * 1024 * 1024
        closed = lambda: [p for _, p in app.received("settings", "ws-state")].count({"state": "closed"})  # noqa: E731
        for i in range(3):  # the page may repeat it at will
            r = app.eval("settings", """
                const ip = 'a'.repeat(%d);
                return await window.__HOST_IPC__.invoke('connect_ws', {ip, port: 1, code: 'c'});
            """ % size)
            self.assertIsNone(r)
            # Each attempt ends by itself before the next call would abort it.
            wait_until(lambda: closed() > i, what=f"link {i + 1} closed")
        err = app.stderr()
        self.assertLess(len(err.encode()), 16 * 1024)
        self.assertEqual(err.count("a" * 256 + "\u2026(%d bytes)" % size), 3)
        self.assertNotIn("a" * 257, err)

    def test_a_frame_over_the_limit_ends_the_link_at_once_with_its_reason(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.listen("settings", "ws-state")
        states = lambda: [p["state"] for _, p in app.received("settings", "ws-state")]  # noqa: E731
        # A phone that ignores the app's Close and keeps its end open.
        with PhoneSimulator(answer_close=False) as phone:
            app.invoke("settings", "connect_ws", {"ip": "127.0.0.1", "port": phone.port, "code": "c"})
            self.assertIsNotNone(phone.wait_text())
            wait_until(lambda: states() == ["connecting", "open"], what="open")
            phone.send_text("x" * (20 << 20))
            # Well before the keep-alive's first silent window (5 s) would have noticed.
            wait_until(lambda: "closed" in states(), timeout=3, what="closed")
            self.assertEqual(states(), ["connecting", "open", "closed"])
            self.assertTrue(phone.wait(lambda p: any(op == CLOSE for op, _ in p.frames)))
            closes = [payload for op, payload in phone.frames if op == CLOSE]
            self.assertEqual(struct.unpack("!H", closes[0][:2])[0], 1009)
        err = app.stderr()
        # The link's own lines, in order: other threads' lines (the store's) may fall among them.
        link = "".join(l for l in err.splitlines(keepends=True) if l.startswith("[connect_ws] "))
        self.assertIn("[connect_ws] auth sent; state=open\n"
                      "[connect_ws] read ERR: The WebSocket message exceeded the locally configured limit\n"
                      "[connect_ws] read loop terminated\n"
                      "[connect_ws] task ending; state=closed\n", link)
        self.assertLess(len(err.encode()), 16 * 1024)


if __name__ == "__main__":
    unittest.main()
