"""Only the top frame of our own pages calls the host: a frame inside the page (a same-origin
about:blank or srcdoc frame) has no bridge object of its own, and what it posts to the host's
message handler itself is refused and runs nothing."""
import unittest

from harness import AppTestCase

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
        self.assertEqual(app.invoke("settings", "plugin:app|version"), {"ok": True, "value": "0.4.101"})


if __name__ == "__main__":
    unittest.main()
