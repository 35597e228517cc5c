#!/usr/bin/env python3
"""Load and soak runs of the whole agent against the loopback simulator.

Both modes install agent and watchdog into a scratch installation, start the
simulator and the watchdog (which starts the agent on its first check), deploy
the demo configuration and sample resident memory, open file descriptors and
threads of the programs from /proc while they work.

  load: `wrk` against the local API, one route after another ("/status"
        and a POST "/ads/request"), CONNECTIONS connections for SECONDS each,
        the agent sampled every second during the runs and for AFTER seconds
        after the last; the watchdog beside it with its real check minute.
        Verdict: no non-2xx answer and no socket error; memory levels off (the
        last quarter of each run adds less than LEVEL_MIB to the third) and
        descriptors and threads come back after the runs; no agent restart.
  soak: MINUTES of realistic traffic: a player loop ("/ads/request", start,
        the cached media, "/ads/confirm" or "/ads/expire"), player events and
        log lines, the player's polls, remote commands from the simulator
        ("/status", "/identify", "/get-player-internals", "/get-logs",
        "/screenshot" when Xvfb is there), a redeploy and a link drop every few
        minutes; both programs sampled every SAMPLE seconds. Verdict: first
        against last quarter of every series and the slope of the second half.

Writes <out>/<mode>-<UTC time>.json (every sample and figure) and prints a summary.
Exit status: 0 verdict met, 1 not met or the run failed, 2 a fixed port is
held by someone else.

usage: reliability.py load|soak --agent A --watchdog W --out DIR [options]
"""

import argparse
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

sys.dont_write_bytecode = True  # no __pycache__ beside the tools
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_agent import FIXED_PORTS, REPO, TICKS, cpu_ticks, get, pids_of, port_free, rss_kib, wait_until  # noqa: E402

MIB = 1024.0


# ---------------------------------------------------------------- sampling

def proc_figures(pid):
    """Resident memory (KiB), open descriptors, threads and CPU ticks of one process."""
    threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
    return {"rss_kib": rss_kib(pid), "fds": len(os.listdir(f"/proc/{pid}/fd")), "threads": threads,
            "cpu_ticks": cpu_ticks(pid)}


class Sampler(threading.Thread):
    """Samples the named programs every `every` seconds; follows a restarted agent by its executable."""

    def __init__(self, exes, every):
        super().__init__(name="sampler", daemon=True)
        self.exes, self.every = exes, every
        self.samples = []
        self.phase = "start"
        self.pids_seen = {k: set() for k in exes}
        self.stop = threading.Event()
        self.t0 = time.monotonic()

    def run(self):
        next_at = time.monotonic()
        while not self.stop.is_set():
            row = {"t": round(time.monotonic() - self.t0, 2), "phase": self.phase}
            for name, exe in self.exes.items():
                pids = pids_of(exe)
                if not pids:
                    continue
                pid = min(pids)
                self.pids_seen[name].add(pid)
                try:
                    row[name] = dict(proc_figures(pid), pid=pid, processes=len(pids))
                except (OSError, ValueError):
                    pass
            self.samples.append(row)
            next_at += self.every
            self.stop.wait(max(0.0, next_at - time.monotonic()))


def series(samples, prog, key, phase=None):
    return [(s["t"], s[prog][key]) for s in samples if prog in s and (phase is None or s["phase"] == phase)]


def slope_per_min(points):
    """Least-squares slope of (seconds, value) points, per minute."""
    n = len(points)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in points) / n
    mv = sum(v for _, v in points) / n
    den = sum((t - mt) ** 2 for t, _ in points)
    return 0.0 if den == 0 else 60.0 * sum((t - mt) * (v - mv) for t, v in points) / den


def mean(values):
    return sum(values) / len(values) if values else 0.0


# ---------------------------------------------------------------- the programs

class Installation:
    """Simulator, watchdog and agent from a scratch installation. With a check
    interval the watchdog starts the agent; without one (the real minute) the
    agent is started first and the watchdog beside it, as on a device."""

    def __init__(self, agent, watchdog, sim_args, check_ms, display):
        self.root = tempfile.mkdtemp(prefix="orvane-reliability-")
        install = os.path.join(self.root, "programfiles", "Orvane", "Agent")
        os.makedirs(install)
        os.makedirs(os.path.join(self.root, "appdata"))
        self.agent_exe = os.path.join(install, "agent.exe")
        self.watchdog_exe = os.path.join(install, "watchdog.exe")
        shutil.copy2(agent, self.agent_exe)
        shutil.copy2(watchdog, self.watchdog_exe)
        # Both programs read config.json beside their executables: a short check
        # interval stands in for the minute of the real programs.
        config = {"updater": {"tmpDir": os.path.join(self.root, "updater")}}
        if check_ms:
            config["checker"] = {"intervalMs": str(check_ms)}
        with open(os.path.join(install, "config.json"), "w") as f:
            json.dump(config, f)
        self.check_ms = check_ms
        self.data = os.path.join(self.root, "appdata", "Orvane", "Agent")
        self.env = dict(os.environ, APPDATA=os.path.join(self.root, "appdata"),
                        PROGRAMFILES=os.path.join(self.root, "programfiles"),
                        SSL_CERT_FILE=os.path.join(self.root, "simulator", "ca.pem"))
        for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "DISPLAY"):
            self.env.pop(k, None)
        if display:
            self.env["DISPLAY"] = display
        self.sim_args = sim_args
        self.started = []
        self.log = open(os.path.join(self.root, "programs.log"), "wb")

    def start(self):
        sim = subprocess.Popen(["node", os.path.join(REPO, "tools", "simulator", "simulator.mjs"),
                                "--state", os.path.join(self.root, "simulator")] + self.sim_args,
                               stdout=self.log, stderr=self.log, env=self.env)
        self.started.append(sim)
        if not wait_until(lambda: os.path.exists(os.path.join(self.root, "simulator", "ready.json")), 30):
            raise RuntimeError("the simulator did not start")
        programs = [self.watchdog_exe] if self.check_ms else [self.agent_exe, self.watchdog_exe]
        for exe in programs:
            self.started.append(subprocess.Popen([exe], stdout=self.log, stderr=self.log, env=self.env,
                                                 cwd=os.path.dirname(exe)))
        if not wait_until(lambda: get(9999, "/status")[0] == 200, 60, 0.2):
            raise RuntimeError("no agent answers \"/status\" within 60 s")
        if not wait_until(self.connected, 60, 0.2):
            raise RuntimeError("the agent did not connect to the simulator")
        self.deploy()

    def connected(self):
        status, body = get(8480, "/control/state", timeout=10)
        return status == 200 and json.loads(body).get("connected")

    def control(self, path, body=None, timeout=70):
        status, data = get(8480, "/control/" + path, timeout=timeout, method="POST",
                           body=json.dumps(body if body is not None else {}).encode())
        if status != 200:
            raise RuntimeError(f"control/{path}: HTTP {status} {data[:200]!r}")
        return json.loads(data)

    def deploy(self):
        reply = self.control("deploy")
        if reply.get("status") != 0:
            raise RuntimeError(f"deploy answered {reply}")

    def supervision_log(self):
        """What the programs logged about killing, deaths and failed polls of each other."""
        lines = []
        for name in ("watchdog.json", "agent.json"):
            try:
                with open(os.path.join(self.data, "log", name), errors="replace") as f:
                    for line in f:
                        if any(k in line for k in ("Killing process", "Process died", "Failed to kill")) or \
                                ("Starting a new update cycle" in line and '"error":null' not in line):
                            lines.append(f"{name}: {line.strip()[:400]}")
            except OSError:
                pass
        return lines

    def stop(self, keep):
        for p in reversed(self.started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.started):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for pid in pids_of(self.agent_exe) + pids_of(self.watchdog_exe):  # started by the watchdog
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.log.close()
        if not keep:
            shutil.rmtree(self.root, ignore_errors=True)


def start_xvfb():
    """A private X display for "/screenshot"; None without Xvfb."""
    if not shutil.which("Xvfb"):
        return None, None
    r, w = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", "1280x720x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    if not number.isdigit():
        proc.kill()
        return None, None
    return proc, f":{number}"


# ---------------------------------------------------------------- load

WRK_SOCKET = re.compile(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)")


def run_wrk(route, method_body, connections, seconds, threads):
    cmd = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--timeout", "5s", "--latency"]
    env = dict(os.environ)
    if method_body is not None:
        cmd += ["-s", os.path.join(REPO, "tools", "wrk_post.lua")]
        env["WRK_BODY"] = method_body
    cmd.append(f"http://127.0.0.1:9999{route}")
    out = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=seconds + 60).stdout
    fig = {"route": route, "method": "POST" if method_body is not None else "GET", "output": out}
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+)", out)
    fig["requests"] = int(m.group(1)) if m else None
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    fig["requests_per_s"] = float(m.group(1)) if m else None
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    fig["non_2xx_3xx"] = int(m.group(1)) if m else 0
    m = WRK_SOCKET.search(out)
    fig["socket_errors"] = dict(zip(("connect", "read", "write", "timeout"), map(int, m.groups()))) if m else {}
    for p in ("50%", "90%", "99%"):
        m = re.search(rf"^\s+{re.escape(p)}\s+(\S+)", out, re.M)
        fig[f"latency_{p[:-1]}"] = m.group(1) if m else None
    return fig


def load(inst, sampler, args, result, _screenshot):
    routes = [("/status", None), ("/ads/request", "{}")]
    # The first ad request of a display area starts its loop; wait until slots come.
    wait_until(lambda: json.loads(get(9999, "/ads/request", method="POST", body=b"{}")[1]).get("advertisement"),
               30, 0.5)
    time.sleep(5)
    runs = []
    for i, (route, body) in enumerate(routes):
        sampler.phase = f"idle-before-{route}"
        time.sleep(args.gap)
        sampler.phase = route
        fig = run_wrk(route, body, args.connections, args.seconds, args.wrk_threads)
        runs.append(fig)
        if len(set(pids_of(inst.agent_exe)) | sampler.pids_seen["agent"]) > 1:
            break  # a new agent has no deployed configuration: later runs would measure nothing
    sampler.phase = "after"
    time.sleep(args.after)
    sampler.stop.set()
    sampler.join()
    result["runs"] = runs

    s = sampler.samples
    ok = True
    for fig in runs:
        pts = series(s, "agent", "rss_kib", fig["route"])
        half = [p for p in pts if p[0] >= (pts[0][0] + pts[-1][0]) / 2] if pts else []
        base = series(s, "agent", "rss_kib", f"idle-before-{fig['route']}")
        fig["rss_mib_before"] = base[-1][1] / MIB if base else None
        fig["rss_mib_peak"] = max(v for _, v in pts) / MIB if pts else None
        fig["rss_mib_end"] = pts[-1][1] / MIB if pts else None
        fig["rss_mib_per_min_second_half"] = slope_per_min(half) / MIB
        q = max(1, len(pts) // 4)
        fig["rss_mib_quarter_means"] = [mean([v for _, v in pts[i * q:(i + 1) * q]]) / MIB for i in range(4)]
        fig["fds_peak"] = max((v for _, v in series(s, "agent", "fds", fig["route"])), default=None)
        fig["threads_peak"] = max((v for _, v in series(s, "agent", "threads", fig["route"])), default=None)
        errors = fig["non_2xx_3xx"] + sum(fig["socket_errors"].values())
        fig["errors"] = errors
        if not fig["requests"] or errors:
            ok = False
        # Levels off: the last quarter of the run adds less than --level-mib to the third.
        means = fig["rss_mib_quarter_means"]
        if len(pts) < 8 or means[3] - means[2] > args.level_mib:
            ok = False
    first = next((x for x in s if "agent" in x), None)
    after = [x for x in s if x["phase"] == "after" and "agent" in x]
    if first and after:
        result["agent_before"] = {k: first["agent"][k] for k in ("rss_kib", "fds", "threads")}
        result["agent_after"] = {k: after[-1]["agent"][k] for k in ("rss_kib", "fds", "threads")}
        # Descriptors and threads of the connections must go again once they close.
        if after[-1]["agent"]["fds"] > first["agent"]["fds"] + 5 or \
                after[-1]["agent"]["threads"] > first["agent"]["threads"] + 5:
            ok = False
    if len(sampler.pids_seen["agent"]) != 1:
        result["note"] = f"agent processes seen: {sorted(sampler.pids_seen['agent'])}"
        ok = False
    return ok


def print_load(result):
    print(f"load: {result['connections']} connections, {result['seconds']} s per route")
    for f in result.get("runs", []):
        print(f"  {f['method']} {f['route']}: {f['requests']} requests, {f['requests_per_s']}/s, "
              f"latency p50 {f['latency_50']} p90 {f['latency_90']} p99 {f['latency_99']}; "
              f"non-2xx/3xx {f['non_2xx_3xx']}, socket errors {f['socket_errors']}")
        print(f"    agent RSS {f['rss_mib_before']:.1f} MiB before, peak {f['rss_mib_peak']:.1f}, "
              f"end {f['rss_mib_end']:.1f}; quarter means {', '.join(f'{m:.1f}' for m in f['rss_mib_quarter_means'])}; "
              f"second-half slope {f['rss_mib_per_min_second_half']:+.2f} MiB/min; "
              f"peak fds {f['fds_peak']}, threads {f['threads_peak']}")
    if "agent_after" in result:
        b, a = result["agent_before"], result["agent_after"]
        print(f"  agent before -> {result['after_seconds']} s after: RSS {b['rss_kib'] / MIB:.1f} -> "
              f"{a['rss_kib'] / MIB:.1f} MiB, fds {b['fds']} -> {a['fds']}, threads {b['threads']} -> {a['threads']}")


# ---------------------------------------------------------------- soak

class Counter:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def add(self, what, outcome):
        with self.lock:
            self.counts.setdefault(what, {}).setdefault(str(outcome), 0)
            self.counts[what][str(outcome)] += 1


def call(counter, what, port, path, method="GET", body=None, timeout=10):
    try:
        status, data = get(port, path, timeout=timeout, method=method,
                           body=json.dumps(body).encode() if body is not None else None)
    except OSError as e:
        counter.add(what, type(e).__name__)
        return None, None
    counter.add(what, status)
    return status, data


def player(stop, counter, speed):
    """One player: asks for the next slots, fetches their media, plays them sped up, confirms."""
    while not stop.is_set():
        status, data = call(counter, "POST /ads/request", 9999, "/ads/request", "POST", {})
        slots = json.loads(data).get("advertisement", []) if status == 200 else []
        if not slots:
            stop.wait(0.5)
            continue
        for slot in slots:
            sid = slot.get("id", "")
            asset = slot.get("asset_url", "")
            if asset.startswith("http://localhost:9999/"):
                # The cache URL lacks the final "/" that the route has: the
                # player follows the 301 as a browser does.
                path = urllib.parse.urlsplit(asset).path
                status, _ = call(counter, "GET /cache/...", 9999, path)
                if status == 301:
                    call(counter, "GET /cache/.../ (after 301)", 9999, path + "/")
            call(counter, "POST /ads/start", 9999, "/ads/start", "POST", {"id": sid})
            stop.wait(max(0.2, slot.get("length_in_seconds", 1) / speed))
            if slot.get("type") == "programmatic" and random.random() < 0.1:
                call(counter, "POST /ads/expire", 9999, "/ads/expire", "POST", {"id": sid})
            else:
                call(counter, "POST /ads/confirm", 9999, "/ads/confirm", "POST",
                     {"id": sid, "display_time": int(time.time())})


def page_polls(stop, counter):
    """What the player page and the watchdog read besides the ads."""
    n = 0
    while not stop.wait(2):
        n += 1
        call(counter, "POST /event", 9999, "/event", "POST",
             {"name": "soak-tick", "message": f"tick {n}", "severity": random.choice(["info", "warning"])})
        call(counter, "GET /status", 9999, "/status")
        if n % 3 == 0:
            call(counter, "POST /log", 9999, "/log", "POST",
                 {"level": "info", "tag": "Soak", "message": f"player line {n}", "extra": {"n": n}})
            call(counter, "GET /fallback", 9999, "/fallback")
            call(counter, "GET /config", 9999, "/config")
            call(counter, "GET /is-registered", 9999, "/is-registered")


def operator(stop, counter, inst, screenshot, link_drop_s, redeploy_s):
    """The management side: remote commands, redeploys and link drops."""
    commands = ["/status", "/identify", "/get-player-internals", "/get-logs"] + (["/screenshot"] if screenshot else [])
    t0 = time.monotonic()
    next_drop, next_deploy, i = t0 + link_drop_s, t0 + redeploy_s, 0
    while not stop.wait(10):
        now = time.monotonic()
        if now >= next_drop:
            next_drop += link_drop_s
            call(counter, "link drop", 8480, "/control/disconnect", "POST", {})
            back = wait_until(inst.connected, 120, 0.5)
            counter.add("reconnect within 120 s", back)
            continue
        if now >= next_deploy:
            next_deploy += redeploy_s
            status, data = call(counter, "command /set-config", 8480, "/control/deploy", "POST", {}, timeout=70)
            continue
        route = commands[i % len(commands)]
        i += 1
        body = {"level": "all", "start": int(time.time()) - 300, "end": int(time.time())} if route == "/get-logs" else None
        status, data = call(counter, f"command {route}", 8480, "/control/command", "POST",
                            {"route": route, "body": body} if body else {"route": route}, timeout=70)
        if status == 200:
            reply_status = json.loads(data).get("status")
            counter.add(f"command {route} reply status", reply_status)


def soak(inst, sampler, args, result, screenshot):
    counter = Counter()
    stop = threading.Event()
    sampler.phase = "soak"
    tasks = [threading.Thread(target=player, args=(stop, counter, args.speed), name=f"player-{n}", daemon=True)
             for n in range(args.players)]
    tasks.append(threading.Thread(target=page_polls, args=(stop, counter), name="polls", daemon=True))
    tasks.append(threading.Thread(target=operator, args=(stop, counter, inst, screenshot, args.link_drop,
                                                         args.redeploy), name="operator", daemon=True))
    for t in tasks:
        t.start()
    end = time.monotonic() + args.minutes * 60
    while time.monotonic() < end:
        time.sleep(min(30, max(0.1, end - time.monotonic())))
        last = sampler.samples[-1] if sampler.samples else {}
        progress = ", ".join(f"{p} {last[p]['rss_kib'] / MIB:.1f} MiB/{last[p]['fds']} fds/{last[p]['threads']} thr"
                             for p in ("agent", "watchdog") if p in last)
        print(f"  {time.strftime('%H:%M:%S')} {progress}", flush=True)
    stop.set()
    for t in tasks:
        t.join(timeout=80)
    sampler.stop.set()
    sampler.join()
    result["traffic"] = counter.counts

    ok = True
    figures = {}
    for prog in ("agent", "watchdog"):
        for key in ("rss_kib", "fds", "threads"):
            pts = series(sampler.samples, prog, key, "soak")
            if len(pts) < 8:
                ok = False
                continue
            q = len(pts) // 4
            first, last = [v for _, v in pts[:q]], [v for _, v in pts[-q:]]
            second_half = pts[len(pts) // 2:]
            scale = MIB if key == "rss_kib" else 1.0
            f = {"first_quarter_mean": mean(first) / scale, "last_quarter_mean": mean(last) / scale,
                 "first_quarter_median": sorted(first)[len(first) // 2] / scale,
                 "last_quarter_median": sorted(last)[len(last) // 2] / scale,
                 "first_quarter_max": max(first) / scale, "last_quarter_max": max(last) / scale,
                 "min": min(v for _, v in pts) / scale, "max": max(v for _, v in pts) / scale,
                 "slope_per_hour_second_half": 60 * slope_per_min(second_half) / scale,
                 "slope_per_hour_all": 60 * slope_per_min(pts) / scale}
            figures[f"{prog}.{'rss_mib' if key == 'rss_kib' else key}"] = f
            # Flat: the last quarter does not rise above the first beyond a small
            # margin, and the second half has no steady climb.
            if key == "rss_kib":
                margin = max(2.0, 0.05 * f["first_quarter_mean"])
                if f["last_quarter_mean"] - f["first_quarter_mean"] > margin or f["slope_per_hour_second_half"] > margin:
                    ok = False
            elif f["last_quarter_median"] > f["first_quarter_median"] + 2:
                # Medians: a request's own thread and socket come and go with it.
                ok = False
        cpu = series(sampler.samples, prog, "cpu_ticks", "soak")
        if len(cpu) >= 2:
            figures[f"{prog}.cpu_percent"] = 100 * (cpu[-1][1] - cpu[0][1]) / TICKS / max(1e-9, cpu[-1][0] - cpu[0][0])
    result["figures"] = figures
    result["restarts"] = {k: len(v) - 1 for k, v in sampler.pids_seen.items()}
    if any(result["restarts"].values()):
        ok = False
    return ok


def print_soak(result):
    print(f"soak: {result['minutes']} min, samples every {result['sample_seconds']} s, "
          f"restarts {result.get('restarts')}")
    for name, f in result.get("figures", {}).items():
        if name.endswith("cpu_percent"):
            print(f"  {name}: {f:.2f} % of one core")
            continue
        print(f"  {name}: first quarter mean {f['first_quarter_mean']:.2f} (median {f['first_quarter_median']:.2f}), "
              f"last quarter mean {f['last_quarter_mean']:.2f} (median {f['last_quarter_median']:.2f}) "
              f"(max {f['first_quarter_max']:.2f} -> {f['last_quarter_max']:.2f}), range {f['min']:.2f}..{f['max']:.2f}, "
              f"slope {f['slope_per_hour_all']:+.2f}/h overall, {f['slope_per_hour_second_half']:+.2f}/h second half")
    print("  traffic (answers by status):")
    for what, counts in sorted(result.get("traffic", {}).items()):
        print(f"    {what}: {json.dumps(counts, sort_keys=True)}")


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["load", "soak"])
    ap.add_argument("--agent", required=True)
    ap.add_argument("--watchdog", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--connections", type=int, default=200)
    ap.add_argument("--seconds", type=int, default=60, help="load: length of each wrk run")
    ap.add_argument("--wrk-threads", type=int, default=2)
    ap.add_argument("--gap", type=float, default=20, help="load: idle seconds before each run")
    ap.add_argument("--after", type=float, default=90, help="load: seconds sampled after the last run")
    ap.add_argument("--level-mib", type=float, default=1.0,
                    help="load: MiB that the last quarter of a run may add to the third")
    ap.add_argument("--minutes", type=float, default=30, help="soak: length")
    ap.add_argument("--sample", type=float, default=5, help="soak: seconds between samples")
    ap.add_argument("--players", type=int, default=2)
    ap.add_argument("--speed", type=float, default=4, help="soak: how much faster than real time slots play")
    ap.add_argument("--link-drop", type=float, default=300, help="soak: seconds between link drops")
    ap.add_argument("--redeploy", type=float, default=420, help="soak: seconds between redeploys")
    ap.add_argument("--check-ms", type=int, default=None,
                    help="check interval of both programs (default: 2000 for the soak, the real minute for the load)")
    ap.add_argument("--keep", action="store_true", help="keep the scratch installation")
    args = ap.parse_args()

    busy = [p for p in FIXED_PORTS if not port_free(p)]
    if busy:
        print(f"ports held by another process: {busy}", file=sys.stderr)
        return 2
    os.makedirs(args.out, exist_ok=True)
    xvfb, display = start_xvfb() if args.mode == "soak" else (None, None)
    sim_args = ["--ad-length", "3", "--scheduled-length", "3", "--programmatic-length", "6"] if args.mode == "soak" else []
    # The soak compresses the watchdog's minute to 2 s; the load keeps the real minute.
    check_ms = args.check_ms if args.check_ms is not None else (2000 if args.mode == "soak" else None)
    inst = Installation(args.agent, args.watchdog, sim_args, check_ms, display)
    result = {"mode": args.mode, "loadavg_before": open("/proc/loadavg").read().split()[:3],
              "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())}
    if args.mode == "load":
        result.update(connections=args.connections, seconds=args.seconds, after_seconds=args.after, check_ms=check_ms)
    else:
        result.update(minutes=args.minutes, sample_seconds=args.sample, display=display, players=args.players,
                      speed=args.speed, link_drop_seconds=args.link_drop, redeploy_seconds=args.redeploy)
    ok = False
    sampler = None

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(signal.Signals(signum).name)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGINT, interrupted)  # also when started in the background, where it is ignored
    try:
        inst.start()
        sampler = Sampler({"agent": inst.agent_exe, "watchdog": inst.watchdog_exe},
                          1.0 if args.mode == "load" else args.sample)
        sampler.start()
        ok = (load if args.mode == "load" else soak)(inst, sampler, args, result, display is not None)
    except (RuntimeError, OSError, ValueError) as e:
        result["error"] = str(e)
    except KeyboardInterrupt as e:
        result["error"] = f"interrupted ({e})"
    finally:
        if sampler:
            sampler.stop.set()
            result["samples"] = sampler.samples
            result["supervision_log"] = inst.supervision_log()
            if len(sampler.pids_seen["agent"]) > 1:
                result["error"] = result.get("error") or f"the agent was restarted: {sorted(sampler.pids_seen['agent'])}"
        inst.stop(keep=args.keep or "error" in result)
        if xvfb:
            xvfb.terminate()
            xvfb.wait()
        if "error" in result:
            result["scratch"] = inst.root
    result["loadavg_after"] = open("/proc/loadavg").read().split()[:3]
    result["verdict"] = "met" if ok else "not met"
    # One file per run: a short trial must not overwrite a long run's samples.
    out_file = os.path.join(args.out, f"{args.mode}-{time.strftime('%Y%m%d-%H%M%S', time.gmtime())}.json")
    with open(out_file, "w") as f:
        json.dump(result, f, indent=1)
    (print_load if args.mode == "load" else print_soak)(result)
    for line in result.get("supervision_log", [])[-10:]:
        print(f"  {line}")
    if "error" in result:
        print(f"error: {result['error']} (programs' output and logs in {inst.root})")
    print(f"verdict: {result['verdict']}; load average {' '.join(result['loadavg_before'])} before, "
          f"{' '.join(result['loadavg_after'])} after; samples in {out_file}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
