"""The page extensions seen from the real pages: a store round trip shared by both windows and
persisted atomically, one store id per page and file, names refused at load, a file broken by
another writer kept aside at the save, a fetch outside the HTTP scope or with a header a page may
not set refused before anything is sent, links outside the shell's scope refused, refused keyed
commands, and the version query."""
import glob
import json
import os
import stat
import unittest

from harness import AppTestCase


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
        self.assertEqual(app.invoke("settings", "plugin:app|version"), {"ok": True, "value": "0.4.101"})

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
