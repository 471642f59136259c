#!/usr/bin/env python3
"""A small network of hosts in Linux network namespaces: three servers (qorrpc serve) and one
client (cluster_driver, an RPCChannel at a steady rate), joined by a bridge in a namespace of its
own, on 10.77.0.0/24 (only inside the namespaces made here). One case per run:

  kill       one of three servers killed with SIGKILL under load
  partition  one server's packets dropped silently (nftables), with health checks on
  rolling    a rolling restart of all three with drain (SIGTERM) under load
  names      a name that resolves to the three (the client namespace's hosts file), one removed
             and added back
  delay      50 ms each way on one link (vde_switch + wirefilter): least-pending against round robin
  down       every server down: fail fast with -10006, or wait and succeed when one comes up;
             the reconnect backoff observed against the settings

Prints the case's figures, then 'N passed, N failed'. Cleans up namespaces, processes and files
on every exit; skips (a line starting with 'SKIP: ') where namespaces cannot be made.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

PREFIX = "qc%d" % os.getpid()
SW = PREFIX + "sw"
HOSTS = {"c": "10.77.0.10", "s1": "10.77.0.11", "s2": "10.77.0.12", "s3": "10.77.0.13"}
PORT = 4000
STEP = 30  # seconds: every wait for a process is bounded by this


def ns(host):
    return PREFIX + host


def run(*args, check=True, timeout=STEP):
    r = subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), r.stderr.strip()))
    return r


def in_ns(host_ns, *args, **kw):
    return run("ip", "netns", "exec", host_ns, *args, **kw)


class Net:
    """The namespaces, links and processes of one run; close() undoes all of it."""

    def __init__(self):
        self.procs = []
        self.namespaces = []
        self.dirs = []

    def build(self):
        run("ip", "netns", "add", SW)
        self.namespaces.append(SW)
        in_ns(SW, "ip", "link", "set", "lo", "up")
        in_ns(SW, "ip", "link", "add", "br0", "type", "bridge")
        in_ns(SW, "ip", "link", "set", "br0", "up")
        for host, addr in HOSTS.items():
            name = ns(host)
            run("ip", "netns", "add", name)
            self.namespaces.append(name)
            a, b = PREFIX + host + "a", PREFIX + host + "b"
            run("ip", "link", "add", a, "type", "veth", "peer", "name", b)
            run("ip", "link", "set", a, "netns", name)
            run("ip", "link", "set", b, "netns", SW)
            in_ns(name, "ip", "link", "set", "lo", "up")
            in_ns(name, "ip", "link", "set", a, "name", "eth0")
            in_ns(name, "ip", "addr", "add", addr + "/24", "dev", "eth0")
            in_ns(name, "ip", "link", "set", "eth0", "up")
            in_ns(SW, "ip", "link", "set", b, "master", "br0")
            in_ns(SW, "ip", "link", "set", b, "up")
        # Static neighbours: no ARP traffic to wait for or to lose under load.
        macs = {}
        for host in HOSTS:
            out = in_ns(ns(host), "cat", "/sys/class/net/eth0/address").stdout.strip()
            macs[host] = out
        for host in HOSTS:
            for other, addr in HOSTS.items():
                if other != host:
                    in_ns(ns(host), "ip", "neigh", "replace", addr, "lladdr", macs[other], "dev", "eth0", "nud", "permanent")

    def spawn(self, host, args, env=None):
        e = dict(os.environ)
        e.update(env or {})
        p = subprocess.Popen(["ip", "netns", "exec", ns(host)] + args, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=e)
        self.procs.append(p)
        return p

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            try:
                p.wait(timeout=STEP)
            except subprocess.TimeoutExpired:
                pass
        # Whatever else runs in the namespaces made here (vde_switch, wirefilter) is ours.
        for name in self.namespaces:
            r = run("ip", "netns", "pids", name, check=False)
            for pid in r.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        for name in reversed(self.namespaces):
            run("ip", "netns", "del", name, check=False)
            shutil.rmtree("/etc/netns/" + name, ignore_errors=True)
        for d in self.dirs:
            shutil.rmtree(d, ignore_errors=True)


def clean_stale():
    """Namespaces left by an earlier run that was killed (its process is gone)."""
    r = run("ip", "netns", "list", check=False)
    for line in r.stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        # qc<pid><host>: the pid of the run that made it, then sw, c, s1... (the host's digit is
        # not part of the pid: a run of another checkout may be going on at the same time).
        m = re.match(r"^qc(\d+)(sw|c|s\d|probe)$", name)
        if not m or name.startswith(PREFIX):
            continue
        try:
            os.kill(int(m.group(1)), 0)
            continue  # that run is still going
        except ProcessLookupError:
            pass
        except PermissionError:
            continue
        for pid in run("ip", "netns", "pids", name, check=False).stdout.split():
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run("ip", "netns", "del", name, check=False)
        shutil.rmtree("/etc/netns/" + name, ignore_errors=True)


def skip_reason(need):
    if os.geteuid() != 0:
        return "not root: network namespaces need root"
    if not shutil.which("ip"):
        return "no 'ip' command (Debian's iproute2)"
    for tool in need:
        if not shutil.which(tool):
            return "no '%s' command (scripts/deps.sh installs it)" % tool
    probe = PREFIX + "probe"
    r = run("ip", "netns", "add", probe, check=False)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    run("ip", "netns", "del", probe, check=False)
    return None


class Case:
    def __init__(self, args, net):
        self.args = args
        self.net = net
        self.passed = 0
        self.failed = 0
        self.servers = {}

    def check(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if ok:
            self.passed += 1
        else:
            self.failed += 1

    def start_server(self, host, drain="5s"):
        p = self.net.spawn(host, [self.args.qorrpc, "serve", "--listen", HOSTS[host], "--port", str(PORT),
                                  "--insecure", "--tick-ms", "0", "--drain-timeout", drain])
        line = read_line(p, STEP)
        if not line.startswith("listening on "):
            raise RuntimeError("server on %s did not start: %r %s" % (host, line, p.stderr.read() if p.poll() is not None else ""))
        self.servers[host] = p
        return p

    def stop_server(self, host, sig):
        p = self.servers.pop(host)
        p.send_signal(sig)
        try:
            return p.wait(timeout=STEP)
        except subprocess.TimeoutExpired:
            p.kill()
            return None

    def driver(self, targets, extra, env=None):
        args = [self.args.driver]
        for t in targets:
            args += ["--target", t]
        return self.net.spawn("c", args + extra, env)


def read_line(p, timeout):
    """One line of p's standard output within timeout seconds ('' at the end or the timeout)."""
    import select
    end = time.time() + timeout
    buf = ""
    fd = p.stdout.fileno()
    while time.time() < end:
        r, _, _ = select.select([fd], [], [], max(0.0, end - time.time()))
        if not r:
            break
        ch = os.read(fd, 1).decode(errors="replace")
        if not ch:
            break
        if ch == "\n":
            return buf
        buf += ch
    return buf


def report_of(p, timeout):
    """The driver's JSON report (its last line), waiting at most timeout seconds."""
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise RuntimeError("the driver did not finish in %d s" % timeout)
    lines = [l for l in out.splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        raise RuntimeError("driver failed (%s): %s" % (p.returncode, err.strip()[-2000:]))
    try:
        return json.loads(lines[-1])
    except ValueError as e:
        raise RuntimeError("bad report (%s): %s" % (e, lines[-1][:400]))


def targets():
    return ["%s:%d" % (HOSTS[h], PORT) for h in ("s1", "s2", "s3")]


def wait_ready(p):
    line = read_line(p, STEP)
    if not line.startswith("ready "):
        raise RuntimeError("the channel did not get ready: %r" % line)
    return int(line.split()[1])


def now_ms():
    return int(time.time() * 1000)


def sent_at(report, address, t):
    """Requests the channel had sent to address by wall time t, from its snapshots."""
    last = 0
    for snap in report["snapshots"]:
        if snap[0] > t:
            break
        for e in snap[1:]:
            if e[0] == address:
                last = e[1]
    return last


# ------------------------------------------------------------------------------------------ cases

def case_kill(c):
    for h in ("s1", "s2", "s3"):
        c.start_server(h)
    rate = 5000
    d = c.driver(targets(), ["--rate", str(rate), "--duration-ms", "6000", "--deadline-ms", "2000"])
    wait_ready(d)
    time.sleep(2.0)
    killed = now_ms()
    c.stop_server("s2", signal.SIGKILL)
    r = report_of(d, STEP * 2)
    fails = r["failures"]
    codes = r["errors"]
    last = max([f[0] for f in fails], default=killed)
    after = [f for f in fails if f[0] >= killed]
    print("figures: %d requests at %d/s, %d failed %s; the last failed one was sent %d ms after the kill; "
          "spread %s" % (r["requests"], rate, len(fails), codes, last - killed,
                         {e["address"]: e["sent"] for e in r["endpoints"]}))
    c.check(r["pending"] == 0 and r["doubleEnds"] == 0, "every request ended exactly once")
    c.check(set(codes) <= {"-10001"}, "only -10001 (the session lost) among the failures: %s" % codes)
    c.check(len(fails) == len(after) and len(fails) < 200, "only requests in flight on the killed server failed")
    c.check(last - killed < 1000, "every request sent 1 s after the kill succeeded (%d ms)" % (last - killed))
    c.check(r["ok"] == r["requests"] - len(fails), "the rest succeeded")


def case_partition(c):
    for h in ("s1", "s2", "s3"):
        c.start_server(h)
    d = c.driver(targets(), ["--rate", "2000", "--duration-ms", "7000", "--deadline-ms", "1000",
                             "--health-ms", "200"])
    wait_ready(d)
    time.sleep(1.5)
    cut = now_ms()
    # Dropped, not refused: no reset, no ICMP; the server's host just goes silent.
    rules = ("table inet qcpart {\n"
             "  chain in { type filter hook input priority 0; policy drop; }\n"
             "  chain out { type filter hook output priority 0; policy drop; }\n"
             "}\n")
    subprocess.run(["ip", "netns", "exec", ns("s2"), "nft", "-f", "-"], input=rules, text=True, check=True,
                   timeout=STEP)
    r = report_of(d, STEP * 2)
    address = "%s:%d" % (HOSTS["s2"], PORT)
    out_at = None
    for ev in r["events"]:
        if ev[1] == address and ev[0] >= cut and not ev[4]:
            out_at = ev[0]
            break
    at_cut = sent_at(r, address, cut)
    # From the first snapshot after it left (they come every 50 ms).
    after_out = (sent_at(r, address, 10 ** 15) - sent_at(r, address, out_at + 60)) if out_at else None
    fails = r["failures"]
    print("figures: partitioned at +%d ms; out of rotation %s ms later; %d requests failed %s (max latency %d ms, "
          "deadline 1000 ms); sent to it after it left: %s" % (
              cut - r["begin"], (out_at - cut) if out_at else "never", len(fails), r["errors"], r["maxLatencyMs"],
              after_out))
    c.check(out_at is not None and out_at - cut < 3000, "the channel stopped using the silent server within 3 s")
    c.check(r["pending"] == 0 and r["doubleEnds"] == 0, "nothing hangs: every request ended once")
    c.check(r["maxLatencyMs"] < 1000 + 1500, "no request outlived its deadline by much (%d ms)" % r["maxLatencyMs"])
    c.check(set(r["errors"]) <= {"-10005", "-10001"}, "failures are deadlines or a lost session: %s" % r["errors"])
    c.check(after_out is not None and after_out <= 5, "nothing new went to it once out (%s)" % after_out)
    c.check(at_cut > 0, "it served before the cut")


def case_rolling(c):
    for h in ("s1", "s2", "s3"):
        c.start_server(h)
    env = {"QorMarshalChannelBackoffInitialMs": "100", "QorMarshalChannelBackoffMaxMs": "500"}
    rate = 5000
    d = c.driver(targets(), ["--rate", str(rate), "--duration-ms", "9000", "--deadline-ms", "3000", "--wait"], env)
    wait_ready(d)
    time.sleep(1.0)
    took = []
    for h in ("s1", "s2", "s3"):
        t0 = now_ms()
        status = c.stop_server(h, signal.SIGTERM)
        took.append(now_ms() - t0)
        c.check(status == 143, "%s drained and exited 143 (%s)" % (h, status))
        c.start_server(h)
        time.sleep(1.5)
    r = report_of(d, STEP * 2)
    print("figures: %d requests at %d/s, %d failed %s; drains took %s ms; spread %s" % (
        r["requests"], rate, len(r["failures"]), r["errors"], took, {e["address"]: e["sent"] for e in r["endpoints"]}))
    c.check(len(r["failures"]) == 0, "zero failed requests through the rolling restart")
    c.check(r["pending"] == 0 and r["doubleEnds"] == 0, "every request ended once")
    c.check(all(e["sent"] > 0 for e in r["endpoints"]), "every server took requests")


def write_hosts(addresses):
    os.makedirs("/etc/netns/" + ns("c"), exist_ok=True)
    # Written in place: the client's /etc/hosts is a bind mount of this very file.
    with open("/etc/netns/%s/hosts" % ns("c"), "w") as f:
        f.write("127.0.0.1 localhost\n")
        for a in addresses:
            f.write("%s svc.cluster.test\n" % a)


def case_names(c):
    for h in ("s1", "s2", "s3"):
        c.start_server(h)
    write_hosts([HOSTS["s1"], HOSTS["s2"], HOSTS["s3"]])
    env = {"QorMarshalChannelResolveIntervalMs": "300", "QorMarshalChannelBackoffInitialMs": "100"}
    d = c.driver(["svc.cluster.test:%d" % PORT], ["--rate", "1000", "--duration-ms", "7000", "--deadline-ms", "2000"],
                 env)
    wait_ready(d)
    time.sleep(1.5)
    removed = now_ms()
    write_hosts([HOSTS["s1"], HOSTS["s2"]])
    time.sleep(2.5)
    added = now_ms()
    write_hosts([HOSTS["s1"], HOSTS["s2"], HOSTS["s3"]])
    r = report_of(d, STEP * 2)
    gone = "%s:%d" % (HOSTS["s3"], PORT)
    used_before = {h: sent_at(r, "%s:%d" % (HOSTS[h], PORT), removed) for h in ("s1", "s2", "s3")}
    s3_while_out = sent_at(r, gone, added) - sent_at(r, gone, removed + 1000)
    s3_after = sent_at(r, gone, 10 ** 15) - sent_at(r, gone, added + 1500)
    left_at = next((ev[0] for ev in r["events"] if ev[1] == gone and ev[0] >= removed and not ev[4]), None)
    back_at = next((ev[0] for ev in r["events"] if ev[1] == gone and ev[0] >= added and ev[4]), None)
    print("figures: before the change %s; %s left the rotation %s ms after the hosts file lost it and came back "
          "%s ms after it returned (resolve interval 300 ms); sent to it while out: %d, after: %d; failures %s" % (
              used_before, gone, (left_at - removed) if left_at else "never", (back_at - added) if back_at else "never",
              s3_while_out, s3_after, r["errors"]))
    c.check(all(v > 0 for v in used_before.values()), "all three addresses of the name were used")
    c.check(left_at is not None and left_at - removed < 2000, "the removed address left the rotation")
    c.check(s3_while_out == 0, "nothing went to it while the name did not give it")
    c.check(back_at is not None and s3_after > 0, "it was used again once the name gave it again")
    c.check(r["pending"] == 0 and r["doubleEnds"] == 0, "every request ended once")


def delay_link(c, host, ms):
    """host's link through a vde hub and a wirefilter that delays each direction by ms."""
    b = PREFIX + host + "b"
    ta, tb, br = PREFIX + "ta", PREFIX + "tb", "br" + host
    d = "/tmp/%svde" % PREFIX
    c.net.dirs.append(d)
    os.makedirs(d, exist_ok=True)
    for cmd in (["ip", "link", "set", b, "nomaster"], ["ip", "link", "add", br, "type", "bridge"],
                ["ip", "link", "set", br, "up"], ["ip", "link", "set", b, "master", br],
                ["ip", "tuntap", "add", "dev", ta, "mode", "tap"], ["ip", "tuntap", "add", "dev", tb, "mode", "tap"],
                ["ip", "link", "set", ta, "master", br], ["ip", "link", "set", tb, "master", "br0"],
                ["ip", "link", "set", ta, "up"], ["ip", "link", "set", tb, "up"]):
        in_ns(SW, *cmd)
    log = open(d + "/switch.log", "w")
    subprocess.run(["ip", "netns", "exec", SW, "vde_switch", "--daemon", "--hub", "--tap", ta, "--sock", d + "/sw",
                    "--pidfile", d + "/sw.pid"], stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True,
                   timeout=STEP)
    subprocess.run(["ip", "netns", "exec", SW, "setsid", "-f", "sh", "-c",
                    "sleep infinity | wirefilter -v %s/sw:tap://%s -d %d" % (d, tb, ms)],
                   stdin=subprocess.DEVNULL, stdout=log, stderr=log, check=True, timeout=STEP)
    # The delayed path is up once a TCP connect to the server there takes the delay (its round trip).
    probe = ("import socket,sys,time\n"
             "t=time.monotonic(); s=socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=2)\n"
             "print((time.monotonic()-t)*1000); s.close()\n")
    end = time.time() + STEP
    while time.time() < end:
        r = in_ns(ns("c"), sys.executable, "-c", probe, HOSTS[host], str(PORT), check=False)
        if r.returncode == 0:
            rtt = float(r.stdout.strip())
            if rtt >= ms:
                return rtt
        time.sleep(0.2)
    raise RuntimeError("the delayed link to %s did not come up" % host)


def case_delay(c):
    for h in ("s1", "s2", "s3"):
        c.start_server(h)
    rtt = delay_link(c, "s3", 50)
    slow = "%s:%d" % (HOSTS["s3"], PORT)
    shares = {}
    for policy in ("round-robin", "least-pending"):
        d = c.driver(targets(), ["--rate", "2000", "--duration-ms", "4000", "--deadline-ms", "3000", "--policy", policy])
        wait_ready(d)
        r = report_of(d, STEP * 2)
        total = sum(e["sent"] for e in r["endpoints"])
        shares[policy] = 100.0 * next(e["sent"] for e in r["endpoints"] if e["address"] == slow) / max(1, total)
        c.check(len(r["failures"]) == 0 and r["pending"] == 0, "%s: every request succeeded" % policy)
    print("figures: round trip to the delayed server %.1f ms; its share of the requests: round robin %.1f %%, "
          "least-pending %.1f %%" % (rtt, shares["round-robin"], shares["least-pending"]))
    c.check(shares["least-pending"] < shares["round-robin"] - 5,
            "least-pending sends the delayed server fewer requests than round robin")


def case_down(c):
    # Fail fast: no server, requests may not wait.
    d = c.driver(targets(), ["--rate", "500", "--duration-ms", "1000", "--deadline-ms", "2000",
                             "--ready-timeout-ms", "300"])
    read_line(d, STEP)
    r = report_of(d, STEP)
    fast = r["maxLatencyMs"]
    c.check(r["ok"] == 0 and set(r["errors"]) == {"-10006"} and r["pending"] == 0,
            "with every server down and no waiting, each request fails with -10006: %s" % r["errors"])
    c.check(fast < 100, "and fails fast (slowest %d ms)" % fast)
    # Wait: the requests wait for a ready endpoint and succeed once a server comes up.
    initial, mult, jitter, cap = 200, 1.6, 0.2, 1000
    env = {"QorMarshalChannelBackoffInitialMs": str(initial), "QorMarshalChannelBackoffMultiplier": str(mult),
           "QorMarshalChannelBackoffJitter": str(jitter), "QorMarshalChannelBackoffMaxMs": str(cap)}
    d = c.driver(targets(), ["--rate", "200", "--duration-ms", "4500", "--deadline-ms", "8000", "--wait",
                             "--ready-timeout-ms", "100"], env)
    read_line(d, STEP)
    time.sleep(3.0)
    up = now_ms()
    c.start_server("s1")
    r = report_of(d, STEP * 2)
    c.check(len(r["failures"]) == 0 and r["ok"] == r["requests"] and r["pending"] == 0,
            "with waiting on, every request succeeded once a server came up (%d of %d, %s)" % (
                r["ok"], r["requests"], r["errors"]))
    # The backoff observed: from one connect attempt to the next, per endpoint (a refused connect
    # takes well under a millisecond here). The attempts are reported from the channel's own
    # thread, in order; the failures come from the connecting threads.
    worst = 0.0
    seen = []
    for address in targets():
        starts = [ev[0] for ev in r["events"] if ev[1] == address and ev[3] == "connecting" and ev[0] < up]
        for n in range(1, len(starts)):
            gap = starts[n] - starts[n - 1]
            want = min(initial * mult ** (n - 1), cap)
            seen.append((n, gap, round(want)))
            lo, hi = want * (1 - jitter) - 5, want * (1 + jitter) + 40
            worst = max(worst, 0 if lo <= gap <= hi else abs(gap - want))
    by_n = {}
    for n, gap, want in seen:
        by_n.setdefault(n, (want, []))[1].append(gap)
    print("figures: fail fast: slowest -10006 after %d ms; waiting: the first server up at +%d ms, slowest request "
          "%d ms; backoff per attempt (expected, observed over the three endpoints): %s" % (
              fast, up - r["begin"], r["maxLatencyMs"],
              "; ".join("#%d %d ms: %s" % (n, w, g) for n, (w, g) in sorted(by_n.items()))))
    c.check(len(seen) >= 9, "at least three retries observed per endpoint (%d)" % len(seen))
    c.check(worst == 0, "every retry came within the jitter of min(%d * %.1f^(n-1), %d) ms" % (initial, mult, cap))


CASES = {"kill": (case_kill, []), "partition": (case_partition, ["nft"]), "rolling": (case_rolling, []),
         "names": (case_names, []), "delay": (case_delay, ["vde_switch", "wirefilter"]), "down": (case_down, [])}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--qorrpc", required=True)
    parser.add_argument("--driver", required=True)
    args = parser.parse_args()
    fn, need = CASES[args.case]
    why = skip_reason(need)
    if why:
        print("SKIP: cluster.%s: %s" % (args.case, why), flush=True)
        return 0
    clean_stale()
    net = Net()
    case = Case(args, net)
    # A stop from outside (ctest's timeout) cleans up too.
    signal.signal(signal.SIGTERM, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        net.build()
        fn(case)
    except Exception as e:  # noqa: BLE001 - any failure of the setup is the case's failure
        case.check(False, "%s: %s" % (type(e).__name__, e))
    except KeyboardInterrupt:
        case.check(False, "stopped from outside")
    finally:
        net.close()
    print("%d passed, %d failed" % (case.passed, case.failed), flush=True)
    return 0 if case.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
