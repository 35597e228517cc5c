#!/usr/bin/env python3
"""Collects the figures of one benchmark run into bench/RESULTS.md.

Reads the folder written by scripts/run-bench.sh: <bench>.json (Google
Benchmark JSON output), <bench>.txt (what each program printed), agent.json
(tools/bench_agent.py) and run.json (machine, load, commit, date). Every row
pairs a figure with its reference; a figure the run did not produce is listed
as missing with the reason, never filled in. bench/RESULTS-notes.md, when present, is appended.

usage: bench_report.py RUN_DIR OUT_MD
"""

import json
import os
import re
import sys


class Run:
    def __init__(self, folder):
        self.folder = folder
        self.gb = {}
        self.text = {}
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            stem, ext = os.path.splitext(name)
            if ext == ".json" and stem not in ("agent", "run"):
                try:
                    with open(path) as f:
                        for b in json.load(f).get("benchmarks", []):
                            if b.get("run_type") != "aggregate":
                                self.gb[b["name"]] = b
                            elif b.get("aggregate_name") == "median":  # of repeated runs
                                self.gb[b["run_name"]] = b
                except (OSError, ValueError):
                    pass
            elif ext == ".txt":
                with open(path, errors="replace") as f:
                    self.text[stem] = f.read()
        for text in self.text.values():  # console tables, where a program wrote no JSON
            for m in re.finditer(r"^(\S+)\s+([\d.]+) (ns|us|ms|s)\s+[\d.]+ (?:ns|us|ms|s)\s+\d+(.*)$", text, re.M):
                if m.group(1) in self.gb:
                    continue
                b = {"name": m.group(1), "real_time": float(m.group(2)), "time_unit": m.group(3)}
                for k, v, unit in re.findall(r"(\w+)=([\d.]+)([kMG]?)", m.group(4)):
                    b[k] = float(v) * {"": 1, "k": 1e3, "M": 1e6, "G": 1e9}[unit]
                self.gb[b["name"]] = b
        self.agent = self._json("agent.json")
        self.meta = self._json("run.json")

    def _json(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def gb_field(self, name, field):
        b = self.gb.get(name)
        if b is None or b.get("error_occurred"):
            return None
        if field == "seconds":
            scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
            return b["real_time"] * scale
        return b.get(field)

    def printed(self, bench, pattern):
        m = re.search(pattern, self.text.get(bench, ""), re.M)
        return float(m.group(1)) if m else None


def fmt(v, unit):
    if v is None:
        return "—"
    if abs(v) >= 100:
        s = f"{v:,.0f}"
    elif abs(v) >= 10:
        s = f"{v:.1f}"
    else:
        s = f"{v:.3g}"
    return f"{s} {unit}".strip()


def build_rows(r):
    rows = []  # (group, figure, value, unit, reference name, reference value, ratio, target, verdict)

    def row(group, figure, value, unit, ref_name="", ref_value=None, higher_better=True, target=None, limit=None,
            why_missing=""):
        ratio = None
        if value is not None and ref_value:
            ratio = value / ref_value
        verdict = ""
        if value is None:
            verdict = f"missing: {why_missing}" if why_missing else "missing"
        elif limit is not None:
            ok = value <= limit if target == "max" else (ratio is not None and ratio >= limit)
            verdict = "met" if ok else "**missed**"
        target_text = ""
        if target == "max":
            target_text = f"≤ {limit:g} {unit}"
        elif target == "ratio":
            target_text = f"≥ {limit:g}×"
        rows.append((group, figure, fmt(value, unit), ref_name, fmt(ref_value, unit) if ref_value else "",
                     f"{ratio:.2f}" if ratio is not None else "", target_text, verdict))

    a = r.agent
    why = a.get("error", "whole-agent run not done" if not a else "")
    g = "Footprint at rest"
    idle = f"{a.get('measured_seconds', 0):.0f} s idle" if a else ""
    row(g, f"agent resident memory (RSS), peak ({idle})", a.get("agent_rss_peak_mib"), "MiB", target="max",
        limit=15, why_missing=why)
    row(g, f"agent proportional memory (PSS), peak ({idle})", a.get("agent_pss_peak_mib"), "MiB", why_missing=why)
    row(g, f"watchdog resident memory (RSS), peak ({idle})", a.get("watchdog_rss_peak_mib"), "MiB", target="max",
        limit=5, why_missing=why)
    row(g, f"watchdog proportional memory (PSS), peak ({idle})", a.get("watchdog_pss_peak_mib"), "MiB",
        why_missing=why)
    cpu = None
    if "agent_cpu_percent" in a and "watchdog_cpu_percent" in a:
        cpu = a["agent_cpu_percent"] + a["watchdog_cpu_percent"]
        row(g, "agent CPU", a["agent_cpu_percent"], "% of a core")
        row(g, "watchdog CPU", a["watchdog_cpu_percent"], "% of a core")
    row(g, "agent + watchdog CPU", cpu, "% of a core", target="max", limit=0.2, why_missing=why)
    for k in ("agent", "watchdog"):
        if f"{k}_wakeups_per_s" in a:
            row(g, f"{k} wake-ups (threads scheduled)", a[f"{k}_wakeups_per_s"], "/s")
    row("Start-up", "exec to first \"/status\" answer, first start (empty data folder)", a.get("startup_ms"), "ms",
        target="max", limit=150, why_missing=why or a.get("startup_error", ""))
    row("Start-up", "exec to first \"/status\" answer, restart (stores in place)", a.get("restart_ms"), "ms",
        target="max", limit=150, why_missing=why or a.get("startup_error", ""))

    g = "Local API"
    api = r.text.get("agent_api_bench", "")
    api_why = "agent_api_bench printed no such line" if api else "agent_api_bench did not run"

    def wrk_line(prefix):
        """rate (req/s), transfer (MB/s), p99 (ms) of one wrk line of agent_api_bench."""
        m = re.search(r"^" + re.escape(prefix) + r".*?\s([\d.]+) req/s\s+([\d.]+)([KMGT]?B)/s\s.*?p99\s+([\d.]+)(us|ms|s)",
                      api, re.M)
        if not m:
            return None, None, None
        scale = {"B": 1e-6, "KB": 1024 / 1e6, "MB": 1024**2 / 1e6, "GB": 1024**3 / 1e6, "TB": 1024**4 / 1e6}
        p99 = float(m.group(4)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(5)]
        return float(m.group(1)), float(m.group(2)) * scale[m.group(3)], p99

    a_rps, _, a_p99 = wrk_line("agent /status")
    n_rps, _, n_p99 = wrk_line("nginx status.json")
    row(g, "\"/status\" requests per second (wrk, 32 connections)", a_rps, "req/s", "nginx, same-size JSON", n_rps,
        target="ratio", limit=0.5, why_missing=api_why)
    row(g, "\"/status\" p99 latency", a_p99, "ms", "nginx, same-size JSON", n_p99, why_missing=api_why)
    a_rps, _, a_p99 = wrk_line("agent /ads/request")
    n_rps, _, n_p99 = wrk_line("nginx slot.json")
    row(g, "\"/ads/request\" with a cached scheduled slot (wrk, 32 connections)", a_rps, "req/s",
        "nginx, same-size JSON", n_rps, why_missing=api_why)
    row(g, "\"/ads/request\" p99 latency", a_p99, "ms", "nginx, same-size JSON", n_p99, why_missing=api_why)
    _, a_mb, _ = wrk_line("agent cached 200 MiB")
    _, n_mb, _ = wrk_line("nginx 200 MiB")
    row(g, "200 MiB cached file, 1 connection", a_mb, "MB/s", "nginx sendfile, same file", n_mb, target="ratio",
        limit=0.8, why_missing=api_why)

    g = "Server link"
    for size, label in (("100", "100 B"), ("10240", "10 KiB"), ("1048576", "1 MiB")):
        enc = r.gb_field(f"CodecEncode/{size}", "bytes_per_second")
        raw = r.gb_field(f"RawZlib9Compress/{size}", "bytes_per_second")
        reused = r.gb_field(f"RawZlib9Reused/{size}", "bytes_per_second")
        row(g, f"codec encode, {label} body", enc and enc / 1e6, "MB/s", "compress2 level 9 (fresh stream per call)",
            raw and raw / 1e6, target="ratio", limit=0.9, why_missing="orvanenet_bench")
        row(g, f"codec encode, {label} body", enc and enc / 1e6, "MB/s", "zlib level 9, one stream reset per call",
            reused and reused / 1e6, target="ratio", limit=0.9, why_missing="orvanenet_bench")
    for size, label in (("100", "100 B"), ("10240", "10 KiB"), ("1048576", "1 MiB")):
        dec = r.gb_field(f"CodecDecode/{size}", "bytes_per_second")
        raw = r.gb_field(f"RawZlibUncompress/{size}", "bytes_per_second")
        row(g, f"codec decode, {label} body", dec and dec / 1e6, "MB/s", "uncompress", raw and raw / 1e6,
            why_missing="orvanenet_bench")
    rt = r.gb_field("StatusRoundTrip/real_time", "seconds") or r.gb_field("StatusRoundTrip", "seconds")
    row(g, "\"/status\" command round trip, loopback TLS", rt and rt * 1e3, "ms", why_missing="orvanenet_bench")
    row(g, "events published through the link to the simulator",
        r.printed("link_bench", r"^events published through the link:.*?s, ([\d.]+) events/s"), "events/s",
        why_missing="link_bench")

    g = "Stores and cache"
    bare = r.printed("telemetry_bench", r"^Bare SQLite insert.*?([\d.]+) per s")
    row(g, "event Submit", r.printed("telemetry_bench", r"^Submit:.*?([\d.]+) calls/s"), "/s",
        "bare SQLite insert, same durability", bare, why_missing="telemetry_bench")
    row(g, "HTTP-queue Enqueue (503, kept)", r.printed("telemetry_bench", r"^Enqueue.*?([\d.]+) calls/s"), "/s",
        "bare SQLite insert, same durability", bare, why_missing="telemetry_bench")
    ins = r.gb_field("BM_Insert/1/real_time", "docs_per_s")
    row(g, "db Insert of 1 document", ins, "/s", "bare SQLite insert, same durability", bare, why_missing="db_bench")
    row(g, "db Insert of 1000 documents", r.gb_field("BM_Insert/1000/real_time", "docs_per_s"), "docs/s",
        why_missing="db_bench")
    row(g, "cache Get hit, 10,000 entries",
        r.printed("cache_bench", r"^Get hits, 10000 entries in the index: ([\d.]+) per second"), "/s",
        why_missing="cache_bench")
    row(g, "cache GetByEntryId, 10,000 entries", r.printed("cache_bench", r"^GetByEntryId.*?: ([\d.]+) per second"),
        "/s", why_missing="cache_bench")
    row(g, "cache download, 200 MB from loopback", r.printed("cache_bench", r"^cache download.*?s, ([\d.]+) MB/s"),
        "MB/s", "curl, same file", r.printed("cache_bench", r"^curl on the same file:.*?s, ([\d.]+) MB/s"),
        why_missing="cache_bench")

    g = "Other modules"
    row(g, "update download + SHA-256 check, 200 MB", r.printed("check_bench", r"^update download.*?([\d.]+) MB/s"),
        "MB/s", "curl -o", r.printed("check_bench", r"^curl -o.*?([\d.]+) MB/s"), why_missing="check_bench")
    row(g, "CalcHash (SHA-256)", r.printed("check_bench", r"^CalcHash.*?([\d.]+) MB/s"), "MB/s", "sha256sum",
        r.printed("check_bench", r"^sha256sum:\s*([\d.]+) MB/s"), why_missing="check_bench")
    lines = r.gb_field("BM_LogLinesIntoRotatingFile", "items_per_second")
    if lines is None:
        t = r.gb_field("BM_LogLinesIntoRotatingFile", "seconds")
        lines = 1 / t if t else None
    row(g, "log lines into the rotating file", lines, "lines/s", why_missing="logger_bench")
    q = r.gb_field("BM_FindOverFull5MiBLog", "seconds")
    row(g, "log query over a full 5 MiB file", q and q * 1e3, "ms", why_missing="logger_bench")
    row(g, "scheduled slot from a filled queue", r.printed("ads_bench", r"^scheduled slot.*?: ([\d.]+) us"), "µs",
        why_missing="ads_bench")
    row(g, "GetAd against a loopback ad server", r.printed("ads_bench", r"^GetAd.*?: ([\d.]+) ms"), "ms",
        why_missing="ads_bench")
    return rows


def main():
    folder, out = sys.argv[1], sys.argv[2]
    r = Run(folder)
    m = r.meta
    lines = [
        "# Benchmark results",
        "",
        "Written by `make bench` (scripts/run-bench.sh, tools/bench_report.py); every figure below comes from the "
        "same run. Ratio = measured / reference value; for rates higher is better, for times (ms, µs) lower is better.",
        "",
        f"- Machine: {m.get('cpu', '?')}, {m.get('cores', '?')} cores, {m.get('memory', '?')} memory",
        f"- Date: {m.get('date', '?')}; commit: {m.get('commit', '?')}; build: {m.get('build', '?')}",
        f"- Load average before / after the run: {m.get('load_before', '?')} / {m.get('load_after', '?')} "
        "(the machine is shared; figures carry that noise)",
        "",
        "| Group | Figure | Measured | Reference | Reference value | Ratio | Target | Verdict |",
        "|---|---|---|---|---|---|---|---|",
    ]
    for row in build_rows(r):
        lines.append("| " + " | ".join(row) + " |")
    note = r.agent.get("note")
    if note:
        lines += ["", f"Whole-agent run: {note}"]
    ads = re.search(r"^agent /ads/request.*?other answers (\d+)", r.text.get("agent_api_bench", ""), re.M)
    if ads:
        lines += ["", f"\"/ads/request\" run: {ads.group(1)} answers were not a scheduled slot (an empty list while "
                  "the loop was queued again)."]
    for k in ("agent", "watchdog"):
        parts = r.agent.get(f"{k}_rss_by_file")
        if parts:
            text = ", ".join(f"{n} {rss / 1024:.1f} (PSS {pss / 1024:.1f})" for n, rss, pss in parts)
            lines += ["", f"Resident memory of the {k} at the end of the idle period, MiB: RSS "
                      f"{r.agent.get(k + '_rss_last_mib', 0):.1f} of which anonymous "
                      f"{r.agent.get(k + '_anon_last_mib', 0):.1f}; {r.agent.get(k + '_threads', '?')} threads; "
                      f"largest mappings: {text}."]
    notes_path = os.path.join(os.path.dirname(os.path.abspath(out)), "RESULTS-notes.md")
    if os.path.exists(notes_path):
        with open(notes_path) as f:
            lines += ["", f.read().rstrip()]
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
