"""docs/design.md stays true to the tree: every source file, folder and
module it names exists, and the README links to it."""
import os
import re

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DESIGN = open(os.path.join(ROOT, "docs", "design.md")).read()


def named_paths():
    """Paths in backticks that start with src/; a bare name after one in the
    same table cell (`model.h`) lives in that one's folder."""
    paths = []
    for line in DESIGN.splitlines():
        folder = None
        for name in re.findall(r"`([^`\s]+)`", line):
            if name.startswith("src/"):
                paths.append(name)
                folder = os.path.dirname(name) if "." in os.path.basename(name) else name
            elif folder and re.fullmatch(r"[\w.]+\.(h|cpp)", name):
                paths.append(os.path.join(folder, name))
    return paths


def test_every_named_path_exists():
    paths = named_paths()
    assert len(paths) > 20, paths
    missing = [p for p in paths if not os.path.exists(os.path.join(ROOT, p))]
    assert missing == []


def test_every_named_module_exists():
    # Modules are named by folder and stem: `net/relay` is src/net/relay.h.
    modules = re.findall(r"`((?:base|cli|config|console|net|sys|tls|tunnel)/\w+)`", DESIGN)
    assert len(modules) > 5, modules
    missing = [m for m in modules if not os.path.exists(os.path.join(ROOT, "src", m + ".h"))]
    assert missing == []


def test_every_source_folder_is_described():
    folders = {p.split("/")[1] for p in named_paths()}
    assert {"net", "tls", "tunnel", "config"} <= folders
    for folder in ("net", "tls", "tunnel"):
        assert "`src/%s`" % folder in DESIGN


def test_readme_links_to_it():
    readme = open(os.path.join(ROOT, "README.md")).read()
    assert "[docs/design.md](docs/design.md)" in readme
