"""The pages' own web storage (local storage, IndexedDB) stays in memory: nothing of it reaches the
disk, and a new launch starts without it. Page data that must last goes through the store."""
import os
import unittest

from harness import AppTestCase

MARKER = "page-storage-marker-7731"

WRITE_STORAGE = """
localStorage.setItem('probe', %r);
await new Promise((resolve, reject) => {
  const open = indexedDB.open('probe-db', 1);
  open.onupgradeneeded = () => open.result.createObjectStore('s');
  open.onerror = () => reject(open.error);
  open.onsuccess = () => {
    const tx = open.result.transaction('s', 'readwrite');
    tx.objectStore('s').put(%r, 'k');
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
  };
});
return localStorage.getItem('probe');
""" % (MARKER, MARKER)


class PageStorageTest(AppTestCase):
    def test_web_storage_never_reaches_the_disk(self):
        app = self.start().connect()
        for label in ("settings", "hud"):
            app.wait_page_ready(label)
            self.assertEqual(app.eval(label, WRITE_STORAGE), MARKER)
        home = app.dir
        app.stop()
        self.apps.remove(app)
        for root in ("data", "cache", "config", "home"):
            for d, _, names in os.walk(os.path.join(home, root)):
                self.assertNotIn("localstorage", d.lower())
                self.assertNotIn("indexeddb", d.lower())
                for n in names:
                    with open(os.path.join(d, n), "rb") as f:
                        self.assertNotIn(MARKER.encode(), f.read(), os.path.join(d, n))
        again = self.start(home=home).connect()
        again.wait_page_ready("settings")
        self.assertIsNone(again.eval("settings", "return localStorage.getItem('probe')"))


if __name__ == "__main__":
    unittest.main()
