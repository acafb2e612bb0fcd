"""Only the top frame of our own pages calls the host: a frame inside the page (a same-origin
about:blank or srcdoc frame) has no bridge object of its own, and what it posts to the host's
message handler itself is refused and runs nothing. An event one page emits reaches the other
page with the very value it sent, however its text is written into the script that delivers it."""
import unittest

from harness import VERSION, AppTestCase, wait_until

# Posts from inside a fresh frame, straight to the message handler, as the top frame's bridge
# would (without its call token); returns what came back or how it failed.
FRAME_POST = """
const f = document.createElement('iframe');
%s
document.body.append(f);
await new Promise(r => setTimeout(r, 100));
const w = f.contentWindow;
const out = {bridge: typeof w.__HOST_IPC__};
const handler = w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.__host_ipc;
out.handler = !!handler;
if (handler) {
  try { out.reply = JSON.parse(await handler.postMessage(JSON.stringify(
          {cmd: 'plugin:app|version', args: {}}))); }
  catch (e) { out.reply = {thrown: String(e)}; }
  try { out.shown = JSON.parse(await handler.postMessage(JSON.stringify(
          {token: 'guess', cmd: 'show_settings', args: {}}))); }
  catch (e) { out.shown = {thrown: String(e)}; }
}
f.remove();
return out;
"""

REFUSED = {"ok": False, "error": "calls are taken from the top frame of our pages only"}


class PageBridgeTest(AppTestCase):
    def test_frames_inside_a_page_cannot_call_the_host(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        for setup in ("", "f.srcdoc = '<p>inner</p>';"):
            with self.subTest(setup or "about:blank"):
                got = app.eval("settings", FRAME_POST % setup)
                self.assertEqual(got["bridge"], "undefined")
                if got["handler"]:  # WebKit exposes the handler in every frame
                    self.assertEqual(got["reply"], REFUSED)
                    self.assertEqual(got["shown"], REFUSED)
        # The top frame's own bridge answers as before.
        self.assertEqual(app.invoke("settings", "plugin:app|version"), {"ok": True, "value": VERSION})


    def test_an_emitted_value_arrives_exactly_as_sent(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        app.listen("hud", "relay-check")
        tricky = 'quote " backslash \\ \\" \\\\n newline \n cr \r tab \t </script> ${x} \'s\' \u0000 \u001f'
        payloads = [
            {"text": tricky},
            {"separators": "a\u2028b\u2029c", "wide": "\u00e9 \u00df \u4e2d \U0001f6b4", "n": [3000.5, -1, 1e300]},
            "\u2028",
            None,
            # Above the size that goes as a string literal: the other way of delivery.
            {"big": (tricky + "\u2028\u2029\U0001f6b4") * 1200},
        ]
        for p in payloads:
            r = app.invoke("settings", "plugin:event|emit_to",
                           {"target": {"kind": "Window", "label": "hud"}, "event": "relay-check", "payload": p})
            self.assertTrue(r["ok"], r)
        wait_until(lambda: len(app.received("hud", "relay-check")) == len(payloads), what="every event")
        got = [p for _, p in app.received("hud", "relay-check")]
        for i, (sent, arrived) in enumerate(zip(payloads, got)):
            with self.subTest(i):
                self.assertEqual(arrived, sent)


if __name__ == "__main__":
    unittest.main()
