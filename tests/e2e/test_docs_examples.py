"""Every configuration under docs/examples loads: --showcfg reads it (includes
and continuation lines resolved) and shows it, and the display carries the
values the guide talks about."""
import glob
import json
import os
import re

import pytest

from conftest import run

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLES = os.path.join(ROOT, "docs", "examples")
# Files that are spliced into another example, not configurations of their own.
INCLUDED = os.path.join(EXAMPLES, "tunnels.d")

TOP_LEVEL = sorted(glob.glob(os.path.join(EXAMPLES, "*.json")))


def show(path, tmp_path):
    code, out, err = run(["--showcfg", "--mono", "--config", path],
                         env={"HOME": str(tmp_path)}, cwd=str(tmp_path))
    return code, out.decode(), err.decode()


def displayed_config(out):
    # The display follows the version banner: the JSON starts at the first
    # line that is a lone "{" and ends at the matching lone "}". Long string
    # values are wrapped for the terminal (a blank, a line break and the
    # indentation); no other line of the display ends with a blank.
    lines = re.sub(r" \n +", "", out).splitlines()
    start = lines.index("{")
    end = len(lines) - 1 - lines[::-1].index("}")
    return json.loads("\n".join(lines[start:end + 1]))


def test_examples_are_present():
    names = {os.path.basename(p) for p in TOP_LEVEL}
    assert {"ferrowire.json", "tls-termination.json", "tls-origination.json",
            "mutual-tls-pinning.json", "reencrypt.json",
            "several-tunnels.json"} <= names


@pytest.mark.parametrize("path", TOP_LEVEL, ids=os.path.basename)
def test_example_loads(path, tmp_path):
    code, out, err = show(path, tmp_path)
    assert code == 0, err
    assert err == ""
    cfg = displayed_config(out)
    assert cfg["tunnels"], "every example configures at least one tunnel"
    for t in cfg["tunnels"]:
        assert t["listen"]["port"] > 0 and t["connect"]["port"] > 0


def test_included_files_are_only_used_through_includes():
    main = open(os.path.join(EXAMPLES, "several-tunnels.json")).read()
    included = re.findall(r"^%(.*)$", main, re.M)
    on_disk = sorted(os.path.relpath(p, EXAMPLES)
                     for p in glob.glob(os.path.join(INCLUDED, "*.json")))
    assert sorted(included) == on_disk


def test_several_tunnels_splices_every_include(tmp_path):
    code, out, err = show(os.path.join(EXAMPLES, "several-tunnels.json"), tmp_path)
    assert code == 0, err
    cfg = displayed_config(out)
    assert [t["listen"]["port"] for t in cfg["tunnels"]] == [443, 465, 389]
    assert cfg["tunnels"][2]["connect"]["tls"] is True


def test_continuation_lines_join_the_custom_text(tmp_path):
    code, out, err = show(os.path.join(EXAMPLES, "reencrypt.json"), tmp_path)
    assert code == 0, err
    listen = displayed_config(out)["tunnels"][0]["listen"]
    assert listen["custom"] == ("minVersion: tls1.2;cipherSuites: ecdhe_ecdsa-aes_128_gcm_sha256,"
                                "ecdhe_rsa-aes_128_gcm_sha256,ecdhe_rsa-chacha20_poly1305_sha256")


def test_pinning_example_pins_both_sides(tmp_path):
    code, out, err = show(os.path.join(EXAMPLES, "mutual-tls-pinning.json"), tmp_path)
    assert code == 0, err
    t = displayed_config(out)["tunnels"][0]
    assert (t["listen"]["client-auth"], t["listen"]["client-verify"]) == ("required", "cert")
    assert t["connect"]["server-verify"] == "cert" and t["connect"]["ca"]


def test_examples_in_the_guide_name_real_files():
    guide = open(os.path.join(ROOT, "docs", "configuration.md")).read()
    named = set(re.findall(r"docs/examples/([\w./-]+\.json)", guide))
    assert named, "the guide points at its example files"
    for rel in named:
        assert os.path.isfile(os.path.join(EXAMPLES, rel)), rel


def test_client_addresses_example_sets_the_connection_keys(tmp_path):
    code, out, err = show(os.path.join(EXAMPLES, "client-addresses.json"), tmp_path)
    assert code == 0, err
    cfg = displayed_config(out)
    t = cfg["tunnels"][0]
    assert cfg["log-connections"] is True
    assert (t["listen"]["max-connections"], t["connect"]["proxy-protocol"]) == (500, "v2")
