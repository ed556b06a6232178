#!/usr/bin/python3
"""Runs a private slapd for the tests and the demo.

Usage: start_slapd.py <workdir> [--demo] [--serve-other-host-cert] [--extra-ldif FILE] [--dbnosync]

Everything lives in <workdir>: a test CA and server certificates, slapd.conf, the database (loaded
offline with slapadd), slapd's log and, once slapd answers over LDAPS, slapd.json with what a test
needs to reach it. slapd listens on ldaps://127.0.0.1:<free port>/ only, speaks TLS 1.2 only, and
stays in the foreground; this script waits for TERM or INT (or for its parent to go away) and then
stops slapd by its pid.

Every account gets a fresh random password per start; slapd.json (mode 0600) is the only place that
holds them in the clear, and the directory stores salted hashes.
"""

import argparse
import base64
import hashlib
import json
import os
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import peerlife  # noqa: E402
import testpki  # noqa: E402

SLAPD = "/usr/sbin/slapd"
SLAPADD = "/usr/sbin/slapadd"
LDAPSEARCH = "/usr/bin/ldapsearch"
SCHEMA_FILE = os.path.join(HERE, "quellis-test.schema")

BASE_DN = "o=org"
PEOPLE_DN = "ou=people," + BASE_DN
CONTRACTORS_DN = "ou=contractors," + BASE_DN
GROUPS_DN = "ou=groups," + BASE_DN
SERVICES_DN = "ou=services," + BASE_DN
RESTRICTED_DN = "ou=restricted," + BASE_DN
SANDBOX_DN = "ou=sandbox," + BASE_DN
RBS_DN = "ou=rbs," + BASE_DN
RBS_USERS = ("rbsadmin", "u1", "u2", "u3")
ADMIN_DN = "cn=admin," + BASE_DN
SERVICE_DN = "cn=quellis-service," + SERVICES_DN
NOAUTHZ_DN = "cn=plain-service," + SERVICES_DN
RESOLVER_DN = "cn=name-resolver," + SERVICES_DN
SCHEMA_DN = "cn=schema"
SORT_ORDERING_RULE = "2.5.13.3"
GUIDS_DN = "ou=guids," + BASE_DN
GUID_ENTRIES = 25
REFERRAL_DN = "cn=elsewhere," + BASE_DN
BULK_DN = "ou=bulk," + BASE_DN

# (uid, cn, sn, givenName). Listed in DN order; their cn sort in the opposite order, so a sorted
# search is visibly different from the server's natural order.
PEOPLE = [
    ("adams", "Zoe Adams", "Adams", "Zoe"),
    ("baker", "Yara Baker", "Baker", "Yara"),
    ("clark", "Xavier Clark", "Clark", "Xavier"),
    ("davis", "Wendy Davis", "Davis", "Wendy"),
    ("evans", "Victor Evans", "Evans", "Victor"),
    ("foster", "Uma Foster", "Foster", "Uma"),
]
# Shares its cn with the first person, for lookups by name that find two entries.
CONTRACTOR = ("zadams", "Zoe Adams", "Adams", "Zoe")

READY_TIMEOUT = 15.0
# The port reservations of the slapd this script started, released when the script ends.
KEPT = []


class Stop(Exception):
    """Raised by the signal handlers to unwind into the clean-up."""


def on_signal(signum, _frame):
    raise Stop(signal.Signals(signum).name)


def ssha(password):
    salt = secrets.token_bytes(8)
    digest = hashlib.sha1(password.encode() + salt).digest()
    return "{SSHA}" + base64.b64encode(digest + salt).decode()


def new_password():
    # Never a leading "-" or "/": Wendric takes such a word for an option, and the tests and the demo
    # store these passwords with it.
    while True:
        password = secrets.token_urlsafe(12)
        if password[0] not in "-/":
            return password


def ldif_value(name, value):
    if isinstance(value, bytes):
        raw = value
    else:
        raw = value.encode()
    safe = (raw and all(0x20 <= b < 0x7f for b in raw) and raw[0] not in b" :<" and not raw.endswith(b" "))
    if safe:
        return "%s: %s" % (name, raw.decode())
    return "%s:: %s" % (name, base64.b64encode(raw).decode())


def ldif_entry(dn, attributes):
    lines = [ldif_value("dn", dn)]
    for name, values in attributes:
        for v in values:
            lines.append(ldif_value(name, v))
    return "\n".join(lines) + "\n"


def build_tree(passwords, demo, certificate, rbs_users, searches=False, bulk=0):
    """Returns (LDIF text, users list for slapd.json). `certificate` (DER) is a value of uid=adams; the
    RBS branch's accounts are appended to `rbs_users`."""
    entries = []
    users = []

    def add(dn, *attributes):
        entries.append(ldif_entry(dn, attributes))

    add(BASE_DN, ("objectClass", ["organization"]), ("o", ["org"]),
        ("description", ["Quellis test directory"]))
    add(ADMIN_DN, ("objectClass", ["organizationalRole", "simpleSecurityObject"]), ("cn", ["admin"]),
        ("userPassword", [ssha(passwords["admin"])]))
    for dn, ou in ((PEOPLE_DN, "people"), (CONTRACTORS_DN, "contractors"), (GROUPS_DN, "groups"),
                   (SERVICES_DN, "services"), (RESTRICTED_DN, "restricted"), (SANDBOX_DN, "sandbox")):
        add(dn, ("objectClass", ["organizationalUnit"]), ("ou", [ou]))

    def person(parent, index, uid, cn, sn, given, extra=()):
        dn = "uid=%s,%s" % (uid, parent)
        password = new_password()
        classes = ["inetOrgPerson"] + (["qtTestObject"] if extra else [])
        add(dn, ("objectClass", classes), ("uid", [uid]), ("cn", [cn]), ("sn", [sn]),
            ("givenName", [given]), ("mail", [uid + "@example.org"]),
            ("telephoneNumber", ["+1 555 01%02d" % index]), ("employeeNumber", ["E%04d" % (1000 + index)]),
            ("description", ["Test user %s" % uid]), ("userPassword", [ssha(password)]), *extra)
        users.append({"dn": dn, "uid": uid, "cn": cn, "password": password})
        return dn

    people_dns = []
    for i, (uid, cn, sn, given) in enumerate(PEOPLE):
        extra = ()
        if uid == "adams":
            extra = (("qtManager", ["uid=baker," + PEOPLE_DN]), ("qtNickname", ["zed", "zo"]),
                     ("qtKeywords", ["alpha", "beta"]), ("qtEnabled", ["TRUE"]), ("qtLevel", ["7"]),
                     ("qtBlob", [b"\x00\xff\x10\x80", b"plain"]),
                     ("qtTypedName", ["uid=baker,%s#1#30" % PEOPLE_DN]),
                     ("qtMembers", ["uid=clark," + PEOPLE_DN, "uid=davis," + PEOPLE_DN]),
                     ("qtCertificate;binary", [certificate]))
        elif uid == "baker":
            extra = (("qtEnabled", ["FALSE"]), ("qtLevel", ["-3"]))
        people_dns.append(person(PEOPLE_DN, i + 1, uid, cn, sn, given, extra))
    person(CONTRACTORS_DN, len(PEOPLE) + 1, *CONTRACTOR)

    if demo:
        firsts = ["Ada", "Ben", "Cleo", "Dev", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jun"]
        lasts = ["North", "Oak", "Pike"]
        n = 0
        for last in lasts:
            for first in firsts:
                n += 1
                uid = "demo%02d" % n
                add("uid=%s,%s" % (uid, PEOPLE_DN), ("objectClass", ["inetOrgPerson"]), ("uid", [uid]),
                    ("cn", ["%s %s" % (first, last)]), ("sn", [last]), ("givenName", [first]),
                    ("mail", [uid + "@example.org"]), ("description", ["Demo entry (cannot log in)"]))

    add("cn=staff," + GROUPS_DN, ("objectClass", ["groupOfNames"]), ("cn", ["staff"]), ("member", people_dns))
    add("cn=admins," + GROUPS_DN, ("objectClass", ["groupOfNames"]), ("cn", ["admins"]),
        ("member", [people_dns[0]]))
    add("cn=readers," + GROUPS_DN, ("objectClass", ["groupOfNames"]), ("cn", ["readers"]),
        ("member", people_dns[1:3]))

    def service(dn, cn, password, *extra):
        add(dn, ("objectClass", ["applicationProcess", "simpleSecurityObject"]), ("cn", [cn]),
            ("userPassword", [ssha(password)]), *extra)

    # authzTo lets the service account act as any user through the proxied-authorization control.
    service(SERVICE_DN, "quellis-service", passwords["service"],
            ("authzTo", ["dn.subtree:" + PEOPLE_DN, "dn.subtree:" + CONTRACTORS_DN, "dn.subtree:" + RBS_DN]))
    service(NOAUTHZ_DN, "plain-service", passwords["noauthz"])
    service(RESOLVER_DN, "name-resolver", passwords["resolver"])

    # The RBS branch: its users log in themselves and hold RBS values (extensibleObject), the group,
    # unit and organization serve as members and scopes.
    add(RBS_DN, ("objectClass", ["organizationalUnit", "extensibleObject"]), ("ou", ["rbs"]))
    for name in RBS_USERS:
        dn = "cn=%s,%s" % (name, RBS_DN)
        password = new_password()
        add(dn, ("objectClass", ["inetOrgPerson", "extensibleObject"]), ("cn", [name]), ("sn", [name]),
            ("userPassword", [ssha(password)]))
        rbs_users.append({"dn": dn, "cn": name, "password": password})
    add("cn=g1," + RBS_DN, ("objectClass", ["groupOfNames", "extensibleObject"]), ("cn", ["g1"]),
        ("member", ["cn=u1," + RBS_DN]))
    add("ou=unit1," + RBS_DN, ("objectClass", ["organizationalUnit", "extensibleObject"]), ("ou", ["unit1"]))
    add("o=dept1," + RBS_DN, ("objectClass", ["organization", "extensibleObject"]), ("o", ["dept1"]))

    for i in (1, 2):
        add("cn=secret-%d,%s" % (i, RESTRICTED_DN), ("objectClass", ["organizationalRole"]),
            ("cn", ["secret-%d" % i]), ("description", ["Only the service account reads this"]))
    if searches:
        # GUIDs that sort unlike the order the entries are added in: item i gets the GUID of position
        # (7 * i) mod 25, so a GUID-sorted answer is visibly not the server's natural order.
        add(GUIDS_DN, ("objectClass", ["organizationalUnit"]), ("ou", ["guids"]))
        for i in range(GUID_ENTRIES):
            add("cn=item%02d,%s" % (i, GUIDS_DN), ("objectClass", ["organizationalRole", "qtGuidObject"]),
                ("cn", ["item%02d" % i]), ("GUID", ["guid-%02d" % ((7 * i) % GUID_ENTRIES)]))
        # Gives every subtree search from o=org a continuation reference.
        add(REFERRAL_DN, ("objectClass", ["referral", "extensibleObject"]), ("cn", ["elsewhere"]),
            ("ref", ["ldaps://127.0.0.1:1/o=elsewhere"]))
    if bulk:
        add(BULK_DN, ("objectClass", ["organizationalUnit"]), ("ou", ["bulk"]))
        for i in range(bulk):
            add("cn=bulk%06d,%s" % (i, BULK_DN), ("objectClass", ["person"]), ("cn", ["bulk%06d" % i]),
                ("sn", ["Bulk"]), ("description", ["Bulk entry %d for the benchmarks" % i]))
    return "\n".join(entries), users


SLAPD_CONF = """\
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include "{schema_file}"
{extra_schema}
pidfile "{wd}/slapd.pid"
argsfile "{wd}/slapd.args"
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload sssvlv

schemadn {schema_dn}
rootDSE "{wd}/rootdse.ldif"
defaultsearchbase {base}
authz-policy to

TLSCACertificateFile "{ca_file}"
TLSCertificateFile "{cert_file}"
TLSCertificateKeyFile "{key_file}"
# Ignored by Debian's GnuTLS build; the priority string below is what keeps slapd at TLS 1.2.
TLSProtocolMin 3.3
TLSCipherSuite NORMAL:-VERS-ALL:+VERS-TLS1.2

# Without auth access to authzTo for its owner, slapd refuses every proxied request (123).
access to attrs=authzTo
  by self auth
  by * none
access to dn.base=""
  by * read
access to dn.base="{schema_dn}"
  by * read
# Entries made in the sandbox are the users' own, passwords included.
access to dn.subtree="{sandbox}"
  by users write
  by anonymous auth
  by * none
access to dn.subtree="{rbs}"
  by users write
  by anonymous auth
  by * none
access to dn.subtree="{tree_root}"
  by users write
  by * none
access to dn.subtree="cn=Security"
  by users write
  by * none
access to attrs=userPassword
  by self write
  by anonymous auth
  by * none
access to dn.subtree="{restricted}"
  by dn.exact="{service}" read
  by * none
access to attrs=employeeNumber
  by self read
  by dn.exact="{service}" read
  by * none
access to dn.subtree="{people}" attrs=description,telephoneNumber,mail,qtNickname,qtKeywords
  by self write
  by users read
  by * none
access to *
  by users read
  by * none

database mdb
suffix {base}
rootdn {admin}
rootpw {admin_hash}
directory "{wd}/db"
maxsize 268435456
index objectClass eq
index cn,uid eq,sub
{limits}overlay sssvlv
sssvlv-max 64
sssvlv-maxkeys 5
sssvlv-maxperconn 16

# The tree root ("t=" + the tree name in lower case), which receives the rights of whole-tree scopes.
database mdb
suffix "{tree_root}"
directory "{wd}/db-root"
maxsize 16777216

# The security container, where the synchronization engine keeps its notification collection.
database mdb
suffix "cn=Security"
directory "{wd}/db-security"
maxsize 16777216
"""


def write_private(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(text)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def prepare_workdir(wd):
    pidfile = os.path.join(wd, "slapd.pid")
    if os.path.exists(pidfile):
        try:
            pid = int(open(pidfile).read().split()[0])
        except (ValueError, IndexError, OSError):
            pid = 0
        if pid > 0 and pid_alive(pid) and "slapd" in _proc_name(pid):
            raise RuntimeError("a slapd (pid %d) still runs in %s" % (pid, wd))
    os.makedirs(wd, mode=0o700, exist_ok=True)
    os.chmod(wd, 0o700)
    for name in ("db", "db-root", "db-security", "tls"):
        shutil.rmtree(os.path.join(wd, name), ignore_errors=True)
    for name in ("slapd.json", "slapd.pid", "slapd.args", "slapd.log"):
        try:
            os.unlink(os.path.join(wd, name))
        except FileNotFoundError:
            pass
    os.makedirs(os.path.join(wd, "db"), mode=0o700)
    os.makedirs(os.path.join(wd, "db-root"), mode=0o700)
    os.makedirs(os.path.join(wd, "db-security"), mode=0o700)


def _proc_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return ""


def set_parent_death_signal():
    # slapd must not outlive this script, even when the script itself is killed with SIGKILL.
    try:
        import ctypes
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def tls_handshake_works(port):
    """One quick TLS handshake; the certificate is checked later by ldapsearch."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5) as raw:
            with ctx.wrap_socket(raw):
                return True
    except OSError:
        return False


def answers(uri, ca_file, tree_name, verify_host):
    """True once slapd serves the root DSE with the tree name over LDAPS signed by the test CA."""
    env = dict(os.environ, LDAPTLS_CACERT=ca_file, LDAPTLS_REQCERT="demand" if verify_host else "allow")
    try:
        proc = subprocess.run([LDAPSEARCH, "-LLL", "-x", "-H", uri, "-o", "nettimeout=2", "-l", "2", "-b", "",
                               "-s", "base", "(objectClass=*)", "directoryTreeName"], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=5)
    except subprocess.TimeoutExpired:
        return False
    return proc.returncode == 0 and ("directoryTreeName: " + tree_name).encode() in proc.stdout


def start_slapd(conf, ca_file, tree_name, verify_host, log):
    """Starts slapd on a port of its own; returns (process, port).

    slapd cannot listen on port 0 and report the port it got: the port is reserved here (a bound socket
    that slapd, setting SO_REUSEADDR, still binds and listens beside) and stays reserved while this script
    runs, so no other program can take it before or after slapd binds it.
    """
    reservation = peerlife.PortReservation()
    KEPT.append(reservation)
    port = reservation.port
    uri = "ldaps://127.0.0.1:%d/" % port
    log_start = log.tell()
    proc = subprocess.Popen([SLAPD, "-d", "0", "-f", conf, "-h", uri], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, start_new_session=True,
                            preexec_fn=set_parent_death_signal)
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline and proc.poll() is None:
        if not tls_handshake_works(port):
            time.sleep(0.01)
            continue
        if proc.poll() is None and answers(uri, ca_file, tree_name, verify_host):
            return proc, port
        time.sleep(0.02)
    if proc.poll() is None:
        stop_process(proc)
        raise RuntimeError("slapd did not answer on %s within %.0f s" % (uri, READY_TIMEOUT))
    log.flush()
    with open(log.name, "rb") as f:
        f.seek(log_start)
        output = f.read().decode(errors="replace")
    raise RuntimeError("slapd exited with status %s (log: %s):\n%s" % (proc.returncode, log.name, output))


def stop_process(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("workdir")
    parser.add_argument("--demo", action="store_true", help="the demo tree (more entries, demo tree name)")
    parser.add_argument("--searches", action="store_true",
                        help="add %d entries with a GUID under %s and a referral entry" % (GUID_ENTRIES, GUIDS_DN))
    parser.add_argument("--bulk", type=int, default=0, metavar="N",
                        help="add N entries under %s and lift the size limit (benchmarks)" % BULK_DN)
    parser.add_argument("--serve-other-host-cert", action="store_true",
                        help="serve the certificate issued for %s instead of localhost" % testpki.OTHER_HOST)
    parser.add_argument("--extra-schema", metavar="FILE",
                        help="a further schema file, included after the test schema (benchmarks)")
    parser.add_argument("--extra-ldif", help="entries loaded after the test tree (benchmarks' bulk data)")
    parser.add_argument("--dbnosync", action="store_true",
                        help="no disk sync per write (benchmarks that measure the client, not the disk)")
    args = parser.parse_args()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    parent = os.getppid()
    proc = None
    try:
        wd = os.path.abspath(args.workdir)
        prepare_workdir(wd)
        pki = testpki.make_test_pki(os.path.join(wd, "tls"))
        tree_name = "QUELLIS-DEMO" if args.demo else "QUELLIS-TEST"
        passwords = {k: new_password() for k in ("admin", "service", "noauthz", "resolver")}
        with open(pki["ca_file"]) as f:
            ca_der = ssl.PEM_cert_to_DER_cert(f.read())
        rbs_users = []
        ldif, users = build_tree(passwords, args.demo, ca_der, rbs_users, args.searches, args.bulk)
        tree_root = "t=" + tree_name.lower()

        served_cert = pki["other_cert_file"] if args.serve_other_host_cert else pki["cert_file"]
        served_key = pki["other_key_file"] if args.serve_other_host_cert else pki["key_file"]
        conf = os.path.join(wd, "slapd.conf")
        extra_schema = 'include "%s"\n' % os.path.abspath(args.extra_schema) if args.extra_schema else ""
        conf_text = SLAPD_CONF.format(
            schema_file=SCHEMA_FILE, extra_schema=extra_schema, wd=wd, schema_dn=SCHEMA_DN, base=BASE_DN,
            ca_file=pki["ca_file"],
            cert_file=served_cert, key_file=served_key, restricted=RESTRICTED_DN, sandbox=SANDBOX_DN,
            people=PEOPLE_DN, service=SERVICE_DN, admin=ADMIN_DN, admin_hash=ssha(passwords["admin"]),
            limits="sizelimit unlimited\n" if args.bulk else "", rbs=RBS_DN, tree_root=tree_root)
        if args.dbnosync:
            conf_text = conf_text.replace("\nmaxsize ", "\ndbnosync\nmaxsize ")
        write_private(conf, conf_text)
        write_private(os.path.join(wd, "rootdse.ldif"), "dn:\ndirectoryTreeName: %s\n" % tree_name)
        data = os.path.join(wd, "data.ldif")
        if args.extra_ldif:
            with open(args.extra_ldif) as f:
                ldif += "\n" + f.read()
        write_private(data, ldif)

        load = subprocess.run([SLAPADD, "-q", "-f", conf, "-l", data], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        if load.returncode != 0:
            raise RuntimeError("slapadd failed:\n" + load.stdout.decode(errors="replace"))
        root_data = os.path.join(wd, "root.ldif")
        write_private(root_data, ldif_entry(tree_root, (("objectClass", ["qtTreeRoot"]),
                                                        ("t", [tree_name.lower()]))))
        load = subprocess.run([SLAPADD, "-q", "-f", conf, "-b", tree_root, "-l", root_data],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if load.returncode != 0:
            raise RuntimeError("slapadd of the tree root failed:\n" + load.stdout.decode(errors="replace"))
        security_data = os.path.join(wd, "security.ldif")
        write_private(security_data, ldif_entry("cn=Security", (("objectClass", ["organizationalRole"]),
                                                                ("cn", ["Security"]))))
        load = subprocess.run([SLAPADD, "-q", "-f", conf, "-b", "cn=Security", "-l", security_data],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if load.returncode != 0:
            raise RuntimeError("slapadd of cn=Security failed:\n" + load.stdout.decode(errors="replace"))

        with open(os.path.join(wd, "slapd.log"), "ab") as log:
            proc, port = start_slapd(conf, pki["ca_file"], tree_name, not args.serve_other_host_cert, log)

        info = {
            "host": "127.0.0.1",
            "port": port,
            "address": "127.0.0.1:%d" % port,
            "uri": "ldaps://127.0.0.1:%d/" % port,
            "pid": proc.pid,
            "script_pid": os.getpid(),
            "workdir": wd,
            "log_file": os.path.join(wd, "slapd.log"),
            "ca_file": pki["ca_file"],
            "cert_file": served_cert,
            "other_host": pki["other_host"],
            "other_cert_file": pki["other_cert_file"],
            "other_key_file": pki["other_key_file"],
            "serves_other_host_cert": args.serve_other_host_cert,
            "base_dn": BASE_DN,
            "people_dn": PEOPLE_DN,
            "groups_dn": GROUPS_DN,
            "restricted_dn": RESTRICTED_DN,
            "sandbox_dn": SANDBOX_DN,
            "rbs_dn": RBS_DN,
            "tree_root_dn": tree_root,
            "rbs_users": rbs_users,
            "schema_dn": SCHEMA_DN,
            "tree_name": tree_name,
            "sort_ordering_rule": SORT_ORDERING_RULE,
            "guids_dn": GUIDS_DN if args.searches else "",
            "bulk_dn": BULK_DN if args.bulk else "",
            "admin_dn": ADMIN_DN,
            "admin_password": passwords["admin"],
            "service_dn": SERVICE_DN,
            "service_password": passwords["service"],
            "noauthz_dn": NOAUTHZ_DN,
            "noauthz_password": passwords["noauthz"],
            "resolver_dn": RESOLVER_DN,
            "resolver_password": passwords["resolver"],
            "users": users,
        }
        out = os.path.join(wd, "slapd.json")
        write_private(out + ".tmp", json.dumps(info, indent=2) + "\n")
        os.rename(out + ".tmp", out)  # readers never see half a file

        while proc.poll() is None:
            if os.getppid() != parent:
                raise Stop("parent exited")
            time.sleep(0.2)
        print("start_slapd: slapd exited on its own with status %s (see %s)" % (proc.returncode, info["log_file"]),
              file=sys.stderr)
        return 1
    except Stop:
        return 0
    except (RuntimeError, OSError) as e:
        print("start_slapd: %s" % e, file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if proc is not None:
            stop_process(proc)


if __name__ == "__main__":
    sys.exit(main())
