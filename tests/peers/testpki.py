"""Throw-away certificates for the test peers, made with the openssl command at run time.

One test CA signs two server certificates: one for this host as the tests dial it (localhost and
127.0.0.1) and one for a host name that no test dials (otherhost.invalid), so that a client can be
shown to refuse a certificate issued for another host. Keys are P-256: generating them takes
milliseconds, which keeps a peer's start well under a second.
"""

import os
import subprocess

OTHER_HOST = "otherhost.invalid"

_OPENSSL_CONFIG = """\
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[localhost_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[otherhost_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:{other}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
""".format(other=OTHER_HOST)


def _openssl(args):
    proc = subprocess.run(["openssl"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError("openssl %s failed: %s" % (args[0], proc.stderr.decode(errors="replace")))


def _new_cert(directory, name, subject, extensions, ca=None):
    key = os.path.join(directory, name + ".key")
    cert = os.path.join(directory, name + ".pem")
    args = ["req", "-x509", "-config", os.path.join(directory, "openssl.cnf"), "-extensions", extensions,
            "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-subj", subject, "-days", "30"]
    if ca is not None:
        args += ["-CA", ca[0], "-CAkey", ca[1]]
    _openssl(args)
    os.chmod(key, 0o600)
    return cert, key


def make_test_pki(directory):
    """Creates the CA and both server certificates in directory; returns their paths.

    Keys:
      ca_file, ca_key_file: the test CA (the only trust root a client needs)
      cert_file, key_file: server certificate for localhost / 127.0.0.1
      other_cert_file, other_key_file: server certificate for OTHER_HOST only
    """
    os.makedirs(directory, mode=0o700, exist_ok=True)
    with open(os.path.join(directory, "openssl.cnf"), "w") as f:
        f.write(_OPENSSL_CONFIG)
    ca_file, ca_key = _new_cert(directory, "ca", "/CN=Quellis Test CA", "ca_ext")
    cert, key = _new_cert(directory, "server", "/CN=localhost", "localhost_ext", (ca_file, ca_key))
    other_cert, other_key = _new_cert(directory, "otherhost", "/CN=" + OTHER_HOST, "otherhost_ext",
                                      (ca_file, ca_key))
    return {
        "ca_file": ca_file,
        "ca_key_file": ca_key,
        "cert_file": cert,
        "key_file": key,
        "other_cert_file": other_cert,
        "other_key_file": other_key,
        "other_host": OTHER_HOST,
    }
