#!/usr/bin/env python3
"""Whole-program figures of the agent and the watchdog, against the loopback simulator.

Installs both programs into a scratch installation, starts the simulator, then
measures:
  - start-up: from exec of the agent to its first "/status" answer on 9999,
    on a first start (empty data folder) and on a restart (its stores and
    files in place);
  - footprint at rest: after a configuration is deployed and a settling time,
    resident memory (RSS and PSS: peak of samples and last, and what the last
    sample's RSS is made of), CPU share of one core and wake-ups per second
    (threads scheduled to run) of each program over an idle period.
Writes the figures as JSON. Exit status 2 when a fixed port is held by someone
else (the caller may retry later).

usage: bench_agent.py --agent A --watchdog W --out FILE [--idle S] [--settle S]
"""

import argparse
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FIXED_PORTS = (9999, 9998, 8443, 8480)
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TICKS = os.sysconf("SC_CLK_TCK")


def port_free(port):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def get(port, path, timeout=2.0, method="GET", body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory_kib(pid):
    """Rss, Pss, Anonymous (and the rest) of the process, from smaps_rollup."""
    out = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                out[parts[0].rstrip(":")] = int(parts[1])
    return out


def rss_by_file(pid, top=8):
    """The mappings holding most of the resident memory: [name, RSS KiB, PSS KiB]."""
    rss, pss, name = {}, {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            first = line.split(maxsplit=5)
            if "-" in first[0] and len(first) >= 5 and ":" not in first[0]:
                name = os.path.basename(first[5].strip()) if len(first) == 6 and first[5].strip() else "[anonymous]"
            elif line.startswith("Rss:"):
                rss[name] = rss.get(name, 0) + int(first[1])
            elif line.startswith("Pss:"):
                pss[name] = pss.get(name, 0) + int(first[1])
    return [[n, rss[n], pss.get(n, 0)] for n in sorted(rss, key=rss.get, reverse=True)[:top]]


def wakeups(pid):
    """Times the process's threads were scheduled to run (schedstat), summed."""
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/schedstat") as f:
                total += int(f.read().split()[2])
        except OSError:
            pass  # a thread that just ended
    return total


def pids_of(exe):
    """Processes running this very file (our scratch copy, never someone else's)."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            if os.readlink(f"/proc/{d}/exe") == exe:
                out.append(int(d))
        except OSError:
            pass
    return out


def wait_until(cond, limit, step=0.05):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            if cond():
                return True
        except OSError:
            pass
        time.sleep(step)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True)
    ap.add_argument("--watchdog", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--idle", type=float, default=300)
    ap.add_argument("--settle", type=float, default=30)
    args = ap.parse_args()

    busy = [p for p in FIXED_PORTS if not port_free(p)]
    if busy:
        print(f"ports held by another process: {busy}", file=sys.stderr)
        return 2

    root = tempfile.mkdtemp(prefix="orvane-bench-agent-")
    install = os.path.join(root, "programfiles", "Orvane", "Agent")
    os.makedirs(install)
    os.makedirs(os.path.join(root, "appdata"))
    agent_exe = os.path.join(install, "agent.exe")
    watchdog_exe = os.path.join(install, "watchdog.exe")
    shutil.copy2(args.agent, agent_exe)
    shutil.copy2(args.watchdog, watchdog_exe)
    env = dict(os.environ, APPDATA=os.path.join(root, "appdata"), PROGRAMFILES=os.path.join(root, "programfiles"),
               SSL_CERT_FILE=os.path.join(root, "simulator", "ca.pem"))
    for k in ("HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"):
        env.pop(k, None)

    started = []
    result = {"idle_seconds": args.idle, "settle_seconds": args.settle}
    log = open(os.path.join(root, "programs.log"), "wb")
    try:
        sim = subprocess.Popen(["node", os.path.join(REPO, "tools", "simulator", "simulator.mjs"),
                                "--state", os.path.join(root, "simulator")], stdout=log, stderr=log, env=env)
        started.append(sim)
        if not wait_until(lambda: os.path.exists(os.path.join(root, "simulator", "ready.json")), 30):
            raise RuntimeError("the simulator did not start")

        def start_agent(key):
            """Starts the agent and records the time from exec to its first "/status" answer."""
            t0 = time.monotonic()
            agent = subprocess.Popen([agent_exe], stdout=log, stderr=log, env=env, cwd=install)
            started.append(agent)
            while time.monotonic() - t0 < 10:
                if agent.poll() is not None:
                    raise RuntimeError(f"the agent ended with {agent.returncode} (log: {log.name})")
                try:
                    status, _ = get(9999, "/status", timeout=1.0)
                    if status == 200:
                        result[key] = (time.monotonic() - t0) * 1000
                        return agent
                except OSError:
                    pass
                time.sleep(0.001)
            result["startup_error"] = "no \"/status\" answer on 9999 within 10 s"
            return agent

        # A first start creates the stores; once it has settled, a restart
        # opens what it left.
        agent = start_agent("startup_ms")
        time.sleep(5)
        agent.send_signal(signal.SIGTERM)
        try:
            agent.wait(timeout=10)
        except subprocess.TimeoutExpired:
            agent.kill()
            agent.wait()
        if not wait_until(lambda: port_free(9999), 10):
            raise RuntimeError("port 9999 stayed taken after the agent ended")
        agent = start_agent("restart_ms")

        watchdog = subprocess.Popen([watchdog_exe], stdout=log, stderr=log, env=env, cwd=install)
        started.append(watchdog)
        if not wait_until(lambda: get(9998, "/status")[0] == 200, 30):
            raise RuntimeError("no /status answer from the watchdog within 30 s")

        def connected():
            status, body = get(8480, "/control/state")
            return status == 200 and json.loads(body).get("connected")
        if not wait_until(connected, 60, 0.2):
            raise RuntimeError("the agent did not connect to the simulator")
        status, body = get(8480, "/control/deploy", timeout=60, method="POST", body=b"{}")
        reply = json.loads(body) if status == 200 else {}
        result["deploy_reply_status"] = reply.get("status")
        if status != 200:
            raise RuntimeError(f"deploy failed: HTTP {status}")

        time.sleep(args.settle)  # downloads and first plays of the configuration end
        agent_pids = pids_of(agent_exe)
        watchdog_pids = [watchdog.pid]
        if agent_pids != [agent.pid]:
            result["note"] = f"agent processes after settling: {agent_pids} (started {agent.pid})"
        pids = {"agent": agent_pids[0] if agent_pids else agent.pid, "watchdog": watchdog_pids[0]}
        start_ticks = {k: cpu_ticks(p) for k, p in pids.items()}
        start_wakes = {k: wakeups(p) for k, p in pids.items()}
        peak = {k: 0 for k in pids}
        peak_pss = {k: 0 for k in pids}
        t_start = time.monotonic()
        while time.monotonic() - t_start < args.idle:
            for k, p in pids.items():
                m = memory_kib(p)
                peak[k] = max(peak[k], m.get("Rss", 0))
                peak_pss[k] = max(peak_pss[k], m.get("Pss", 0))
            time.sleep(min(5.0, max(0.1, args.idle / 20)))
        elapsed = time.monotonic() - t_start
        for k, p in pids.items():
            m = memory_kib(p)
            peak[k] = max(peak[k], m.get("Rss", 0))
            peak_pss[k] = max(peak_pss[k], m.get("Pss", 0))
            used = (cpu_ticks(p) - start_ticks[k]) / TICKS
            result[f"{k}_rss_peak_mib"] = peak[k] / 1024
            result[f"{k}_rss_last_mib"] = m.get("Rss", 0) / 1024
            result[f"{k}_pss_peak_mib"] = peak_pss[k] / 1024
            result[f"{k}_pss_last_mib"] = m.get("Pss", 0) / 1024
            result[f"{k}_anon_last_mib"] = m.get("Anonymous", 0) / 1024
            result[f"{k}_rss_by_file"] = rss_by_file(p)
            result[f"{k}_threads"] = len(os.listdir(f"/proc/{p}/task"))
            result[f"{k}_cpu_percent"] = 100 * used / elapsed
            result[f"{k}_wakeups_per_s"] = (wakeups(p) - start_wakes[k]) / elapsed
        result["measured_seconds"] = elapsed
        if pids_of(agent_exe) != [pids["agent"]]:
            result["note"] = (result.get("note", "") + " agent restarted during the idle period").strip()
    except (RuntimeError, OSError, ValueError) as e:
        result["error"] = str(e)
    finally:
        for p in reversed(started):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(started):
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for pid in pids_of(agent_exe) + pids_of(watchdog_exe):  # one the watchdog started itself
            os.kill(pid, signal.SIGKILL)
        log.close()
        if "error" in result:
            result["log"] = log.name
        else:
            shutil.rmtree(root, ignore_errors=True)

    with open(args.out, "w") as f:
        json.dump(result, f, indent=1)
    print(json.dumps(result, indent=1))
    return 1 if "error" in result else 0


if __name__ == "__main__":
    sys.exit(main())
