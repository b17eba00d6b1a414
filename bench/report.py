"""Prints the benchmark table from fwbench's JSON lines: medians per
scenario and target, ratios to direct and to the best peer relay, and the
relay's CPU share of the run; then ferrowire's cost against each peer,
paired round by round."""
import json
import statistics
import sys
from collections import defaultdict

METRIC = {  # label -> (field, higher is better)
    "bulk1": ("gbit_s", True), "bulk8": ("gbit_s", True),
    "rr1": ("req_s", True), "rr16": ("req_s", True), "rr64": ("req_s", True),
    "paced5k": ("p99_us", False), "connrate": ("conn_s", True),
    "idle8000": ("pss_per_conn", False),
    "tls_bulk1": ("mb_s", True), "orig_bulk1": ("mb_s", True),
    "tls_rr16": ("req_s", True), "tls_hs1": ("conn_s", True), "tls_hs32": ("conn_s", True),
    "tls_hs32_rsa": ("conn_s", True), "orig_hs1_ca": ("conn_s", True),
    "tls_idle": ("pss_per_conn", False),
}
PEERS = ("socat", "haproxy", "stunnel", "hitch")

runs = defaultdict(list)
by_round = {}  # (label, target, round) -> data
order = []
for line in open(sys.argv[1]):
    r = json.loads(line)
    if "data" not in r:
        continue  # system call counts, below
    key = (r["label"], r["target"])
    if r["label"] not in order:
        order.append(r["label"])
    runs[key].append(r["data"])
    by_round[(r["label"], r["target"], r.get("round", 1))] = r["data"]


def med(label, target, field):
    vals = [d[field] for d in runs.get((label, target), []) if field in d]
    return statistics.median(vals) if vals else None


def cpu_share(label, target):
    vals = [d["relay_cpu_s"] / d["wall_s"] for d in runs.get((label, target), []) if d.get("wall_s")]
    return statistics.median(vals) if vals else None


targets = []
for (_, t) in runs:
    if t not in targets:
        targets.append(t)

print("| scenario | metric | target | median | vs direct | vs best peer | relay CPU | extra |")
print("|---|---|---|---|---|---|---|---|")
for label in order:
    field, higher = METRIC[label]
    direct = med(label, "direct", field)
    peers = [med(label, p, field) for p in PEERS if med(label, p, field) is not None]
    best = (max(peers) if higher else min(peers)) if peers else None
    for t in targets:
        v = med(label, t, field)
        if v is None:
            continue
        vs_direct = "%.2f" % (v / direct) if direct else "-"
        vs_best = "%.2f" % (v / best) if best and t not in PEERS else "-"
        share = cpu_share(label, t)
        extra = []
        if field == "mb_s" and share and t != "direct":
            # What one relay core would move at this cost per byte.
            extra.append("mb_s_per_core=%.0f" % (v / share))
        for f in ("p50_us", "p99_us", "cpu_us_per_req", "user_us_per_req", "sys_us_per_req",
                  "cpu_us_per_conn", "user_us_per_conn", "sys_us_per_conn", "cpu_s_per_gb",
                  "user_s_per_gb", "sys_s_per_gb", "rss_per_conn"):
            x = med(label, t, f)
            if x is not None and f != field and (t != "direct" or "cpu" not in f and "_s_per_gb" not in f):
                extra.append(("%s=%.3f" if f.endswith("_per_gb") else "%s=%.1f") % (f, x))
        print("| %s | %s | %s | %.1f | %s | %s | %s | %s |" % (
            label, field, t, v, vs_direct, vs_best,
            "%.0f%%" % (100 * share) if share is not None and t != "direct" else "-",
            " ".join(extra)))

# The relay's cost against each peer, paired: in every round each scenario
# runs for all targets one after another, so a round's ratio compares runs
# seconds apart. On a shared machine whose speed drifts between rounds the
# median of these ratios is steadier than the ratio of the medians above.
# socat forks a process per connection, and only its listening process is
# measured: it sits this table out.
COST = ("cpu_us_per_req", "cpu_us_per_conn", "cpu_s_per_gb")
rows = []
for label in order:
    field = next((f for f in COST if med(label, "ferrowire", f) is not None), None)
    if field is None:
        continue
    for p in PEERS:
        if p == "socat":
            continue
        ratios = []
        for (l, t, rnd), d in by_round.items():
            if l != label or t != "ferrowire":
                continue
            peer = by_round.get((label, p, rnd))
            if peer and peer.get(field) and d.get(field) is not None:
                ratios.append(d[field] / peer[field])
        if ratios:
            rows.append((label, field, p, statistics.median(ratios), min(ratios), max(ratios), len(ratios)))
if rows:
    print()
    print("| scenario | relay cost | peer | ferrowire / peer, median of rounds | lowest | highest | rounds |")
    print("|---|---|---|---|---|---|---|")
    for label, field, p, m, lo, hi, n in rows:
        print("| %s | %s | %s | %.2f | %.2f | %.2f | %d |" % (label, field, p, m, lo, hi, n))

# System calls per MB relayed, from one run of each bulk scenario under
# strace -c (lines with "syscalls"; see STRACE in tls_run.sh).
counted = [json.loads(line) for line in open(sys.argv[1]) if '"syscalls"' in line]
if counted:
    print()
    print("| scenario | target | MB | syscalls per MB | main calls per MB |")
    print("|---|---|---|---|---|")
    for r in counted:
        mb = r["mb"] or 1
        calls = sorted(r["syscalls"].items(), key=lambda kv: -kv[1])
        print("| %s | %s | %.0f | %.1f | %s |" % (
            r["label"], r["target"], r["mb"], sum(r["syscalls"].values()) / mb,
            " ".join("%s=%.1f" % (k, v / mb) for k, v in calls[:4])))
