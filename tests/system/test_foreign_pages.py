"""A view shows our own pages only. A page that tries to go to an http, https or file address
stays where it is, the same document, with nothing asked of the address: the view refuses the
navigation when the engine asks it; and a page from
elsewhere that a view shows all the same (the test build puts one there, past the rule of the view
and past the bridge's reset of a page that loads, as if both had failed) gets no event the host
delivers, and every call it makes is refused."""
import http.server
import json
import threading
import unittest

from harness import VERSION, AppTestCase, wait_until

# A page from elsewhere. It sets up what the host's delivery calls in our pages, so that an event
# handed to it would be kept.
FOREIGN_PAGE = b"""<!doctype html><title>elsewhere</title><script>
window.__delivered = [];
window.__HOST_IPC__ = {__deliver: (handler, text) => window.__delivered.push(text)};
</script><p>elsewhere</p>"""

# Sets the page's address, then lets the engine's navigation timer (armed by the assignment, before
# these timers) run: the navigation has asked the host whether it may go when this answers.
TRY_TO_LEAVE = """
location.href = %s;
await new Promise((r) => setTimeout(r, 0));
await new Promise((r) => setTimeout(r, 0));
return true;
"""

# What the foreign page has: the events handed to it, our bridge object (none: the script that
# defines it runs in our pages only) and the answers to what it posts to the host's handler.
FOREIGN_STATE = """
const handler = window.webkit.messageHandlers.__host_ipc;
const replies = [];
for (const cmd of ["__ready", "plugin:event|listen", "show_settings"]) {
  try { replies.push(JSON.parse(await handler.postMessage(JSON.stringify(
          {cmd, args: {event: "probe", handler: 1}})))); }
  catch (e) { replies.push({thrown: String(e)}); }
}
return {href: location.href, delivered: window.__delivered, invoke: typeof window.__HOST_IPC__.invoke,
        replies};
"""


class ForeignSite:
    """An http server on 127.0.0.1 that answers every path with FOREIGN_PAGE and notes it."""

    def __init__(self):
        site = self
        self.paths = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.paths.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(FOREIGN_PAGE)))
                self.end_headers()
                self.wfile.write(FOREIGN_PAGE)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class ForeignPagesTest(AppTestCase):
    def site(self):
        site = ForeignSite()
        self.addCleanup(site.close)
        return site

    def test_a_page_that_tries_to_go_elsewhere_stays_on_its_own_page(self):
        site = self.site()
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.eval("settings", "window.__same_document = true; return true")

        def navigations():
            return app.request({"op": "navigations", "label": "settings"})

        navigations()  # noted from now on
        away = (site.origin + "/away", site.origin.replace("http:", "https:") + "/away")
        # The engine refuses a file address to our pages itself, without asking the view; the
        # view is asked about the others, in the order they were tried.
        for target in ("file:///etc/hostname", *away):
            app.eval("settings", TRY_TO_LEAVE % json.dumps(target))
            if not target.startswith("file:"):
                wait_until(lambda: any(n["uri"] == target for n in navigations()),
                           what=f"the view asked to let {target} go")
            self.assertEqual(app.eval("settings", "return [location.href, window.__same_document]"),
                             ["app://localhost/settings", True], target)
            view = app.windows()["settings"]
            self.assertEqual((view["uri"], view["loading"]), ("app://localhost/settings", False),
                             target)
        self.assertEqual(navigations(), [{"uri": uri, "refused": True} for uri in away])
        self.assertEqual(site.paths, [])
        self.assertEqual(app.invoke("settings", "plugin:app|version"), {"ok": True, "value": VERSION})

    def test_a_foreign_page_in_a_view_gets_no_event_and_no_call(self):
        site = self.site()
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")

        def emit(n):
            r = app.invoke("settings", "plugin:event|emit_to",
                           {"target": {"kind": "Window", "label": "hud"}, "event": "probe", "payload": n})
            self.assertTrue(r["ok"], r)

        # Our HUD page hears what the settings page sends it through the host.
        app.listen("hud", "probe")
        emit(1)
        wait_until(lambda: [p for _, p in app.received("hud", "probe")] == [1], what="the event")

        shown = app.request({"op": "foreign_page", "label": "hud", "url": site.origin + "/elsewhere"})
        self.assertEqual(shown, {"uri": site.origin + "/elsewhere"})
        emit(2)  # answered once the host has handed the event on, to whichever page it went
        got = app.eval("hud", FOREIGN_STATE)
        self.assertEqual(got["href"], site.origin + "/elsewhere")
        self.assertEqual(got["delivered"], [])
        self.assertEqual(got["invoke"], "undefined")
        refused = {"ok": False, "error": "calls are taken from the top frame of our pages only"}
        self.assertEqual(got["replies"], [refused] * 3)
        # Only the foreign page went elsewhere; nothing else asked the site for anything.
        self.assertEqual(site.paths, ["/elsewhere"])


if __name__ == "__main__":
    unittest.main()
