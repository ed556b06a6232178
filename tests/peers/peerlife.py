"""What every scripted test peer does around its serving: publish its info file and stay up until it
is told to stop or the process that started it is gone (a crashed test run leaves no peer behind)."""

import asyncio
import json
import os
import signal


def write_info(path, info):
    """Writes the peer's info file, private to its owner, whole or not at all: starters poll for it and
    must never read half a file."""
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(json.dumps(info, indent=2) + "\n")
    os.rename(tmp, path)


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
