"""The page extensions seen from the real pages: a store round trip shared by both windows and
persisted atomically, one store id per page and file, names refused at load, a file broken by
another writer kept aside at the save, a fetch outside the HTTP scope, with a header a page may not
set or with a forbidden method refused before anything is sent, answers a page never reads not
piling up in the host, errors that quote a page's values bounded and inert, links outside the
shell's scope refused, refused keyed commands, and the version query."""
import glob
import json
import os
import stat
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "fakes"))
from harness import VERSION, AppTestCase, wait_until  # noqa: E402
from service import LocalService  # noqa: E402

# Requests the page makes, sends and never reads nor cancels: the rids, in order.
UNREAD_REQUESTS = """
const ipc = window.__HOST_IPC__;
const rids = [];
for (let i = 0; i < %d; i++) {
  const rid = await ipc.invoke('plugin:http|fetch', {method: 'GET', url: %s, headers: [], body: null});
  const head = await ipc.invoke('plugin:http|fetch_send', {rid});
  if (head.status !== 500 || 'body' in head) throw new Error('unexpected ' + JSON.stringify(head));
  rids.push(rid);
}
return rids;
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


class ExtensionsTest(AppTestCase):
    def test_store_round_trip_between_pages(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        app.wait_page_ready("hud")
        saved = app.eval("settings", """
            const ipc = window.__HOST_IPC__;
            const rid = await ipc.invoke('plugin:store|load', { path: 'round-trip.json' });
            await ipc.invoke('plugin:store|set', { rid, key: 'visibility', value: { power: false } });
            await ipc.invoke('plugin:store|save', { rid });
            return rid;
        """)
        self.assertIsInstance(saved, int)
        # The other page sees the same in-memory store.
        got = app.eval("hud", """
            const ipc = window.__HOST_IPC__;
            const rid = await ipc.invoke('plugin:store|load', { path: 'round-trip.json' });
            return await ipc.invoke('plugin:store|get', { rid, key: 'visibility' });
        """)
        self.assertEqual(got, [{"power": False}, True])
        data_dir = os.path.join(app.env["XDG_DATA_HOME"], "app.velmor.desktop")
        path = os.path.join(data_dir, "round-trip.json")
        with open(path) as f:
            self.assertEqual(json.load(f), {"visibility": {"power": False}})
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(data_dir).st_mode), 0o700)
        # A file name that could leave the data directory is refused and nothing is written.
        r = app.invoke("settings", "plugin:store|load", {"path": "../escape.json"})
        self.assertFalse(r["ok"])
        self.assertFalse(os.path.exists(os.path.join(app.env["XDG_DATA_HOME"], "escape.json")))

    def test_store_ids_names_and_another_writer(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        data_dir = os.path.join(app.env["XDG_DATA_HOME"], "app.velmor.desktop")
        # However often a page loads a file, it holds one id for it.
        ids = app.eval("settings", """
            const ipc = window.__HOST_IPC__;
            const ids = new Set();
            for (let i = 0; i < 2000; i++) ids.add(await ipc.invoke('plugin:store|load', { path: 'many.json' }));
            return [...ids];
        """)
        self.assertEqual(len(ids), 1)
        # Names the disk should never see are refused at load, without quoting them.
        for name, error in (("a\nb.json", "invalid store file name: it holds a control character"),
                            ("\x1b[2J.json", "invalid store file name: it holds a control character"),
                            ("tab\t.json", "invalid store file name: it holds a control character"),
                            ("n" * 300 + ".json", "invalid store file name: longer than 223 bytes")):
            self.assertEqual(app.invoke("settings", "plugin:store|load", {"path": name}),
                             {"ok": False, "error": error}, repr(name))
        self.assertEqual(os.listdir(data_dir) if os.path.isdir(data_dir) else [], [])
        # Another writer breaks the file after the page loaded it: the page's save keeps it aside.
        save = """
            const ipc = window.__HOST_IPC__;
            const rid = await ipc.invoke('plugin:store|load', { path: 'prefs.json' });
            await ipc.invoke('plugin:store|set', { rid, key: 'k', value: %d });
            await ipc.invoke('plugin:store|save', { rid });
            return rid;
        """
        app.eval("settings", save % 1)
        path = os.path.join(data_dir, "prefs.json")
        with open(path, "w") as f:
            f.write("broken by another writer")
        app.eval("settings", save % 2)
        with open(path) as f:
            self.assertEqual(json.load(f), {"k": 2})
        kept = glob.glob(path + ".unreadable-*")
        self.assertEqual(len(kept), 1)
        with open(kept[0]) as f:
            self.assertEqual(f.read(), "broken by another writer")
        self.assertIn("[store] prefs.json does not hold a JSON object; kept it aside as "
                      f"{os.path.basename(kept[0])} before saving over it\n", app.stderr())

    def test_errors_quote_a_pages_values_bounded_and_inert(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        huge = "'a'.repeat(1 << 20)"
        cases = (
            ("plugin:http|fetch", "{url: 'https://elsewhere.example/' + %s}" % huge,
             "url not allowed on the configured scope: https://elsewhere.example/" + "a" * 230
             + "\u2026(1048602 bytes)"),
            ("'\\r\\n' + %s" % huge, "{}",
             "command \\x0d\\x0a" + "a" * 254 + "\u2026(1048578 bytes) not found"),
            ("plugin:store|load", "{path: %s}" % huge,
             "invalid store file name: longer than 223 bytes"),
            ("plugin:http|fetch", "{url: 'https://api.velmor.app/api/v1/me', method: 'trace'}",
             "invalid args `method` for command `fetch`: CONNECT, TRACE and TRACK may not be sent "
             "by a page"),
        )
        for cmd, args, error in cases:
            cmd_js = cmd if cmd.startswith("'") else json.dumps(cmd)
            got = app.eval("settings", """
                try { await window.__HOST_IPC__.invoke(%s, %s); return 'answered'; }
                catch (e) { return String(e); }
            """ % (cmd_js, args))
            self.assertEqual(got, error, cmd[:40])

    def test_answers_no_page_reads_do_not_pile_up(self):
        # A service whose error answers' bodies come well after their heads, and a page that
        # sends request after request to it and never reads nor cancels an answer: the host holds
        # at most the page's share of them, and its memory stays flat.
        with LocalService() as svc:
            svc.fail_slowly("/api/v1/ride-stream", status=500, size=256 * 1024, delay=0.3)
            app = self.start(extra_env={"VELMOR_API_ORIGIN": svc.api_origin,
                                        "VELMOR_WEB_ORIGIN": svc.web_origin}).connect()
            app.wait_page_ready("settings")
            script = UNREAD_REQUESTS % (50, json.dumps(svc.api_origin + "/api/v1/ride-stream"))
            held, rss = [], []
            for _ in range(6):
                rids = app.eval("settings", script, timeout=120)
                time.sleep(0.6)  # every body of the batch has come
                held.append(app.request({"op": "probe", "name": "http-entries"}))
                rss.append(rss_kib(app.proc.pid))
            self.assertEqual(len(svc.requests("/api/v1/ride-stream")), 300)
            self.assertTrue(all(n <= 16 for n in held), (held, rss))
            self.assertLess(rss[-1] - rss[1], 24 * 1024, (held, rss))  # 50 answers are 17 MiB
            got = app.invoke("settings", "plugin:http|fetch_read_body", {"rid": rids[0]})
            self.assertEqual(got, {"ok": False, "error": f"resource id {rids[0]} was dropped: the page "
                                                        "left more than 16 answers unread"})

    def test_fetch_outside_scope_and_refused_commands(self):
        app = self.start().connect()
        app.wait_page_ready("settings")
        r = app.eval("settings", """
            try {
              await window.__HOST_IPC__.invoke('plugin:http|fetch',
                { method: 'GET', url: 'https://evil.example/api/v1/me', headers: [], body: null });
              return 'sent';
            } catch (e) { return String(e); }
        """)
        self.assertEqual(r, "url not allowed on the configured scope: https://evil.example/api/v1/me")
        # Headers a page must not set are refused by name, their value not echoed.
        for name in ("Host", "Content-Length", "Transfer-Encoding", "Connection"):
            r = app.invoke("settings", "plugin:http|fetch",
                           {"method": "GET", "url": "https://api.velmor.app/api/v1/me",
                            "headers": [[name, "value-4711"]], "body": None})
            self.assertEqual(r, {"ok": False, "error": "invalid args `headers` for command `fetch`: "
                                                        f"the header `{name}` may not be set by a page"})
        for cmd in ("plugin:window|start_dragging", "plugin:process|exit", "plugin:shell|execute"):
            r = app.invoke("hud", cmd)
            self.assertEqual(r, {"ok": False, "error": f"Command {cmd} not allowed by ACL"})
        self.assertEqual(app.invoke("settings", "plugin:app|version"), {"ok": True, "value": VERSION})

    def test_shell_open_keeps_to_its_scope(self):
        # Only refusals here: a link in scope would start the desktop's browser.
        app = self.start().connect()
        app.wait_page_ready("settings")
        scope = "url not allowed on the configured scope"
        for link in ("http://velmor.app/login", "mailto:rider@example.com", "tel:12",
                     "file:///etc/passwd"):
            self.assertEqual(app.invoke("settings", "plugin:shell|open", {"path": link}),
                             {"ok": False, "error": scope}, link)
        r = app.eval("settings", """
            try { await window.__HOST_IPC__.invoke('plugin:shell|open',
                    { path: 'https://velmor.app/' + 'a'.repeat(100000) }); return 'opened'; }
            catch (e) { return String(e); }
        """)
        self.assertEqual(r, "the link is longer than 8192 bytes")


if __name__ == "__main__":
    unittest.main()
