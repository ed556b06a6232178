"""What every scripted test peer does around its serving: publish its info file and stay up until it
is told to stop or the process that started it is gone (a crashed test run leaves no peer behind)."""

import asyncio
import json
import os
import signal
import socket


def write_info(path, info):
    """Writes the peer's info file, private to its owner, whole or not at all: starters poll for it and
    must never read half a file."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(info, indent=2) + "\n")
    os.rename(tmp, path)


class PortReservation:
    """A port of 127.0.0.1 kept from every other program until released, for a program that cannot bind
    port 0 and report what it got (slapd; the service, whose settings name its own port). A socket
    bound to the port with SO_REUSEADDR that never listens holds it: the kernel gives it to no other
    bind to port 0 and no outgoing connection, and a program that binds it explicitly without
    SO_REUSEADDR fails, while the program it is meant for (which sets SO_REUSEADDR, as slapd and the
    service do) binds and listens on it. A port found free and released before the program binds it
    could be taken in between."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def release(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


async def until_stopped():
    """Returns on SIGTERM or SIGINT, or once the parent process has gone."""
    loop = asyncio.get_running_loop()
    stop = asyncio.Event()
    for s in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(s, stop.set)
    parent = os.getppid()

    async def watch_parent():
        while os.getppid() == parent:
            await asyncio.sleep(0.2)
        stop.set()
    watcher = loop.create_task(watch_parent())
    await stop.wait()
    watcher.cancel()
