"""The load-balancer examples of docs/running-many-instances.md: the page
shows the example files as they are, the Kubernetes manifest holds together
(configuration, mounts, ports, account, reload watcher), its configuration
loads, and HAProxy accepts its configuration."""
import os
import re
import shutil
import subprocess

import pytest
import yaml

from conftest import run

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCS = os.path.join(ROOT, "docs")
PAGE = open(os.path.join(DOCS, "running-many-instances.md")).read()
MANIFEST = os.path.join(DOCS, "examples", "kubernetes.yaml")
HAPROXY = os.path.join(DOCS, "examples", "haproxy.cfg")


def fenced(lang):
    return re.findall(r"^```%s\n(.*?)^```$" % lang, PAGE, re.M | re.S)


@pytest.fixture(scope="module")
def objects():
    with open(MANIFEST) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    by_kind = {}
    for d in docs:
        assert d["kind"] not in by_kind, "one object of each kind"
        by_kind[d["kind"]] = d
    assert set(by_kind) == {"ConfigMap", "Deployment", "Service"}
    return by_kind


def container(pod, name):
    [c] = [c for c in pod["containers"] if c["name"] == name]
    return c


def mount_for(c, path):
    """The volume mount of container `c` whose directory holds `path`."""
    best = None
    for m in c.get("volumeMounts", []):
        if path.startswith(m["mountPath"].rstrip("/") + "/"):
            if best is None or len(m["mountPath"]) > len(best["mountPath"]):
                best = m
    assert best, "no mount holds " + path
    return best


def test_the_page_shows_the_example_files_as_they_are():
    assert fenced("yaml") == [open(MANIFEST).read()]
    assert fenced("haproxy") == [open(HAPROXY).read()]


def test_manifest_holds_together(objects, tmp_path):
    cm, dep, svc = objects["ConfigMap"], objects["Deployment"], objects["Service"]
    spec = dep["spec"]
    pod = spec["template"]["spec"]
    labels = spec["template"]["metadata"]["labels"]
    assert spec["replicas"] >= 2
    assert spec["selector"]["matchLabels"].items() <= labels.items()
    assert svc["spec"]["selector"].items() <= labels.items()
    volumes = {v["name"]: v for v in pod["volumes"]}

    fw = container(pod, "ferrowire")
    cmd = fw["command"]
    assert cmd[0] == "/usr/bin/ferrowire" and "--foreground" in cmd
    config_path = cmd[cmd.index("--config") + 1]
    config_mount = mount_for(fw, config_path)
    assert volumes[config_mount["name"]]["configMap"]["name"] == cm["metadata"]["name"]
    config_text = cm["data"][os.path.relpath(config_path, config_mount["mountPath"])]

    # The configuration loads, and its listener is the port everything
    # else points at.
    path = tmp_path / "ferrowire.json"
    path.write_text(config_text)
    code, out, err = run(["--showcfg", "--mono", "--config", str(path)])
    assert (code, err) == (0, b"")
    [tunnel] = yaml.safe_load(config_text)["tunnels"]
    listen = tunnel["listen"]
    assert listen["address"] == "0.0.0.0"
    [port] = fw["ports"]
    assert (port["protocol"], port["containerPort"]) == ("TCP", listen["port"])
    assert fw["readinessProbe"]["tcpSocket"]["port"] == listen["port"]
    assert svc["spec"]["type"] == "LoadBalancer"
    [sport] = svc["spec"]["ports"]
    assert (sport["protocol"], sport["port"], sport["targetPort"]) == ("TCP", 443, listen["port"])

    # Certificate and key come from a whole-directory mount of the Secret
    # (a subPath mount never sees a rotation), under the keys of a
    # kubernetes.io/tls Secret, readable by the pod's group only.
    config_dir = os.path.dirname(config_path)
    [pair] = listen["certs"]
    files = [os.path.join(config_dir, pair["cert"]), os.path.join(config_dir, pair["key"])]
    tls_mounts = {mount_for(fw, f)["mountPath"] for f in files}
    assert len(tls_mounts) == 1
    tls_mount = mount_for(fw, files[0])
    assert "subPath" not in tls_mount
    secret = volumes[tls_mount["name"]]["secret"]
    assert [os.path.basename(f) for f in files] == ["tls.crt", "tls.key"]
    assert secret["defaultMode"] & 0o007 == 0
    ctx = pod["securityContext"]
    assert ctx["runAsNonRoot"] is True and ctx["fsGroup"] == ctx["runAsGroup"]

    # The watcher sees the same files, watches both, and signals the
    # ferrowire process of its own pod.
    [watcher] = [c for c in pod["containers"] if c is not fw]
    assert pod["shareProcessNamespace"] is True
    wmount = mount_for(watcher, files[0])
    assert (wmount["name"], wmount["mountPath"], "subPath" in wmount) == \
        (tls_mount["name"], tls_mount["mountPath"], False)
    script = " ".join(watcher["command"])
    for f in files:
        assert f in script
    assert "kill -HUP" in script and "pidof ferrowire" in script
    assert "runAsUser" not in watcher.get("securityContext", {})


def test_image_account_is_the_one_the_manifest_runs_as(objects, tmp_path):
    # The image puts a file of the same name in /etc/sysusers.d; it wins
    # over the package's, as the page says.
    [dockerfile] = fenced("dockerfile")
    m = re.search(r"echo '(u ferrowire [^']*)'\s*\\\n\s*> /etc/sysusers.d/ferrowire.conf", dockerfile)
    assert m, dockerfile
    if not shutil.which("systemd-sysusers"):
        pytest.skip("systemd-sysusers is not installed (Debian package: systemd)")
    root = tmp_path / "root"
    (root / "etc" / "sysusers.d").mkdir(parents=True)
    (root / "usr" / "lib" / "sysusers.d").mkdir(parents=True)
    (root / "etc" / "sysusers.d" / "ferrowire.conf").write_text(m.group(1) + "\n")
    shutil.copy(os.path.join(ROOT, "packaging", "ferrowire.sysusers"),
                root / "usr" / "lib" / "sysusers.d" / "ferrowire.conf")
    subprocess.run(["systemd-sysusers", "--root=%s" % root, "ferrowire.conf"],
                   check=True, capture_output=True)
    passwd = (root / "etc" / "passwd").read_text()
    ctx = objects["Deployment"]["spec"]["template"]["spec"]["securityContext"]
    uid = ctx["runAsUser"]
    assert re.search(r"^ferrowire:x:%d:%d:" % (uid, ctx["runAsGroup"]), passwd, re.M), passwd


def test_haproxy_accepts_its_configuration(tmp_path):
    if not shutil.which("haproxy"):
        pytest.skip("haproxy is not installed")
    text = open(HAPROXY).read()
    assert re.search(r"^\s+mode tcp$", text, re.M)
    assert "send-proxy" not in text
    proc = subprocess.run(["haproxy", "-c", "-f", HAPROXY], capture_output=True,
                          cwd=str(tmp_path), timeout=30)
    assert proc.returncode == 0, proc.stdout + proc.stderr
