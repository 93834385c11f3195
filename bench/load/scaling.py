"""Load runs of the gateway against the fake POA (driven by scripts/bench; Python standard library).

  table       GetFolder with cached lists and with one POA call per request, on 1, 2, 4 and 8
              gateway cores, next to the POA's own folder-list throughput on as many cores (each
              figure the median of three runs taken in turn with the row's other columns), and next
              to the POA the gateway calls, alone on its own cores
  soak        200 keep-alive clients for a while: the gateway's RSS over time and the errors
  burst       many connections at once, each with one request, then all closed: RSS on the way
  allocators  the 8-core rows, the burst and a short soak under glibc, jemalloc and mimalloc
  instructions  cached GetFolder and the POA's own folder list under callgrind: user-space
              instructions per request, by library (a count, unlike the times above, that the
              machine's drifting speed does not move)

Figures: requests/s and latency from wrk; CPU per request from /proc/<pid>/stat (user + system
time over the run); context switches per request from /proc/<pid>/task/*/status (voluntary and
involuntary, all threads).
"""

import argparse
import atexit
import asyncio
import base64
import http.client
import os
import re
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURE = os.path.join(SOURCE, "tools", "fake-poa", "sample-mailbox.json")
TICKS = os.sysconf("SC_CLK_TCK")
JEMALLOC = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2"
MIMALLOC = "/usr/lib/x86_64-linux-gnu/libmimalloc.so.2"
# For the comparison: which build (the gateway as shipped, with jemalloc linked in, or one
# built without it) and which library to preload.
ALLOCATORS = {"glibc": ("plain", None), "jemalloc": ("linked", None), "mimalloc": ("plain", MIMALLOC)}

GET_FOLDER = ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope '
              'xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
              'xmlns:m="http://schemas.microsoft.com/exchange/services/2006/messages" '
              'xmlns:t="http://schemas.microsoft.com/exchange/services/2006/types"><soap:Body>'
              '<m:GetFolder><m:FolderShape><t:BaseShape>AllProperties</t:BaseShape></m:FolderShape>'
              '<m:FolderIds><t:DistinguishedFolderId Id="inbox"/><t:DistinguishedFolderId Id="calendar"/>'
              '<t:DistinguishedFolderId Id="contacts"/><t:DistinguishedFolderId Id="sentitems"/></m:FolderIds>'
              '</m:GetFolder></soap:Body></soap:Envelope>')


def scratch_dir():
    """A folder for the gateways' certificates, removed when the run ends."""
    folder = tempfile.mkdtemp(prefix="kw-bench-")
    atexit.register(shutil.rmtree, folder, True)
    return folder


def cores_available():
    return sorted(os.sched_getaffinity(0))


def cpu_list(cores):
    return ",".join(str(c) for c in cores)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def context():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c


# --- processes -------------------------------------------------------------------------------

class Poa:
    def __init__(self, build, cores, threads, wrapper=()):
        args = ["taskset", "-c", cpu_list(cores), *wrapper, os.path.join(build, "fake-poa"), "--fixture", FIXTURE,
                "--threads", str(threads)]
        self.out = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, text=True)
        lines = self._wait_for("bereit")
        self.url = next(l.split(" ", 1)[1] for l in lines if l.startswith("URL "))
        self.pin = next(l.split(" ", 1)[1] for l in lines if l.startswith("SHA256 "))
        self.user, self.password = next(l.split(" ")[1:3] for l in lines if l.startswith("USER "))

    def _wait_for(self, text):
        for _ in range(300):
            self.out.seek(0)
            lines = self.out.read().splitlines()
            if text in lines:
                return lines
            time.sleep(0.1)
        raise RuntimeError("fake-poa did not start")

    def session(self):
        """A GroupWise session string for the direct runs."""
        body = ('<?xml version="1.0" encoding="UTF-8"?><SOAP-ENV:Envelope '
                'xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body><loginRequest '
                'xmlns="http://schemas.novell.com/2005/01/GroupWise/methods"><auth '
                'xmlns:types="http://schemas.novell.com/2005/01/GroupWise/types" type="types:PlainText">'
                f'<types:username>{self.user}</types:username><types:password>{self.password}</types:password>'
                '</auth><language>de</language><version>1.08</version><application>kestrowin</application>'
                '</loginRequest></SOAP-ENV:Body></SOAP-ENV:Envelope>')
        host, rest = self.url.split("//", 1)[1].split("/", 1)
        connection = http.client.HTTPSConnection(host, context=context(), timeout=30)
        connection.request("POST", "/" + rest, body=body.encode(),
                           headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"loginRequest"'})
        answer = connection.getresponse().read().decode()
        connection.close()
        return re.search(r"<[\w:]*session>([^<]*)</", answer).group(1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


class Gateway:
    def __init__(self, build, cores, poa, workdir, max_age=10, preload=None, wrapper=()):
        self.port = free_port()
        cert, key = os.path.join(workdir, "cert.pem"), os.path.join(workdir, "key.pem")
        if not os.path.exists(cert):
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        env = dict(os.environ)
        if preload:
            env["LD_PRELOAD"] = preload
        args = ["taskset", "-c", cpu_list(cores), *wrapper, os.path.join(build, "kestrowin"), "--host", "127.0.0.1",
                "--port", str(self.port), "--cert", cert, "--key", key, "--groupwise", poa.url,
                "--groupwise-cert-sha256", poa.pin, "--log-dir", "", "--folder-list-max-age", str(max_age)]
        self.out = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        for _ in range(300):
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    break
            except OSError:
                time.sleep(0.1)
        self.url = f"https://127.0.0.1:{self.port}/EWS/Exchange.asmx"

    @property
    def pid(self):
        return self.proc.pid

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(40)
        except subprocess.TimeoutExpired:
            self.proc.kill()


# --- measuring -------------------------------------------------------------------------------

def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


def memory_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def wrk(url, script, env, cores, connections, seconds, threads=None, extra=()):
    """A wrk run with one thread per core (or `threads`), `extra` options added."""
    threads = threads or len(cores)
    command = ["taskset", "-c", cpu_list(cores), "wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s",
               "--latency", *extra, "-s", os.path.join(HERE, script), url]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(command, capture_output=True, text=True, env={**os.environ, **env}).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # How busy wrk kept its cores: near 1, the load generator and not the server set the pace.
    busy = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) / (seconds * len(cores))
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    errors = 0
    for pattern in (r"Non-2xx or 3xx responses: (\d+)", r"connect (\d+), read (\d+), write (\d+), timeout (\d+)"):
        m = re.search(pattern, out)
        if m:
            errors += sum(int(g) for g in m.groups())
    latency = {}
    for name in ("50%", "99%"):
        m = re.search(rf"^\s*{name}\s+(\S+)", out, re.M)
        latency[name] = m.group(1) if m else "?"
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    return {"requests": requests, "rate": rate, "p50": latency["50%"], "p99": latency["99%"], "errors": errors,
            "wrk_busy": busy}


def measured(pid, run):
    """Runs `run` and adds the process's CPU and context switches per request."""
    cpu, switches = cpu_seconds(pid), context_switches(pid)
    result = run()
    n = max(result["requests"], 1)
    result["cpu_us"] = (cpu_seconds(pid) - cpu) / n * 1e6
    result["switches"] = (context_switches(pid) - switches) / n
    return result


def ews_env(poa):
    auth = base64.b64encode(f"{poa.user}:{poa.password}".encode()).decode()
    return {"KW_AUTHORIZATION": "Basic " + auth, "KW_OPERATION": "getfolder"}


def placement(n, cores):
    """Cores of the gateway, the POA and wrk for a run with `n` gateway cores, and how they share."""
    gateway, rest = cores[:n], cores[n:]
    if len(rest) >= 4:
        return gateway, rest[-4:-2], rest[-2:], ""
    if len(rest) >= 2:
        half = len(rest) // 2
        return gateway, rest[:half], rest[half:], "POA and wrk on fewer cores"
    return gateway, cores[-4:-2] or cores, cores[-2:], "POA and wrk share the gateway's cores"


# wrk busier than this on its cores is taken to be the limit of a run.
LOAD_BOUND = 0.9


def rate(r):
    """The rate, marked with * when wrk was the limit: the figure is then a lower bound."""
    return f"{r['rate']:>9,.0f}" + ("*" if r.get("wrk_busy", 0) >= LOAD_BOUND else " ")


def fmt(r):
    return f"{rate(r)} {r['p50']:>8} {r['p99']:>8} {r['cpu_us']:>7.0f} µs {r['switches']:>6.2f}"


# --- modes -----------------------------------------------------------------------------------

def median_run(runs):
    """The run with the median rate: its latencies, CPU and switches stay its own."""
    return sorted(runs, key=lambda r: r["rate"])[len(runs) // 2]


def table(build, seconds, preload=None, counts=(1, 2, 4, 8), rounds=3):
    """Each row's three runs (cached, one call, POA alone) take turns, `rounds` times, and each
    column shows its median run: on a shared machine the speed of a core drifts over minutes, and
    runs of a row taken minutes apart would compare different machines."""
    cores = cores_available()
    counts = [n for n in counts if n <= len(cores)]
    work = scratch_dir()
    print(f"{'cores':>5} | {'GetFolder, lists cached':^45} | {'GetFolder, one POA call per request':^45} |"
          f" {'POA alone':>11} | {'POA used':>10} | placement")
    print(f"{'':>5} | {'req/s':>10} {'p50':>8} {'p99':>8} {'CPU/req':>10} {'cs/req':>6} |"
          f" {'req/s':>10} {'p50':>8} {'p99':>8} {'CPU/req':>10} {'cs/req':>6} | {'req/s':>11} | {'req/s':>10} |")
    rows = []
    for n in counts:
        gateway_cores, poa_cores, wrk_cores, note = placement(n, cores)
        # In the cached runs and the POA-alone runs the POA the gateway calls has nothing to do:
        # wrk takes its cores too, so that wrk is not what limits the faster rows.
        idle_poa_wrk = sorted(set(poa_cores) | set(wrk_cores))
        poa = Poa(build, poa_cores, 2)
        env = ews_env(poa)
        used_env = {"KW_SESSION": poa.session()}  # the POA the gateways call, alone
        # The POA alone on the same cores as the gateway has.
        direct_poa = Poa(build, gateway_cores, n)
        direct_env = {"KW_SESSION": direct_poa.session()}
        gateways = {label: Gateway(build, gateway_cores, poa, work, max_age=age, preload=preload)
                    for label, age in (("cached", 10), ("one call", 0))}
        load_cores = {"cached": idle_poa_wrk, "one call": wrk_cores}
        for label, gateway in gateways.items():
            wrk(gateway.url, "ews.lua", env, load_cores[label], 64, 2)  # login, lists, connections
        wrk(direct_poa.url, "groupwise.lua", direct_env, idle_poa_wrk, 64, 2)
        runs = {"cached": [], "one call": [], "poa": [], "poa used": []}
        for _ in range(rounds):
            for label, gateway in gateways.items():
                runs[label].append(measured(gateway.pid, lambda: wrk(gateway.url, "ews.lua", env, load_cores[label],
                                                                     64, seconds)))
            runs["poa"].append(wrk(direct_poa.url, "groupwise.lua", direct_env, idle_poa_wrk, 64, seconds))
            runs["poa used"].append(wrk(poa.url, "groupwise.lua", used_env, wrk_cores, 64, seconds))
        row = {label: median_run(r) for label, r in runs.items()}
        for label, gateway in gateways.items():
            row[label]["rss_mb"] = memory_kb(gateway.pid) / 1024
            row[label]["errors"] = sum(r["errors"] for r in runs[label])
            gateway.stop()
        direct_poa.stop()
        poa.stop()
        rows.append((n, row))
        print(f"{n:>5} | {fmt(row['cached'])} | {fmt(row['one call'])} | {rate(row['poa']):>11} |"
              f" {rate(row['poa used']):>10} |"
              f" gateway {cpu_list(gateway_cores)}, POA {cpu_list(poa_cores)}, wrk {cpu_list(wrk_cores)}"
              f" ({cpu_list(idle_poa_wrk)} while that POA is idle)"
              + (f" ({note})" if note else ""), flush=True)
    errors = sum(r[k]["errors"] for _, r in rows for k in ("cached", "one call"))
    print(f"errors (non-2xx, socket): {errors}; each figure the median of {rounds} runs of {seconds} s taken in "
          "turn with the other columns; POA alone: getFolderListRequest straight to the fake POA on the "
          "gateway's cores; POA used: the same straight to the POA the gateway calls, on its own cores; "
          "wrk runs one thread per core it has, and in the cached and POA-alone runs (where the POA the "
          "gateway calls is idle) it has that POA's cores as well; "
          "CPU/req and cs/req: the gateway's own; * wrk kept its cores at least "
          f"{LOAD_BOUND:.0%} busy: the load generator was the limit, and the figure is a lower bound")
    targets(rows)
    return rows


def targets(rows):
    """The table's rows set against what the gateway is meant to reach (printed, never asserted)."""
    def ratios(column, reference):
        return ", ".join(f"{n} core{'s' if n > 1 else ''} {r[column]['rate'] / max(r[reference]['rate'], 1):.2f}"
                         for n, r in rows)
    print("targets: cached GetFolder at least 2 times the POA alone: " + ratios("cached", "poa"))
    print("         one POA call per request at least 0.5 times the POA alone: " + ratios("one call", "poa")
          + "; times the POA used: " + ratios("one call", "poa used"))
    by_cores = dict(rows)
    if 1 in by_cores and 8 in by_cores:
        print(f"         8 cores at least 3 times 1 core (cached): "
              f"{by_cores[8]['cached']['rate'] / max(by_cores[1]['cached']['rate'], 1):.2f}")
    if 8 in by_cores:
        print(f"         fewer than 1 context switch per request on 8 cores: cached "
              f"{by_cores[8]['cached']['switches']:.2f}, one POA call {by_cores[8]['one call']['switches']:.2f}")


def soak(build, seconds, preload=None, clients=200, quiet=False, poa_build=None):
    cores = cores_available()
    gateway_cores, poa_cores, wrk_cores, note = placement(min(4, len(cores)), cores)
    work = scratch_dir()
    poa = Poa(poa_build or build, poa_cores, 2)
    gateway = Gateway(build, gateway_cores, poa, work, preload=preload)
    env = ews_env(poa)
    command = ["taskset", "-c", cpu_list(wrk_cores), "wrk", "-t2", f"-c{clients}", f"-d{seconds}s",
               "-s", os.path.join(HERE, "ews.lua"), gateway.url]
    started = time.monotonic()
    load = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env={**os.environ, **env})
    samples = []
    while load.poll() is None:
        samples.append((time.monotonic() - started, memory_kb(gateway.pid) / 1024))
        time.sleep(min(5, max(1, seconds / 60)))
    out = load.stdout.read()
    idle_rss = memory_kb(gateway.pid) / 1024
    errors = 0
    for pattern in (r"Non-2xx or 3xx responses: (\d+)", r"connect (\d+), read (\d+), write (\d+), timeout (\d+)"):
        m = re.search(pattern, out)
        if m:
            errors += sum(int(g) for g in m.groups())
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    gateway.stop()
    poa.stop()

    def at(t):
        return min(samples, key=lambda s: abs(s[0] - t))[1]
    result = {"start": samples[0][1], "minute": at(60), "middle": at(seconds / 2), "end": samples[-1][1],
              "max": max(s[1] for s in samples), "after": idle_rss, "rate": rate, "errors": errors}
    if not quiet:
        print(f"{clients} keep-alive clients, {seconds} s, gateway on {cpu_list(gateway_cores)}: {rate:,.0f} req/s, "
              f"errors {errors}")
        print(f"RSS MB: start {result['start']:.0f}, after 1 min {result['minute']:.0f}, middle "
              f"{result['middle']:.0f}, end {result['end']:.0f}, highest {result['max']:.0f}")
    return result


async def _burst_clients(port, count, opened, release):
    context_ = context()
    request = (f"POST /EWS/Exchange.asmx HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {opened['auth']}\r\n"
               f"Content-Type: text/xml; charset=utf-8\r\nContent-Length: {len(GET_FOLDER)}\r\n\r\n"
               f"{GET_FOLDER}").encode()
    gate = asyncio.Semaphore(200)
    writers = []

    async def one():
        async with gate:
            reader, writer = await asyncio.open_connection("127.0.0.1", port, ssl=context_)
            writer.write(request)
            head = await reader.readuntil(b"\r\n\r\n")
            length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
            await reader.readexactly(length)
            writers.append(writer)
    results = await asyncio.gather(*(one() for _ in range(count)), return_exceptions=True)
    opened["failed"] = sum(1 for r in results if isinstance(r, Exception))
    opened["open"] = len(writers)
    await asyncio.get_running_loop().run_in_executor(None, release)
    for w in writers:
        w.close()
    await asyncio.gather(*(w.wait_closed() for w in writers), return_exceptions=True)


def burst(build, count=5000, preload=None, quiet=False, poa_build=None):
    cores = cores_available()
    gateway_cores, poa_cores, _, _ = placement(min(4, len(cores)), cores)
    work = scratch_dir()
    poa = Poa(poa_build or build, poa_cores, 2)
    gateway = Gateway(build, gateway_cores, poa, work, preload=preload)
    auth = "Basic " + base64.b64encode(f"{poa.user}:{poa.password}".encode()).decode()
    before = memory_kb(gateway.pid) / 1024
    figures = {}

    def release():
        figures["open"] = memory_kb(gateway.pid) / 1024
    state = {"auth": auth}
    asyncio.run(_burst_clients(gateway.port, count, state, release))
    time.sleep(5)
    figures["after"] = memory_kb(gateway.pid) / 1024
    # Then half a minute of light use: allocators that give memory back lazily do it meanwhile.
    for _ in range(25):
        connection = http.client.HTTPSConnection("127.0.0.1", gateway.port, context=context(), timeout=30)
        connection.request("POST", "/EWS/Exchange.asmx", body=GET_FOLDER.encode(),
                           headers={"Authorization": auth, "Content-Type": "text/xml; charset=utf-8"})
        connection.getresponse().read()
        connection.close()
        time.sleep(1)
    figures["later"] = memory_kb(gateway.pid) / 1024
    figures["before"] = before
    figures["per_connection_kb"] = (figures["open"] - before) * 1024 / max(state["open"], 1)
    figures["failed"] = state["failed"]
    gateway.stop()
    poa.stop()
    if not quiet:
        print(f"{count} connections open at once, one request each: RSS MB before {before:.0f}, "
              f"open {figures['open']:.0f} ({figures['per_connection_kb']:.0f} KiB per connection), 5 s after "
              f"closing {figures['after']:.0f}, 30 s after (light use) {figures['later']:.0f}; failed {figures['failed']}")
    return figures


def allocators(build, plain_build, seconds):
    n = len(cores_available())
    print(f"{'allocator':<9} | {'cached, ' + str(n) + ' cores':^32} | {'one POA call, ' + str(n) + ' cores':^32} |"
          f" {'burst 5000: open / 5 s / 30 s':^26} | {'200 clients 60 s: RSS 1 min / end':^34}")
    for name, (variant, library) in ALLOCATORS.items():
        if library and not os.path.exists(library):
            print(f"{name:<9} | missing ({library})")
            continue
        chosen = build if variant == "linked" else plain_build
        work = scratch_dir()
        gateway_cores, poa_cores, wrk_cores, _ = placement(n, cores_available())
        poa = Poa(build, poa_cores, 2)
        figures = {}
        for label, age in (("cached", 10), ("one call", 0)):
            gateway = Gateway(chosen, gateway_cores, poa, work, max_age=age, preload=library)
            env = ews_env(poa)
            wrk(gateway.url, "ews.lua", env, wrk_cores, 64, 2)
            figures[label] = measured(gateway.pid, lambda: wrk(gateway.url, "ews.lua", env, wrk_cores, 64, seconds))
            figures[label]["rss_mb"] = memory_kb(gateway.pid) / 1024
            gateway.stop()
        poa.stop()
        # The fake POA comes from the main build: the build without jemalloc holds the gateway only.
        b = burst(chosen, 5000, preload=library, quiet=True, poa_build=build)
        s = soak(chosen, 60, preload=library, quiet=True, poa_build=build)
        c, o = figures["cached"], figures["one call"]
        print(f"{name:<9} | {c['rate']:>9,.0f} req/s {c['cpu_us']:>5.0f} µs {c['rss_mb']:>4.0f} MB |"
              f" {o['rate']:>9,.0f} req/s {o['cpu_us']:>5.0f} µs {o['rss_mb']:>4.0f} MB |"
              f" {b['open']:>6.0f} / {b['after']:>4.0f} / {b['later']:>4.0f} MB {' ':>2} | {s['minute']:>10.0f} / {s['end']:>5.0f} MB",
              flush=True)


# --- instructions ----------------------------------------------------------------------------

def counted_instructions(pid, dump, url, script, env, cores, seconds):
    """Instructions per request of the process `pid` (running under callgrind, collection off)
    over a wrk run of `seconds`, after a warm-up: {library: instructions per request}."""
    # One thread and four connections: under callgrind the process serves one request at a time.
    load = lambda run_seconds: wrk(url, script, env, cores, 4, run_seconds, threads=1, extra=("--timeout", "20s"))
    load(3)
    control = lambda *a: subprocess.run(["callgrind_control", *a, str(pid)], capture_output=True, check=True)
    control("-z")
    control("-i", "on")
    requests = load(seconds)["requests"]
    control("-i", "off")
    control("-d")
    dumps = sorted((f for f in os.listdir(os.path.dirname(dump)) if f.startswith(os.path.basename(dump))),
                   key=lambda f: os.path.getmtime(os.path.join(os.path.dirname(dump), f)))
    annotated = subprocess.run(["callgrind_annotate", "--threshold=100",
                                os.path.join(os.path.dirname(dump), dumps[-1])],
                               capture_output=True, text=True, check=True).stdout
    by_library = {}
    for line in annotated.splitlines():
        m = re.match(r"\s*([\d,]+) \(\s*[\d.]+%\)\s+(.*)", line)
        if not m or "PROGRAM TOTALS" in line:
            continue
        library = re.search(r"\[([^\]]+)\]\s*$", m.group(2))
        name = os.path.basename(library.group(1)) if library else "?"
        group = next((g for g, keys in LIBRARY_GROUPS if any(k in name for k in keys)), "other")
        by_library[group] = by_library.get(group, 0) + int(m.group(1).replace(",", "")) / max(requests, 1)
    return by_library


LIBRARY_GROUPS = (("own code", ("kestrowin", "fake-poa")), ("expat", ("libexpat",)),
                  ("OpenSSL", ("libssl", "libcrypto")), ("libc", ("libc.so",)),
                  ("allocator", ("jemalloc", "mimalloc")), ("C++ library", ("libstdc++",)))


def instructions(build, seconds):
    """Cached GetFolder through the gateway and getFolderListRequest straight to the POA, each
    process under callgrind on one core: what each spends per request in user space. The kernel's
    share (TCP on loopback, about a third of a cached request) is not counted; it is the same on
    both sides, one receive and one send per request."""
    if not shutil.which("callgrind_control"):
        print("instructions: valgrind is missing (scripts/bootstrap installs it)")
        return
    cores = cores_available()
    gateway_cores, poa_cores, wrk_cores, note = placement(1, cores)
    work = scratch_dir()
    callgrind = lambda dump: ("valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={dump}")
    poa = Poa(build, poa_cores, 2)
    env = ews_env(poa)
    gateway = Gateway(build, gateway_cores, poa, work, max_age=86400, wrapper=callgrind(os.path.join(work, "gateway.cg")))
    rows = {"gateway, cached GetFolder": counted_instructions(gateway.pid, os.path.join(work, "gateway.cg"), gateway.url,
                                                            "ews.lua", env, wrk_cores, seconds)}
    gateway.stop()
    direct = Poa(build, gateway_cores, 1, wrapper=callgrind(os.path.join(work, "poa.cg")))
    rows["POA alone, folder list"] = counted_instructions(direct.proc.pid, os.path.join(work, "poa.cg"), direct.url,
                                                          "groupwise.lua", {"KW_SESSION": direct.session()},
                                                          wrk_cores, seconds)
    direct.stop()
    poa.stop()
    groups = [g for g, _ in LIBRARY_GROUPS] + ["other"]
    print(f"{'user-space instructions per request':<36} {'total':>9}" + "".join(f" {g:>11}" for g in groups))
    for label, row in rows.items():
        print(f"{label:<36} {sum(row.values()):>9,.0f}" + "".join(f" {row.get(g, 0):>11,.0f}" for g in groups))
    totals = [sum(r.values()) for r in rows.values()]
    print(f"POA alone / gateway: {totals[1] / max(totals[0], 1):.2f} (under callgrind on core "
          f"{cpu_list(gateway_cores)}, wrk on {cpu_list(wrk_cores)}; valgrind's CPU model can make "
          "OpenSSL take other code paths than on the bare machine)" + (f" ({note})" if note else ""))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["table", "soak", "burst", "allocators", "instructions"])
    parser.add_argument("--build", default=os.path.join(SOURCE, "build", "release"))
    parser.add_argument("--plain-build", default=os.path.join(SOURCE, "build", "release-glibc"),
                        help="a build of the gateway without jemalloc (allocators)")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--preload", default=None, help="an allocator to preload into the gateway")
    parser.add_argument("--connections", type=int, default=5000)
    args = parser.parse_args()
    preload = {"jemalloc": JEMALLOC, "mimalloc": MIMALLOC}.get(args.preload, args.preload)
    if args.mode == "table":
        table(args.build, args.seconds, preload)
    elif args.mode == "soak":
        soak(args.build, args.seconds, preload)
    elif args.mode == "burst":
        burst(args.build, args.connections, preload)
    elif args.mode == "instructions":
        instructions(args.build, args.seconds)
    else:
        allocators(args.build, args.plain_build, args.seconds)


if __name__ == "__main__":
    sys.exit(main())
