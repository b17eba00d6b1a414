"""Keys and certificates for end-to-end tests, made at run time with the
openssl command in a directory of the test's own (nothing is checked in).

    f = CertFactory(tmp_path)
    root = f.ca("root")                              # self-signed CA, EC P-256
    inter = f.ca("inter", issuer=root, kind="rsa")   # intermediate CA
    srv = f.leaf("server", issuer=inter, dns=["localhost"], ips=["127.0.0.1"])
    cli = f.leaf("client", issuer=root, client=True, kind="ed25519")
    srv.chain_file()                                 # leaf + intermediates, PEM
    f.legacy_key(srv.key, "server-enc.key", cipher="des3", passphrase="secret")

Key kinds: "rsa" (2048 bits), "ec" (P-256), "ed25519". Keys are written as
PKCS #8; convert_key() gives the PKCS #1 / SEC 1 forms, legacy_key() the
legacy-encrypted ones (des, des3, aes128, aes192, aes256).
"""

import os
import subprocess
from dataclasses import dataclass, field
from pathlib import Path
from typing import List, Optional, Sequence

OPENSSL = "openssl"
LEGACY_CIPHERS = ("des", "des3", "aes128", "aes192", "aes256")


# The wrong answers tests give for legacy-encrypted keys (see legacy_key).
WRONG_PASSPHRASES = ("", "wrong", "bad", "worse", "secret")


def openssl(*args: str, cwd: Optional[Path] = None) -> str:
    """Runs the openssl command; raises with its error output on failure."""
    proc = subprocess.run([OPENSSL, *args], cwd=cwd, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        raise RuntimeError(f"openssl {' '.join(args)} failed: {proc.stderr.strip()}")
    return proc.stdout


@dataclass
class Cert:
    name: str
    cert: Path                   # PEM certificate
    key: Path                    # PEM private key (PKCS #8)
    kind: str
    issuer: Optional["Cert"] = None
    is_ca: bool = False
    extra: List[Path] = field(default_factory=list)

    def pem(self) -> str:
        return self.cert.read_text()

    def der(self) -> bytes:
        return subprocess.run([OPENSSL, "x509", "-in", str(self.cert), "-outform", "DER"],
                              capture_output=True, check=True, timeout=60).stdout

    def chain(self) -> List["Cert"]:
        """This certificate and its issuers up to, not including, the root."""
        out, c = [], self
        while c is not None and not (c.is_ca and c.issuer is None):
            out.append(c)
            c = c.issuer
        return out

    def chain_file(self, path: Optional[Path] = None) -> Path:
        """Leaf first, then the intermediates, in one PEM file."""
        path = path or self.cert.with_name(self.name + "-chain.crt")
        path.write_text("".join(c.pem() for c in self.chain()))
        return path


class CertFactory:
    def __init__(self, directory: Path, days: int = 2):
        self.dir = Path(directory)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.days = days
        self._serial = 1000

    def path(self, name: str) -> Path:
        return self.dir / name

    def key(self, name: str, kind: str = "ec") -> Path:
        """A new private key in PKCS #8 form."""
        opts = {
            "rsa": ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"],
            "ec": ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"],
            "ed25519": ["-algorithm", "ED25519"],
        }[kind]
        out = self.path(name)
        openssl("genpkey", *opts, "-out", str(out))
        return out

    def convert_key(self, src: Path, name: str, form: str) -> Path:
        """Rewrites a key as "pkcs1" (RSA), "sec1" (EC) or "pkcs8"."""
        out = self.path(name)
        if form == "pkcs1":
            openssl("rsa", "-in", str(src), "-traditional", "-out", str(out))
        elif form == "sec1":
            openssl("ec", "-in", str(src), "-out", str(out))
        elif form == "pkcs8":
            openssl("pkey", "-in", str(src), "-out", str(out))
        else:
            raise ValueError(form)
        return out

    def legacy_key(self, src: Path, name: str, cipher: str = "aes256",
                   passphrase: str = "secret") -> Path:
        """The key encrypted in the legacy PEM way (Proc-Type/DEK-Info headers).
        RSA and EC keys only: Ed25519 has no legacy form."""
        if cipher not in LEGACY_CIPHERS:
            raise ValueError(cipher)
        out = self.path(name)
        text = Path(src).read_text()
        if "BEGIN RSA PRIVATE KEY" in text or self._key_type(src) == "rsa":
            cmd = ["rsa", "-traditional"]
        else:
            cmd = ["ec"]
        providers = ["-provider", "legacy", "-provider", "default"] if cipher == "des" else []
        # A wrong pass phrase decrypts to bytes that end in valid padding about
        # once in 256 tries; the key then reads as one that does not parse,
        # not as a wrong pass phrase. Tests expect the wrong answers they give
        # to be told apart, so the key is encrypted again (with a new IV)
        # until each of those answers fails the padding check.
        wrong = [w for w in WRONG_PASSPHRASES if w != passphrase]
        for _ in range(50):
            openssl(*cmd, "-in", str(src), f"-{cipher}", "-passout", f"pass:{passphrase}",
                    *providers, "-out", str(out))
            if all(self._bad_decrypt(cmd[0], out, w, providers) for w in wrong):
                return out
        raise RuntimeError("no encryption of %s refuses every wrong pass phrase" % src)

    @staticmethod
    def _bad_decrypt(kind: str, key: Path, passphrase: str, providers) -> bool:
        proc = subprocess.run([OPENSSL, kind, "-in", str(key), "-passin", f"pass:{passphrase}",
                               *providers, "-noout"], capture_output=True, text=True, timeout=60)
        return proc.returncode != 0 and "bad decrypt" in proc.stderr

    def ca(self, name: str, issuer: Optional[Cert] = None, kind: str = "ec") -> Cert:
        """A CA certificate: self-signed without `issuer`, else an intermediate."""
        key = self.key(name + ".key", kind)
        ext = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n" \
              "subjectKeyIdentifier=hash\n"
        cert = self._issue(name, key, issuer, ext)
        return Cert(name, cert, key, kind, issuer, is_ca=True)

    def leaf(self, name: str, issuer: Optional[Cert] = None, kind: str = "ec",
             dns: Sequence[str] = (), ips: Sequence[str] = (), client: bool = False,
             cn: Optional[str] = None) -> Cert:
        """An end-entity certificate, self-signed without `issuer`."""
        key = self.key(name + ".key", kind)
        usage = "clientAuth" if client else "serverAuth"
        ext = f"basicConstraints=CA:FALSE\nextendedKeyUsage={usage}\n"
        sans = [f"DNS:{d}" for d in dns] + [f"IP:{i}" for i in ips]
        if sans:
            ext += "subjectAltName=" + ",".join(sans) + "\n"
        cert = self._issue(name, key, issuer, ext, cn=cn)
        return Cert(name, cert, key, kind, issuer)

    def _issue(self, name: str, key: Path, issuer: Optional[Cert], ext: str,
               cn: Optional[str] = None) -> Path:
        cert = self.path(name + ".crt")
        extfile = self.path(name + ".ext")
        extfile.write_text(ext)
        subj = f"/CN={cn or name}"
        if issuer is None:
            openssl("req", "-x509", "-new", "-key", str(key), "-subj", subj, "-days", str(self.days),
                    "-extensions", "v3_fw", "-config", str(self._req_config(ext)), "-out", str(cert))
        else:
            csr = self.path(name + ".csr")
            openssl("req", "-new", "-key", str(key), "-subj", subj, "-out", str(csr))
            self._serial += 1
            openssl("x509", "-req", "-in", str(csr), "-CA", str(issuer.cert), "-CAkey", str(issuer.key),
                    "-set_serial", str(self._serial), "-days", str(self.days), "-extfile", str(extfile),
                    "-out", str(cert))
        return cert

    def _req_config(self, ext: str) -> Path:
        path = self.path(f"req-{os.getpid()}-{self._serial}.cnf")
        path.write_text("[req]\ndistinguished_name=dn\n[dn]\n[v3_fw]\n" + ext)
        return path

    def _key_type(self, key: Path) -> str:
        text = openssl("pkey", "-in", str(key), "-noout", "-text")
        if "RSA" in text.splitlines()[0]:
            return "rsa"
        return "ec"
