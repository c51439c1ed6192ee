"""FTP server for tests: one user on loopback, a log of every command and every stored file.

Run by /usr/bin/python3 with Debian's pyftpdlib. Writes its port to --port-file once it listens,
and ends when its parent ends."""
import argparse
import logging
import os
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--address", default="127.0.0.1")
    a = p.parse_args()

    os.makedirs(os.path.join(a.root, "backuplog"), exist_ok=True)
    log_lock = threading.Lock()

    def note(text):
        with log_lock, open(a.log, "a", encoding="utf-8") as f:
            f.write(text + "\n")

    class Handler(FTPHandler):
        def pre_process_command(self, line, cmd, arg):
            note("CMD " + cmd + ("" if cmd == "PASS" else (" " + (arg or "")).rstrip()))
            return super().pre_process_command(line, cmd, arg)

        def on_login(self, username):
            note("LOGIN " + username)

        def on_login_failed(self, username, password):
            note("LOGIN_FAILED " + username)

        def on_file_received(self, file):
            note("STORED " + os.path.relpath(file, a.root))

    auth = DummyAuthorizer()
    auth.add_user(a.user, a.password, a.root, perm="elradfmw")
    Handler.authorizer = auth
    logging.basicConfig(level=logging.ERROR)
    server = FTPServer((a.address, 0), Handler)
    port = server.socket.getsockname()[1]
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.replace(tmp, a.port_file)

    parent = os.getppid()

    def watch_parent():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.exit(main())
