"""What the Python side-by-side benchmarks share: finding the build that holds the service and a raw
program, pointing the functional tests' environment (LoginEnv and friends) at it, a kept-alive HTTPS
client for one session, and figures from /proc/<pid>/status.

A benchmark puts this folder on sys.path, calls use_build(find_build(...)) and only then imports from
tests/functional, whose modules read QUELLIS_BIN and the tools' paths when they start a service.
"""
import glob
import http.client
import json
import math
import os
import ssl
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def find_build(raw_program, advice="build those targets", given=None):
    """The build folder `given`, else the first argument, else the newest build/* holding quellis; with
    `raw_program` (a path under the build folder, or None for the service alone) built there. Ends the
    program when there is none."""
    given = given or (sys.argv[1] if len(sys.argv) > 1 else None)
    if given:
        return _built(given, raw_program)
    for d in sorted(glob.glob(os.path.join(ROOT, "build", "*")), key=os.path.getmtime, reverse=True):
        if os.path.exists(os.path.join(d, "src/main/quellis")):
            return _built(d, raw_program)
    sys.exit("no build holding quellis (%s)" % advice)


def _built(build, raw_program):
    """`build` once the benchmark program and the service's programs are built there (benchmark programs
    are not part of the default build)."""
    extra = [os.path.basename(raw_program)] if raw_program else []
    subprocess.run(["cmake", "--build", build, "--target", "quellis", "Tolbrin", "Wendric", *extra], check=True,
                   stdout=subprocess.DEVNULL)
    return build


def split_cpus():
    """(server CPUs, client CPUs): the upper half of this process's CPUs for the service and its peers,
    the lower half for the load, as bench/lib.sh's split_cpus; (None, None) below 4 CPUs."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 4:
        return None, None
    half = len(cpus) // 2
    return set(cpus[half:]), set(cpus[:half])


def percentile(values, p):
    """The nearest-rank `p` percentile (0-100) of `values` (0 when empty)."""
    v = sorted(values)
    return v[max(0, min(len(v) - 1, math.ceil(len(v) * p / 100) - 1))] if v else 0


def use_build(build):
    """Runs the service and its tools from `build` (unless the environment names others) and makes the
    functional tests' modules importable."""
    os.environ.setdefault("QUELLIS_BIN", os.path.join(build, "src/main/quellis"))
    os.environ.setdefault("QUELLIS_TOLBRIN", os.path.join(build, "src/tools/tolbrin/Tolbrin"))
    os.environ.setdefault("QUELLIS_WENDRIC", os.path.join(build, "src/tools/wendric/Wendric"))
    sys.path.insert(0, os.path.join(ROOT, "tests", "functional"))
    # Memory figures differ by allocator: every run says which one the service it measures uses.
    print("service: %s (allocator: %s)" % (os.environ["QUELLIS_BIN"], allocator(os.environ["QUELLIS_BIN"])),
          flush=True)
    return build


def allocator(program):
    """"jemalloc" when `program` links it (the release build where it was found), else "glibc"."""
    try:
        dynamic = subprocess.run(["readelf", "-d", program], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return "jemalloc" if "libjemalloc" in dynamic else "glibc"


class KeptAlive:
    """One session's requests over one kept-alive HTTP/1.1 connection to the service on 127.0.0.1."""

    def __init__(self, env, sid, token, timeout):
        self.env, self.sid, self.token = env, sid, token
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.conn = http.client.HTTPSConnection("127.0.0.1", env.port, context=ctx, timeout=timeout)

    def call(self, method, path, body=None):
        """(status, milliseconds, answer body) of one request, timed from sending to the body read."""
        headers = {"Cookie": "RSESSIONID=" + self.sid, "X-CSRF-Token": self.token, "Origin": self.env.origin}
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        start = time.perf_counter()
        self.conn.request(method, path, body=body, headers=headers)
        answer = self.conn.getresponse()
        data = answer.read()
        return answer.status, (time.perf_counter() - start) * 1000, data


def proc_status(pid, key):
    """The number on the /proc/<pid>/status line starting with `key` ("VmHWM:", "Threads:"), else 0."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1])
    return 0


def signed_in(port, origin, dn, pwfile, server, tree):
    """One kept-alive HTTPS connection to the service on 127.0.0.1:`port` with a session of `dn` (its
    password in `pwfile`) on `server`. Returns call(method, path, body=None, headers=None), which
    answers (status, body, response), and the session's headers (cookie and CSRF token)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    conn = http.client.HTTPSConnection("127.0.0.1", int(port), context=ctx)

    def call(method, path, body=None, headers=None):
        h = {"Origin": origin, "Content-Type": "application/json"}
        h.update(headers or {})
        conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=h)
        r = conn.getresponse()
        return r.status, r.read(), r

    with open(pwfile) as f:
        password = f.read().strip()
    status, _, r = call("POST", "/Quellis/v1/session", {"dn": dn, "password": password, "ldapserver": server})
    assert status == 201, status
    sid = [c for c in r.getheader("Set-Cookie").split(";") if c.strip().startswith("RSESSIONID=")][0].split("=", 1)[1]
    status, token, _ = call("GET", "/Quellis/v1/%s/getanticsrftoken" % tree, headers={"Cookie": "RSESSIONID=" + sid})
    return call, {"Cookie": "RSESSIONID=" + sid, "X-CSRF-Token": json.loads(token)}
