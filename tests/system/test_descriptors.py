"""Every descriptor the real binary opens is close-on-exec, so no process started meanwhile (the new
web process after a crash) holds the phone link's socket, an HTTP connection or the sign-in
receiver open after the host has closed them. Listed from /proc/PID/fdinfo while the link is open,
the update check's connection is kept and a sign-in is under way."""
import os
import socket
import sys
import time
import unittest

from harness import AppTestCase, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from service import LocalService  # noqa: E402

O_CLOEXEC = 0o2000000
MANIFEST_PATH = "/desktop/releases/latest.json"


def descriptors(pid):
    """{fd: (flags, target)} of process `pid`."""
    out = {}
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
            with open("/proc/%d/fdinfo/%s" % (pid, name)) as f:
                flags = next(int(l.split()[1], 8) for l in f if l.startswith("flags:"))
        except (OSError, StopIteration):  # closed meanwhile
            continue
        out[int(name)] = (flags, target)
    return out


def tcp_sockets(pid):
    """{socket inode: (local port, remote port)} of the TCP sockets in `pid`'s namespace."""
    out = {}
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                cols = line.split()
                local, remote, inode = cols[1], cols[2], cols[9]
                out["socket:[%s]" % inode] = (int(local.rsplit(":", 1)[1], 16),
                                              int(remote.rsplit(":", 1)[1], 16))
    return out


class DescriptorsTest(AppTestCase):
    def test_none_is_inherited_by_what_the_host_starts(self):
        with LocalService() as svc:
            phone = svc.phone
            api_port = int(svc.api_origin.rsplit(":", 1)[1])
            app = self.start(extra_env={"VELMOR_API_ORIGIN": svc.api_origin,
                                        "VELMOR_WEB_ORIGIN": svc.web_origin}).connect()
            app.wait_page_ready("settings")
            # The settings page's update check at open: its connection stays in the client's cache.
            svc.wait_request(MANIFEST_PATH, timeout=20)
            self.assertEqual(app.invoke("settings", "connect_ws",
                                        {"ip": "127.0.0.1", "port": phone.port,
                                         "code": svc.session.pairing_code}),
                             {"ok": True, "value": None})
            phone.wait_text()
            r = app.invoke("settings", "start_oauth_loopback")
            self.assertTrue(r["ok"], r)
            loopback_port = r["value"]
            browser = socket.create_connection(("127.0.0.1", loopback_port), timeout=10)
            self.addCleanup(browser.close)

            pid = app.proc.pid

            def opened():
                fds = descriptors(pid)
                tcp = tcp_sockets(pid)
                kinds = {tcp.get(t) for _flags, t in fds.values()}
                # The phone link, the update check's connection, the receiver and its connection.
                wanted = [any(k and k[1] == phone.port for k in kinds),
                          any(k and k[1] == api_port for k in kinds),
                          (loopback_port, 0) in kinds,
                          any(k and k[0] == loopback_port and k[1] != 0 for k in kinds)]
                return all(wanted) and fds
            fds = wait_until(opened, what="the link, the HTTP connection and the receiver")

            # 0, 1 and 2 are the ones the process was started with: they stay as they came.
            # The engine's IPC takes the descriptors a message carries without the flag and sets
            # it a moment later; one that still lacks it a moment on, on the same file, is held so.
            unflagged = {fd: target for fd, (flags, target) in fds.items()
                         if fd > 2 and not flags & O_CLOEXEC}
            time.sleep(0.2)
            later = descriptors(pid)
            leaking = {fd: target for fd, target in unflagged.items()
                       if fd in later and later[fd][1] == target and not later[fd][0] & O_CLOEXEC}
            self.assertEqual(leaking, {}, "descriptors a child process would inherit")
            app.invoke("settings", "disconnect_ws")


if __name__ == "__main__":
    unittest.main()
