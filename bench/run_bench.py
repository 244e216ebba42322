#!/usr/bin/python3
"""Runs every benchmark of Vaziv against its peers and floors and prints one table.

Each comparison is taken within this one run, with the contenders interleaved, because the machines it
runs on are shared and noisy: the ratios are what counts, the absolute figures only place them.

Usage: run_bench.py --build BUILD_DIR [--out FILE] [--only startup|idle|count|media|outbox|far|instance] [--before EARLIER_BUILD_DIR]
BUILD_DIR is a Release build with VAZIV_BUILD_BENCH=ON (scripts/bench makes it).
"""
import argparse
import datetime
import glob
import json
import os
import platform
import secrets
import select
import shutil
import signal
import statistics
import string
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, which has Debian's requests-oauthlib

SIGN_REPETITIONS = 10
POST_ROUNDS = 7
PYTHON_POSTS_PER_ROUND = 100
TLS_ROUNDS = 5
PYTHON_TLS_POSTS_PER_ROUND = 40
START_RUNS = 11
INSTANCE_ROUNDS = 11
IDLE_SECONDS = 10


def log(message):
    print(f"bench: {message}", file=sys.stderr, flush=True)


def alnum(n):
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(n))


# ---------------------------------------------------------------------------------------------------
# The machine


def machine():
    cpu = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    qt = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"], capture_output=True,
                        text=True).stdout.strip() or "unknown"
    return {
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
        "cpu": cpu,
        "cores": os.cpu_count(),
        "memory_gib": round(os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30),
        "kernel": platform.release(),
        "qt": qt,
        "load": os.getloadavg()[0],
    }


# ---------------------------------------------------------------------------------------------------
# Google Benchmark programs


def google_benchmark(exe, env, *args):
    """Runs one Google Benchmark program; returns {run name: [real, cpu] per repetition, in ns}."""
    out = subprocess.run([exe, "--benchmark_format=json", *args], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"bench: {os.path.basename(exe)} failed:\n{out.stderr}")
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    runs = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        if b.get("error_occurred"):
            sys.exit(f"bench: {b['run_name']}: {b.get('error_message')}")
        name = b["run_name"].rsplit("/", 1)[0] if b["run_name"].endswith("_time") else b["run_name"]
        unit = scale[b["time_unit"]]
        runs.setdefault(name, []).append((b["real_time"] * unit, b["cpu_time"] * unit))
    return runs


def median_of(values):
    return statistics.median(values)


def signing(build, env):
    log("signing and percent-encoding")
    runs = google_benchmark(os.path.join(build, "bench", "bench_signing"), env,
                            f"--benchmark_repetitions={SIGN_REPETITIONS}",
                            "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05")
    # CPU time: the work is all on this thread, and a preemption by another user of the machine is not.
    return {name: median_of([cpu for _, cpu in r]) for name, r in runs.items()}


def counting(build, env):
    log("the weighted count")
    runs = google_benchmark(os.path.join(build, "bench", "bench_count"), env,
                            f"--benchmark_repetitions={SIGN_REPETITIONS}",
                            "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.05")
    return {name: median_of([cpu for _, cpu in r]) for name, r in runs.items()}


def count_rows(t, count):
    for key, area, target_ns, target in (("post280", "count, 280 by weight with 4 links", 20e3, "≤ 20 µs"),
                                         ("paste10k", "count, a 10,000-unit paste", 1e6, "≤ 1 ms")):
        ours = count[f"count/{key}/vaziv"]
        clusters = count[f"count/{key}/clusters"]
        t.row(area, "weigh", duration(ours), f"one pass by grapheme clusters {duration(clusters)}", ours / clusters,
              target, ours <= target_ns, f"weighed in {target.split(' ', 1)[1]}")
    cut = count["count/paste10k_cut/vaziv"]
    t.row("count, a 10,000-unit paste", "weigh and cut to 280", duration(cut), "", None, "≤ 1 ms", cut <= 1e6,
          "weighed and cut in 1 ms")


# ---------------------------------------------------------------------------------------------------
# Posting


class LocalService:
    def __init__(self, build, env, workdir, tls=None, mastodon=False, logins=None):
        self.log_path = os.path.join(workdir, "service.log")
        self.log_file = open(self.log_path, "w")
        extra = ["--tls-cert", tls[0], "--tls-key", tls[1]] if tls else []
        if logins:
            extra += ["--logins", logins]
        if mastodon:
            extra += ["--mastodon-port", "0"]
        self.process = subprocess.Popen(
            [os.path.join(build, "vaziv-local-service"), "--port", "0", "--quiet", *extra], env=env,
            stdout=self.log_file, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        self.base = None
        self.mastodon = None  # the Mastodon side's address, when asked for
        while time.monotonic() < deadline and self.base is None:
            time.sleep(0.05)
            with open(self.log_path) as f:
                for line in f:
                    if "listening on " in line:
                        self.base = line.split("listening on ", 1)[1].strip()
                    if "Mastodon on " in line:
                        self.mastodon = line.split("Mastodon on ", 1)[1].strip()
            if self.process.poll() is not None:
                break
        if self.base is None:
            self.stop()
            sys.exit("bench: the local service did not start:\n" + open(self.log_path).read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.log_file.close()


def posting(build, env, workdir):
    log("posts through the local service")
    service = LocalService(build, env, workdir)
    env = dict(env, VAZIV_API_BASE=service.base, VAZIV_WEB_BASE=service.base)
    # post/ is the classic interface, post2/ today's, against the same service and the same targets.
    figures = {f"{kind}/{who}": [] for kind in ("post", "post2")
               for who in ("vaziv", "socket_floor", "qtcpsocket", "requests_oauthlib")}
    try:
        for _ in range(POST_ROUNDS):
            runs = google_benchmark(os.path.join(build, "bench", "bench_post"), env,
                                    "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
                                    "--benchmark_min_time=0.1")
            for name, r in runs.items():
                # Wall time: a post is mostly waiting for the service.
                figures[name].append(median_of([real for real, _ in r]))
            for kind, version in (("post", "1"), ("post2", "2")):
                out = subprocess.run([PYTHON, os.path.join(HERE, "post_requests_oauthlib.py"), service.base,
                                      str(PYTHON_POSTS_PER_ROUND), "1", version], env=env, capture_output=True,
                                     text=True)
                if out.returncode != 0:
                    sys.exit(f"bench: requests-oauthlib failed:\n{out.stderr}")
                figures[f"{kind}/requests_oauthlib"].append(json.loads(out.stdout)["seconds_per_post"][0] * 1e9)
    finally:
        service.stop()
    # Each round's contenders ran side by side, so the ratio is taken within a round, then the median.
    result = {name: median_of(v) for name, v in figures.items()}
    for kind, prefix in (("post", "ratio"), ("post2", "ratio2")):
        for other in ("socket_floor", "qtcpsocket", "requests_oauthlib"):
            result[f"{prefix}/{other}"] = median_of(
                [ours / theirs for ours, theirs in zip(figures[f"{kind}/vaziv"], figures[f"{kind}/{other}"])])
    return result


def certificate(workdir):
    """A self-signed certificate for 127.0.0.1 and its key, made with the openssl tool as the tests do."""
    cert, key = os.path.join(workdir, "service.crt"), os.path.join(workdir, "service.key")
    subprocess.run(["openssl", "req", "-x509", "-batch", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=vaziv-bench",
                    "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    return cert, key


def posting_tls(build, env, workdir):
    log("posts over TLS through the local service")
    cert, key = certificate(workdir)
    service = LocalService(build, env, workdir, tls=(cert, key))
    env = dict(env, VAZIV_API_BASE=service.base, VAZIV_WEB_BASE=service.base, VAZIV_BENCH_CA=cert,
               REQUESTS_CA_BUNDLE=cert)
    names = ("vaziv_first", "vaziv_later", "qsslsocket_first", "qsslsocket_later", "requests_oauthlib")
    figures = {f"post_tls/{n}": [] for n in names}
    try:
        for _ in range(TLS_ROUNDS):
            runs = google_benchmark(os.path.join(build, "bench", "bench_post"), env,
                                    "--benchmark_repetitions=3", "--benchmark_enable_random_interleaving=true",
                                    "--benchmark_min_time=0.2")
            for name, r in runs.items():
                figures[name].append(median_of([real for real, _ in r]))
            out = subprocess.run([PYTHON, os.path.join(HERE, "post_requests_oauthlib.py"), service.base,
                                  str(PYTHON_TLS_POSTS_PER_ROUND), "1"], env=env, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"bench: requests-oauthlib over TLS failed:\n{out.stderr}")
            figures["post_tls/requests_oauthlib"].append(json.loads(out.stdout)["seconds_per_post"][0] * 1e9)
    finally:
        service.stop()
    result = {name: median_of(v) for name, v in figures.items()}

    def ratio(ours, theirs):
        return median_of([a / b for a, b in zip(figures[f"post_tls/{ours}"], figures[f"post_tls/{theirs}"])])

    result["ratio/first_floor"] = ratio("vaziv_first", "qsslsocket_first")
    result["ratio/later_floor"] = ratio("vaziv_later", "qsslsocket_later")
    result["ratio/later_first"] = ratio("vaziv_later", "vaziv_first")
    result["ratio/floor_later_first"] = ratio("qsslsocket_later", "qsslsocket_first")
    result["ratio/first_requests"] = ratio("vaziv_first", "requests_oauthlib")
    result["ratio/later_requests"] = ratio("vaziv_later", "requests_oauthlib")
    return result


FAR_ROUNDS = 5
FAR_POSTS_PER_ROUND = 4
FAR_DELAY_MS = 50
FAR_MASTODON_SERVERS = 2  # beside the service's login, for the post to several accounts at once; the
                          # first server has two of the accounts


class DelayRelay:
    """bench/delay_relay.py in front of `port`: every byte held FAR_DELAY_MS each way."""

    def __init__(self, port):
        self.process = subprocess.Popen([PYTHON, os.path.join(HERE, "delay_relay.py"), str(port),
                                         str(FAR_DELAY_MS)], stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            sys.exit("bench: the relay did not start")
        self.port = int(line.split()[-1])

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


def posting_far(build, env, workdir):
    """A post over TLS to a service 100 ms of round trip away: the local service behind the delay relay."""
    log(f"posts over TLS through a relay adding {FAR_DELAY_MS} ms each way")
    cert, key = certificate(workdir)
    service = LocalService(build, env, workdir, tls=(cert, key), mastodon=True)
    relay = DelayRelay(int(service.base.rsplit(":", 1)[1]))
    # Each Mastodon server is a relay of its own in front of the service's Mastodon side: another origin,
    # as far away as the service.
    mastodon_port = int(service.mastodon.rsplit(":", 1)[1])
    mastodon_relays = [DelayRelay(mastodon_port) for _ in range(FAR_MASTODON_SERVERS)]
    base = f"https://127.0.0.1:{relay.port}"
    # The Mastodon tokens are sealed with a key file of a throwaway home, never the user's own.
    home = os.path.join(workdir, "far-home")
    os.makedirs(home, mode=0o700, exist_ok=True)
    env = dict(env, VAZIV_API_BASE=base, VAZIV_WEB_BASE=base, VAZIV_BENCH_CA=cert, REQUESTS_CA_BUNDLE=cert,
               VAZIV_BENCH_FAR=str(FAR_POSTS_PER_ROUND),
               # Two accounts on the first server: one connection ahead for each, not one for both.
               VAZIV_BENCH_MASTODON=" ".join(f"https://127.0.0.1:{r.port}"
                                             for r in mastodon_relays + mastodon_relays[:1]),
               HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"),
               VAZIV_NO_SECRET_SERVICE="1")
    names = ("vaziv", "vaziv_ready", "floor", "curl", "requests_oauthlib", "several", "floor_mastodon")
    figures = {f"far/{n}": [] for n in names}
    try:
        for _ in range(FAR_ROUNDS):
            runs = google_benchmark(os.path.join(build, "bench", "bench_post"), env,
                                    "--benchmark_enable_random_interleaving=true")
            for name, r in runs.items():
                # Each post is timed alone (manual time): the median of the round's posts.
                figures[name.split("/iterations:")[0]].append(median_of([real for real, _ in r]))
            out = subprocess.run([PYTHON, os.path.join(HERE, "post_requests_oauthlib.py"), base,
                                  str(FAR_POSTS_PER_ROUND), "1"], env=env, capture_output=True, text=True)
            if out.returncode != 0:
                sys.exit(f"bench: requests-oauthlib through the relay failed:\n{out.stderr}")
            figures["far/requests_oauthlib"].append(json.loads(out.stdout)["seconds_per_post"][0] * 1e9)
    finally:
        for r in mastodon_relays:
            r.stop()
        relay.stop()
        service.stop()
    result = {name: median_of(v) for name, v in figures.items() if v}
    for name in names:
        if figures[f"far/{name}"] and name not in ("floor", "several", "floor_mastodon"):
            result[f"ratio/{name}"] = median_of([a / b for a, b in zip(figures[f"far/{name}"], figures["far/floor"])])
    if figures["far/several"]:
        # Against the slowest account's own floor in the same round.
        slowest = [max(a, b) for a, b in zip(figures["far/floor"], figures["far/floor_mastodon"])]
        result["far/slowest_floor"] = median_of(slowest)
        result["ratio/several"] = median_of([a / b for a, b in zip(figures["far/several"], slowest)])
    return result


def far_rows(t, far):
    rtt = 2 * FAR_DELAY_MS
    area = f"post over TLS, {rtt} ms round trip"
    floor = far["far/floor"]
    t.row(area, "send → completion", "", f"physical floor (request on an open connection) {duration(floor)}", 1.0)
    if "far/vaziv_ready" in far:
        t.row(area, "", duration(far["far/vaziv_ready"]), "Vaziv, connection made while typing",
              far["ratio/vaziv_ready"], "≤ 1.15", far["ratio/vaziv_ready"] <= 1.15, "within 1.15× the physical floor")
    for name, label in (("vaziv", "Vaziv, nothing open before send"), ("curl", "curl, the same signed request"),
                        ("requests_oauthlib", "requests-oauthlib")):
        t.row(area, "", duration(far[f"far/{name}"]), f"{label} ({far[f'far/{name}'] / 1e6 / rtt:.1f} round trips)",
              far[f"ratio/{name}"])
    if "far/several" in far:
        accounts = FAR_MASTODON_SERVERS + 2
        t.row(area, f"{accounts} accounts at once (two on one server), send → last outcome", "",
              f"physical floor, a Mastodon account {duration(far['far/floor_mastodon'])}", None)
        t.row(area, "", duration(far["far/several"]),
              f"the slowest account's physical floor {duration(far['far/slowest_floor'])}", far["ratio/several"],
              "≤ 1.15", far["ratio/several"] <= 1.15, "several accounts within 1.15× the slowest floor")


# ---------------------------------------------------------------------------------------------------
# The programs themselves: start-up and idle


class Program:
    """One run of a GUI program, with its window's first paint announced on a pipe."""

    def __init__(self, argv, env):
        read_end, write_end = os.pipe()
        os.set_inheritable(write_end, True)
        child_env = dict(env, VAZIV_BENCH_SHOWN_FD=str(write_end))
        self.started = time.monotonic()
        self.pid = os.posix_spawn(argv[0], argv, child_env)
        os.close(write_end)
        ready, _, _ = select.select([read_end], [], [], 30)
        self.shown_after = time.monotonic() - self.started
        line = os.read(read_end, 64) if ready else b""
        os.close(read_end)
        if line != b"shown\n":
            self.stop()
            sys.exit(f"bench: {argv[0]} did not show its window")

    def stop(self):
        """Ends the program; returns its peak resident memory in bytes."""
        os.kill(self.pid, signal.SIGTERM)
        _, _, usage = os.wait4(self.pid, 0)
        return usage.ru_maxrss * 1024

    def counters(self):
        """Wake-ups (context switches) and CPU nanoseconds, summed over all of its threads."""
        switches = cpu = 0
        for task in glob.glob(f"/proc/{self.pid}/task/*"):
            try:
                with open(task + "/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                with open(task + "/schedstat") as f:
                    cpu += int(f.read().split()[0])
            except FileNotFoundError:
                pass  # a thread that ended in between
        return switches, cpu


def start_env(base_env, workdir, platform_name, display=None):
    # A throwaway home: neither program reads a real settings file, key or keyring.
    home = tempfile.mkdtemp(prefix="home-", dir=workdir)
    runtime = os.path.join(home, "runtime")
    os.mkdir(runtime, 0o700)
    env = {
        "PATH": "/usr/bin:/bin",
        "HOME": home,
        "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_STATE_HOME": os.path.join(home, "state"),
        "XDG_RUNTIME_DIR": runtime,
        "VAZIV_NO_SECRET_SERVICE": "1",
        "QT_QPA_PLATFORM": platform_name,
        "VAZIV_CONSUMER_KEY": base_env["VAZIV_CONSUMER_KEY"],
        "VAZIV_CONSUMER_SECRET": base_env["VAZIV_CONSUMER_SECRET"],
    }
    if display:
        env["DISPLAY"] = display
    return env


class Keyring:
    """A private session bus with gnome-keyring serving an unlocked login keyring, as tests/support/with-keyring
    starts it, and a credential file in `env`'s home sealed with the keyring's key."""

    def __init__(self, build, env):
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = self.bus.stdout.readline().decode().strip()
        self.keyring_pid = None
        if not address:
            self.stop()
            raise RuntimeError("the session bus did not start")
        # Nothing of a desktop may be reached: no display for a prompter.
        daemon_env = {k: v for k, v in env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        daemon_env["DBUS_SESSION_BUS_ADDRESS"] = address
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"],
                       input=("throwaway-" + alnum(12)).encode(), env=daemon_env, stdout=subprocess.DEVNULL,
                       check=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.keyring_pid is None:
            out = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.freedesktop.DBus",
                                  "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                  "string:org.freedesktop.secrets"], env=daemon_env, capture_output=True, text=True)
            if out.returncode == 0:
                self.keyring_pid = int(out.stdout.split()[-1])
            else:
                time.sleep(0.05)
        if self.keyring_pid is None:
            self.stop()
            raise RuntimeError("gnome-keyring-daemon did not take the Secret Service name")
        self.env = dict(env, DBUS_SESSION_BUS_ADDRESS=address)
        self.env.pop("VAZIV_NO_SECRET_SERVICE", None)
        sealed = subprocess.run([os.path.join(build, "bench", "seal_login")], env=self.env, capture_output=True,
                                text=True)
        if sealed.returncode != 0:
            self.stop()
            raise RuntimeError(sealed.stderr.strip())

    def stop(self):
        if self.keyring_pid is not None:
            try:
                os.kill(self.keyring_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        if self.bus.poll() is None:
            self.bus.terminate()
            self.bus.wait()


def extra_libraries(program, reference):
    """The shared libraries `program` loads that `reference` does not, as LD_PRELOAD names them."""
    def libraries(exe):
        out = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout
        return {line.split()[0] for line in out.splitlines() if "=>" in line}
    return sorted(libraries(program) - libraries(reference))


def start_up(build, env, keyring_env=None, before=None):
    vaziv = os.path.join(build, "vaziv")
    bare = os.path.join(build, "bench", "bare_window")
    # The program loads the module that holds the bar once it knows it is to be the bar.
    libs = " ".join(extra_libraries(os.path.join(build, "vaziv-bar.so"), bare))
    contenders = {
        "vaziv": ([vaziv], env),
        "bare": ([bare], env),
        # Not targets: what the empty window costs with an input line, and with the program's libraries.
        "bare_line": ([bare, "--line"], env),
        "bare_line_libs": ([bare, "--line"], dict(env, LD_PRELOAD=libs)),
        # Not a target: the program as it was while it linked libsecret, which brought GIO along.
        "vaziv_libsecret": ([vaziv], dict(env, LD_PRELOAD="libsecret-1.so.0")),
    }
    if keyring_env:
        # With a stored login sealed with the keyring's key: the window first, the keyring after.
        contenders["vaziv_keyring"] = ([vaziv], keyring_env)
    if before:
        # Not targets: an earlier build of the program (--before), in the same rounds.
        contenders["before"] = ([before], env)
        if keyring_env:
            contenders["before_keyring"] = ([before], keyring_env)
    times = {k: [] for k in contenders}
    memory = {k: [] for k in contenders}
    for _ in range(START_RUNS):
        for name, (argv, run_env) in contenders.items():
            p = Program(argv, run_env)
            times[name].append(p.shown_after * 1e9)
            time.sleep(0.2)  # let it settle, so the peak is that of a window at rest
            memory[name].append(p.stop())
    # The contenders ran in turn within each round: the ratio is taken within a round, then the median.
    def ratios(figures, ours):
        return {k: median_of([a / b for a, b in zip(figures[ours], v)]) for k, v in figures.items()}
    result = ({k: median_of(v) for k, v in times.items()}, {k: median_of(v) for k, v in memory.items()},
              ratios(times, "vaziv"), ratios(memory, "vaziv"))
    if keyring_env:
        result += (ratios(times, "vaziv_keyring"), ratios(memory, "vaziv_keyring"))
    return result


def idle_window(programs, seconds):
    before = {name: p.counters() for name, p in programs.items()}
    time.sleep(seconds)
    after = {name: p.counters() for name, p in programs.items()}
    return {name: (after[name][0] - before[name][0], (after[name][1] - before[name][1]) / 1e6)
            for name in programs}


# The input line's cursor blinks for 10 s after the last key, focus change or activation, then rests; idling
# is measured from then on.
SETTLE_SECONDS = 11
# How long after the first paint the first-seconds state begins: the paint's own aftermath is not idling.
START_PAUSE_SECONDS = 0.5


def window_ids(pid, env):
    out = subprocess.run(["xdotool", "search", "--sync", "--pid", str(pid)], env=env, capture_output=True,
                         text=True, timeout=10)
    return out.stdout.split()


def focus(pid, env):
    for wid in window_ids(pid, env):
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=env, capture_output=True, timeout=10)
    time.sleep(SETTLE_SECONDS)  # the focus change repaints and wakes the cursor; that is not idling


def idle(build, env, x11):
    vaziv = os.path.join(build, "vaziv")
    bare = os.path.join(build, "bench", "bare_window")
    results = {}
    v = Program([vaziv], env)
    b = Program([bare], env)
    try:
        if x11:
            # The first seconds after the first paint, while nothing has the focus: whatever start-up left
            # for later (and a timer started with the window) must have run or stay asleep by then. The
            # offscreen platform makes the window active, where the cursor rightly blinks at first.
            time.sleep(START_PAUSE_SECONDS)
            results["start"] = idle_window({"vaziv": v, "bare": b}, IDLE_SECONDS)
            time.sleep(max(0.0, SETTLE_SECONDS - START_PAUSE_SECONDS - IDLE_SECONDS))
        else:
            time.sleep(SETTLE_SECONDS)
        results["shown"] = idle_window({"vaziv": v, "bare": b}, IDLE_SECONDS)
        if x11 and shutil.which("xdotool"):
            # Without a window manager nothing has the focus until it is given. First the program's input
            # line, as when the user has just typed, then another window, as for the rest of the day.
            focus(v.pid, env)
            results["focused"] = idle_window({"vaziv": v}, IDLE_SECONDS)
            focus(b.pid, env)
            results["elsewhere"] = idle_window({"vaziv": v, "bare": b}, IDLE_SECONDS)
    finally:
        v.stop()
        b.stop()
    return results


class Xvfb:
    def __init__(self):
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            # -noreset: the server would otherwise reset whenever its last client goes, and refuse a program
            # that connects meanwhile.
            ["Xvfb", "-displayfd", str(write_end), "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        ready, _, _ = select.select([read_end], [], [], 10)
        number = os.read(read_end, 16).decode().strip() if ready else ""
        os.close(read_end)
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


# ---------------------------------------------------------------------------------------------------
# A second start and `vaziv --send` through a running bar


def run_to_exit(argv, env):
    """Runs a program with its output thrown away; returns its wall time from exec to exit in ns and its
    exit status."""
    started = time.monotonic()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=[
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
        (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    _, status = os.waitpid(pid, 0)
    return (time.monotonic() - started) * 1e9, os.waitstatus_to_exitcode(status)


def bar_instance(build, env, workdir, platform_name, display=None):
    """A bar logged in at the local service runs; interleaved in each round: a bare window's start to its
    first paint, a second start of the program until it has raised the bar and ended, `vaziv --send` until
    it has the bar's answer, and the bare client sending the same request bytes on the bar's socket."""
    vaziv = os.path.join(build, "vaziv")
    bare = os.path.join(build, "bench", "bare_window")
    bare_send = os.path.join(build, "bench", "bare_send")
    run_env = start_env(env, workdir, platform_name, display)
    # A login the service knows, stored for the bar as a login in it would store it.
    logins = tempfile.mktemp(prefix="logins-", dir=workdir)
    with os.fdopen(os.open(logins, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
        f.write(f"{env['VAZIV_CONSUMER_KEY']} bench-token bench-token-secret\n")
    service = LocalService(build, env, workdir, logins=logins)
    run_env.update(VAZIV_API_BASE=service.base, VAZIV_WEB_BASE=service.base)
    figures = {k: [] for k in ("bare_window", "second_start", "send", "bare_send")}
    bar = None
    try:
        sealed = subprocess.run([os.path.join(build, "bench", "seal_login"), "--key-file"], env=run_env,
                                capture_output=True, text=True)
        if sealed.returncode != 0:
            sys.exit("bench: cannot store the login: " + sealed.stderr.strip())
        bar = Program([vaziv], run_env)
        key = "offscreen" if platform_name == "offscreen" else "x11-" + display.lstrip(":").split(".")[0]
        socket_path = os.path.join(run_env["XDG_RUNTIME_DIR"], "vaziv", "bar-" + key)
        counter = [0]

        def text():
            # The service refuses the same text twice in a row; every post has one of the same length.
            counter[0] += 1
            return f"a post through the bar, number {counter[0]:05d}"

        def request(t):
            return json.dumps({"request": "send", "text": t}, separators=(",", ":"))

        # Each contender once, checked, before the timing.
        for argv in ([vaziv], [vaziv, "--send", text()]):
            out = subprocess.run(argv, env=run_env, capture_output=True, text=True, timeout=60)
            if out.returncode != 0:
                sys.exit(f"bench: {' '.join(argv[1:]) or 'a second start'} failed: {out.stderr.strip()}")
        out = subprocess.run([bare_send, socket_path, request(text())], env=run_env, capture_output=True,
                             timeout=60)
        if out.returncode != 0:
            sys.exit("bench: the bare client had no answer from the bar")
        for _ in range(INSTANCE_ROUNDS):
            window = Program([bare], run_env)
            figures["bare_window"].append(window.shown_after * 1e9)
            window.stop()
            for name, argv in (("second_start", [vaziv]), ("send", [vaziv, "--send", text()]),
                               ("bare_send", [bare_send, socket_path, request(text())])):
                ns, status = run_to_exit(argv, run_env)
                if status != 0:
                    sys.exit(f"bench: {name} ended with {status}")
                figures[name].append(ns)
    finally:
        if bar:
            bar.stop()
        service.stop()
    result = {k: median_of(v) for k, v in figures.items()}
    result["ratio/second_start"] = median_of(
        [a / b for a, b in zip(figures["second_start"], figures["bare_window"])])
    result["ratio/send"] = median_of([a / b for a, b in zip(figures["send"], figures["bare_send"])])
    return result


def instance_rows(t, platform_name, f):
    area = f"second start with a bar running, {platform_name}"
    t.row(area, "exec → bar raised, process ended", duration(f["second_start"]),
          f"bare window's first paint {duration(f['bare_window'])}", f["ratio/second_start"], "≤ 0.25",
          f["ratio/second_start"] <= 0.25, "within 0.25× a bare window's first paint")
    area = f"vaziv --send through the running bar, {platform_name}"
    t.row(area, "exec → exit, posted on loopback", duration(f["send"]),
          f"bare client, same request on the socket {duration(f['bare_send'])}", f["ratio/send"], "≤ 1.2",
          f["ratio/send"] <= 1.2, "within 1.2× the bare client")


# ---------------------------------------------------------------------------------------------------
# The table


def duration(ns):
    if ns >= 1e6:
        return f"{ns / 1e6:.1f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} µs" if ns < 1e4 else f"{ns / 1e3:.0f} µs"
    return f"{ns:.0f} ns"


def mib(n):
    return f"{n / 2**20:.1f} MiB"


class Table:
    def __init__(self):
        self.rows = []
        self.verdicts = []

    def row(self, area, measure, ours, reference="", ratio=None, target="", holds=None, goal=""):
        ratio_text = "" if ratio is None else f"{ratio:.2f}"
        verdict = "" if holds is None else ("yes" if holds else "**no**")
        self.rows.append((area, measure, ours, reference, ratio_text, target, verdict))
        if holds is not None:
            self.verdicts.append((f"{area}: {goal}", holds))

    def text(self):
        header = ("area", "measure", "Vaziv", "reference", "ratio", "target", "holds")
        lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
        lines += ["| " + " | ".join(r) + " |" for r in self.rows]
        return "\n".join(lines)


def tls_rows(t, tls):
    first, later = tls["post_tls/vaziv_first"], tls["post_tls/vaziv_later"]
    t.row("post over TLS, first", "time per post, no session kept", duration(first),
          f"QSslSocket floor {duration(tls['post_tls/qsslsocket_first'])}", tls["ratio/first_floor"],
          "≤ 1.3", tls["ratio/first_floor"] <= 1.3, "within 1.3× the QSslSocket floor")
    t.row("post over TLS, first", "", "", f"requests-oauthlib {duration(tls['post_tls/requests_oauthlib'])}",
          tls["ratio/first_requests"], "≤ 0.33 (3× faster)", tls["ratio/first_requests"] <= 1 / 3,
          "3× faster than requests-oauthlib")
    t.row("post over TLS, later", "time per post, session resumed", duration(later),
          f"QSslSocket floor, resumed {duration(tls['post_tls/qsslsocket_later'])}", tls["ratio/later_floor"],
          "≤ 1.3", tls["ratio/later_floor"] <= 1.3, "within 1.3× the QSslSocket floor")
    t.row("post over TLS, later", "", "", f"our first post {duration(first)}", tls["ratio/later_first"],
          "≤ 0.67 (1.5× faster)", tls["ratio/later_first"] <= 1 / 1.5, "1.5× faster than the first post")
    t.row("post over TLS, later", "", "", f"requests-oauthlib {duration(tls['post_tls/requests_oauthlib'])}",
          tls["ratio/later_requests"], "≤ 0.33 (3× faster)", tls["ratio/later_requests"] <= 1 / 3,
          "3× faster than requests-oauthlib")
    t.row("post over TLS, floor", "resumed / first", duration(tls["post_tls/qsslsocket_later"]),
          f"QSslSocket first {duration(tls['post_tls/qsslsocket_first'])}", tls["ratio/floor_later_first"])


def signing_rows(t, sign, post, tls):
    shapes = (("request_token", "request token"), ("access_token", "access token"),
              ("status_update", "status update (140 mixed)"))
    for key, label in shapes:
        ours = sign[f"sign/{key}/vaziv"]
        floor_qt = sign[f"sign/{key}/hmac_qt"]
        floor_ssl = sign[f"sign/{key}/hmac_openssl"]
        floor = min(floor_qt, floor_ssl)
        floor_name = "OpenSSL" if floor_ssl <= floor_qt else "Qt"
        area = f"signing, {label}"
        t.row(area, "sign one request", duration(ours), f"HMAC floor ({floor_name}) {duration(floor)}",
              ours / floor, "≤ 1.5", ours / floor <= 1.5, "within 1.5× the HMAC floor")
        t.row(area, "", "", f"one Qt HMAC-SHA1 {duration(floor_qt)}", ours / floor_qt)
        t.row(area, "", "", f"liboauth {duration(sign[f'sign/{key}/liboauth'])}",
              ours / sign[f"sign/{key}/liboauth"], "< 1", ours < sign[f"sign/{key}/liboauth"],
              "faster than liboauth")
        t.row(area, "", "", f"QOAuth1Signature {duration(sign[f'sign/{key}/qoauth1signature'])}",
              ours / sign[f"sign/{key}/qoauth1signature"], "< 1",
              ours < sign[f"sign/{key}/qoauth1signature"], "faster than QOAuth1Signature")
    enc = sign["encode/mixed140/vaziv"]
    t.row("PercentEncode, 140 mixed", "encode", duration(enc),
          f"QUrl::toPercentEncoding {duration(sign['encode/mixed140/qurl'])}", enc / sign["encode/mixed140/qurl"])
    t.row("PercentEncode, 140 mixed", "", "", f"liboauth {duration(sign['encode/mixed140/liboauth'])}",
          enc / sign["encode/mixed140/liboauth"])

    for kind, prefix, area in (("post", "ratio", "post end to end"),
                               ("post2", "ratio2", "post end to end, today's interface")):
        ours = post[f"{kind}/vaziv"]
        t.row(area, "time per post", duration(ours),
              f"socket floor {duration(post[f'{kind}/socket_floor'])}", post[f"{prefix}/socket_floor"], "≤ 1.3",
              post[f"{prefix}/socket_floor"] <= 1.3, "within 1.3× the socket floor")
        t.row(area, "", "", f"QTcpSocket {duration(post[f'{kind}/qtcpsocket'])}", post[f"{prefix}/qtcpsocket"])
        peer = post[f"{kind}/requests_oauthlib"]
        t.row(area, "", "", f"requests-oauthlib {duration(peer)}", post[f"{prefix}/requests_oauthlib"],
              "≤ 0.2 (5× faster)", post[f"{prefix}/requests_oauthlib"] <= 0.2, "5× faster than requests-oauthlib")
    if tls:
        tls_rows(t, tls)


MEDIA_ROUNDS = 5


OUTBOX_ROUNDS = 5


def outbox(build, env):
    """One save of the draft (fsync included) against bare system calls; an entry's save; a key's cost."""
    log("the outbox: a save and a key")
    figures = {}
    cwd = os.path.join(build, "bench")
    for _ in range(OUTBOX_ROUNDS):
        exe = os.path.join(build, "bench", "bench_outbox")
        out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=3",
                              "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.2"],
                             env=env, cwd=cwd, capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit(f"bench: bench_outbox failed:\n{out.stderr}")
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
        for b in json.loads(out.stdout)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            if b.get("error_occurred"):
                sys.exit(f"bench: {b['run_name']}: {b.get('error_message')}")
            name = b["run_name"].rsplit("/", 1)[0] if b["run_name"].endswith("_time") else b["run_name"]
            # Saves wait on the disk: wall time. The key is all on the thread: CPU time.
            value = b["cpu_time"] if name.startswith("outbox/key") else b["real_time"]
            figures.setdefault(name, []).append(value * scale[b["time_unit"]])
    shutil.rmtree(os.path.join(cwd, "outbox-bench"), ignore_errors=True)
    return {name: median_of(v) for name, v in figures.items()}


def outbox_rows(t, o):
    ours, bare = o["outbox/save_draft/vaziv"], o["outbox/save_draft/bare"]
    t.row("outbox, one save of a 280-character draft", "write, fsync, rename, fsync of the folder",
          duration(ours), f"bare system calls, same bytes {duration(bare)}", ours / bare, "≤ 2",
          ours / bare <= 2, "a save within 2× the bare one")
    t.row("outbox, one entry's save as a post starts", "the same steps", duration(o["outbox/save_entry/vaziv"]))
    pic, bare_pic = o["outbox/save_picture/vaziv"], o["outbox/save_picture/bare"]
    t.row("outbox, a post with a 4 MB picture as it starts", "the picture's copy and its entry, each synced",
          duration(pic), f"the picture's bytes saved with bare system calls {duration(bare_pic)}", pic / bare_pic)
    key = o["outbox/key/vaziv"]
    t.row("outbox, per key while typing", "no save: a clock reading", duration(key), "", None, "≤ 1 µs",
          key <= 1e3, "a key costs the outbox under 1 µs")


def media(build, env, workdir):
    """A 4 MB JPEG uploaded against curl with the same bytes; a phone photo's metadata cut and its
    orientation turned against a bare decode and encode and a bare copy; a 12-megapixel photo shrunk to
    1,000,000 bytes against the way it was shrunk before."""
    log("pictures: upload, metadata cut, turn, shrink")
    exe = os.path.join(build, "bench", "bench_media")
    pixels = subprocess.run([exe, "--pixel-difference"], env=env, capture_output=True, text=True)
    if pixels.returncode != 0:
        sys.exit(f"bench: bench_media --pixel-difference failed:\n{pixels.stderr}")
    words = pixels.stdout.split()
    service = LocalService(build, env, workdir)
    env = dict(env, VAZIV_API_BASE=service.base, VAZIV_WEB_BASE=service.base)
    names = ("upload/vaziv", "upload/curl", "prepare/strip", "prepare/turn", "prepare/decode_encode",
             "prepare/copy", "shrink/vaziv", "shrink/today")
    figures = {name: [] for name in names}
    try:
        for _ in range(MEDIA_ROUNDS):
            runs = google_benchmark(exe, env, "--benchmark_repetitions=3",
                                    "--benchmark_enable_random_interleaving=true", "--benchmark_min_time=0.3")
            for name, r in runs.items():
                figures[name].append(median_of([real for real, _ in r]))
    finally:
        service.stop()
    result = {name: median_of(v) for name, v in figures.items()}

    def ratio(ours, theirs):
        return median_of([a / b for a, b in zip(figures[ours], figures[theirs])])
    result["ratio/upload"] = ratio("upload/vaziv", "upload/curl")
    result["ratio/strip"] = ratio("prepare/strip", "prepare/decode_encode")
    result["ratio/strip_copy"] = ratio("prepare/strip", "prepare/copy")
    result["ratio/turn"] = ratio("prepare/turn", "prepare/decode_encode")
    result["ratio/shrink"] = ratio("shrink/vaziv", "shrink/today")
    result["pixels/strip"] = int(words[1])
    result["pixels/turn"] = int(words[3])
    result["pixels/turned_back"] = int(words[5])
    return result


def media_rows(t, m):
    t.row("picture upload, 4 MB JPEG", "time per upload", duration(m["upload/vaziv"]),
          f"curl, same multipart bytes {duration(m['upload/curl'])}", m["ratio/upload"], "≤ 1.3",
          m["ratio/upload"] <= 1.3, "within 1.3× curl")
    t.row("picture, 4 MB phone JPEG, upright", "metadata cut", duration(m["prepare/strip"]),
          f"bare decode and encode {duration(m['prepare/decode_encode'])}", m["ratio/strip"], "≤ 0.05",
          m["ratio/strip"] <= 0.05, "within 0.05× a decode and encode")
    t.row("picture, 4 MB phone JPEG, upright", "", "", f"bare copy of its bytes {duration(m['prepare/copy'])}",
          m["ratio/strip_copy"], "≤ 5", m["ratio/strip_copy"] <= 5, "within 5× a copy")
    t.row("picture, 4 MB phone JPEG, upright", "largest pixel difference", str(m["pixels/strip"]), "", None, "0",
          m["pixels/strip"] == 0, "the original's pixels")
    t.row("picture, the same with orientation 6", "metadata cut, turned without loss", duration(m["prepare/turn"]),
          f"bare decode and encode {duration(m['prepare/decode_encode'])}", m["ratio/turn"], "≤ 0.3",
          m["ratio/turn"] <= 0.3, "within 0.3× a decode and encode")
    t.row("picture, the same with orientation 6", "largest pixel difference, turned back", str(m["pixels/turned_back"]),
          "", None, "0", m["pixels/turned_back"] == 0, "the original's coefficients, turned")
    t.row("picture, the same with orientation 6", "largest pixel difference, upright", str(m["pixels/turn"]),
          "Qt's decode of the original, turned", None)
    t.row("picture, 12 MP photo shrunk to 1,000,000 bytes", "scaled decode, encoded", duration(m["shrink/vaziv"]),
          f"the way before (whole decode, quality steps) {duration(m['shrink/today'])}", m["ratio/shrink"], "≤ 0.6",
          m["ratio/shrink"] <= 0.6, "within 0.6× the way before")


def build_table(sign, post, starts, idles, tls=None, count=None):
    t = Table()
    if sign is not None:
        signing_rows(t, sign, post, tls)
    if count is not None:
        count_rows(t, count)
    for platform_name, figures in starts.items():
        times, memory, time_ratio, memory_ratio = figures[:4]
        area = f"start-up, {platform_name}"
        t.row(area, "exec → window shown", duration(times["vaziv"]), f"bare window {duration(times['bare'])}",
              time_ratio["bare"], "≤ 1.10", time_ratio["bare"] <= 1.10,
              "time within 1.10× the bare window")
        t.row(area, "", "", f"bare + input line {duration(times['bare_line'])}",
              time_ratio["bare_line"])
        t.row(area, "", "", f"bare + line + our libraries {duration(times['bare_line_libs'])}",
              time_ratio["bare_line_libs"])
        t.row(area, "", "", f"Vaziv with libsecret linked, as before {duration(times['vaziv_libsecret'])}",
              time_ratio["vaziv_libsecret"])
        if "before" in times:
            t.row(area, "", "", f"the earlier build {duration(times['before'])}", time_ratio["before"], "≤ 1.05",
                  time_ratio["before"] <= 1.05, "time no worse than the earlier build (5 % for noise)")
        t.row(area, "peak resident memory", mib(memory["vaziv"]), f"bare window {mib(memory['bare'])}",
              memory_ratio["bare"], "≤ 1.10", memory_ratio["bare"] <= 1.10,
              "memory within 1.10× the bare window")
        t.row(area, "", "", f"bare + input line {mib(memory['bare_line'])}",
              memory_ratio["bare_line"])
        t.row(area, "", "", f"bare + line + our libraries {mib(memory['bare_line_libs'])}",
              memory_ratio["bare_line_libs"])
        t.row(area, "", "", f"Vaziv with libsecret linked, as before {mib(memory['vaziv_libsecret'])}",
              memory_ratio["vaziv_libsecret"])
        if "before" in memory:
            t.row(area, "", "", f"the earlier build {mib(memory['before'])}", memory_ratio["before"], "≤ 1.05",
                  memory_ratio["before"] <= 1.05, "memory no worse than the earlier build (5 % for noise)")
        if len(figures) > 4:
            keyring_time, keyring_memory = figures[4], figures[5]
            area = f"start-up with a keyring-sealed login, {platform_name}"
            t.row(area, "exec → window shown", duration(times["vaziv_keyring"]),
                  f"bare window {duration(times['bare'])}", keyring_time["bare"], "≤ 1.10",
                  keyring_time["bare"] <= 1.10, "time within 1.10× the bare window")
            if "before_keyring" in times:
                t.row(area, "", "", f"the earlier build {duration(times['before_keyring'])}",
                      keyring_time["before_keyring"], "≤ 1.05", keyring_time["before_keyring"] <= 1.05,
                      "time no worse than the earlier build (5 % for noise)")
            t.row(area, "peak resident memory", mib(memory["vaziv_keyring"]), f"bare window {mib(memory['bare'])}",
                  keyring_memory["bare"], "≤ 1.10", keyring_memory["bare"] <= 1.10,
                  "memory within 1.10× the bare window")
            if "before_keyring" in memory:
                t.row(area, "", "", f"the earlier build {mib(memory['before_keyring'])}",
                      keyring_memory["before_keyring"], "≤ 1.05", keyring_memory["before_keyring"] <= 1.05,
                      "memory no worse than the earlier build (5 % for noise)")

    states = {"start": f"the first {IDLE_SECONDS} s after the first paint, not focused", "shown": "as shown", "focused": "input line focused", "elsewhere": "another window focused"}
    for platform_name, results in idles.items():
        for state, figures in results.items():
            wake, cpu = figures["vaziv"]
            area = f"idle {IDLE_SECONDS} s, {platform_name}, {states[state]}"
            reference = ""
            if "bare" in figures:
                reference = f"bare window {figures['bare'][0]} wake-ups, {figures['bare'][1]:.1f} ms CPU"
            t.row(area, "wake-ups, CPU", f"{wake} wake-ups, {cpu:.1f} ms CPU", reference, None, "0 wake-ups",
                  wake == 0, "no wake-up")
    return t


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--out", help="also write the table to this file")
    parser.add_argument("--tls-only", action="store_true", help="only the posts over TLS")
    parser.add_argument("--only", choices=["startup", "idle", "count", "media", "outbox", "far", "instance"],
                        help="run only the start-up rows, the idle rows, the count's, the pictures', the outbox's, "
                             "the far post's or those of a second start and a send through a running bar")
    parser.add_argument("--before", metavar="BUILD_DIR",
                        help="also start the program of this earlier build, for the start-up rows")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    before = os.path.join(os.path.abspath(args.before), "vaziv") if args.before else None

    m = machine()
    workdir = tempfile.mkdtemp(prefix="vaziv-bench-")
    env = dict(os.environ, VAZIV_CONSUMER_KEY=alnum(22), VAZIV_CONSUMER_SECRET=alnum(43))
    for name in ("VAZIV_API_BASE", "VAZIV_WEB_BASE"):
        env.pop(name, None)
    everything = args.only is None
    try:
        if args.tls_only:
            t = Table()
            tls_rows(t, posting_tls(build, env, workdir))
            print(t.text())
            return
        if args.only == "count":
            t = Table()
            count_rows(t, counting(build, env))
            print(t.text())
            return
        if args.only == "outbox":
            t = Table()
            outbox_rows(t, outbox(build, env))
            print(t.text())
            return
        if args.only == "far":
            t = Table()
            far_rows(t, posting_far(build, env, workdir))
            print(t.text())
            return
        if args.only == "instance":
            t = Table()
            log("a second start and a send through a running bar, offscreen")
            instance_rows(t, "offscreen", bar_instance(build, env, workdir, "offscreen"))
            print(t.text(), flush=True)
            if shutil.which("Xvfb"):
                log("a second start and a send through a running bar, Xvfb")
                xvfb = Xvfb()
                try:
                    instance_rows(t, "Xvfb", bar_instance(build, env, workdir, "xcb", xvfb.display))
                finally:
                    xvfb.stop()
            print(t.text())
            return
        if args.only == "media":
            t = Table()
            media_rows(t, media(build, env, workdir))
            print(t.text())
            return
        pictures = media(build, env, workdir) if everything else None
        saves = outbox(build, env) if everything else None
        sign = signing(build, env) if everything else None
        count = counting(build, env) if everything else None
        post = posting(build, env, workdir) if everything else None
        tls = posting_tls(build, env, workdir) if everything else None
        far = posting_far(build, env, workdir) if everything else None

        starts, idles, instances = {}, {}, {}

        def start_ups(platform_name, display=None):
            run_env = start_env(env, workdir, platform_name, display)
            keyring = Keyring(build, start_env(env, workdir, platform_name, display))
            try:
                return start_up(build, run_env, keyring.env, before), run_env
            finally:
                keyring.stop()

        startups = args.only != "idle"
        idling = everything or args.only == "idle"
        log("start-up and idle, offscreen")
        if startups:
            starts["offscreen"], offscreen = start_ups("offscreen")
        else:
            offscreen = start_env(env, workdir, "offscreen")
        if idling:
            idles["offscreen"] = idle(build, offscreen, x11=False)
        if shutil.which("Xvfb"):
            log("start-up and idle, Xvfb")
            xvfb = Xvfb()
            try:
                if startups:
                    starts["Xvfb"], x_env = start_ups("xcb", xvfb.display)
                else:
                    x_env = start_env(env, workdir, "xcb", xvfb.display)
                if idling:
                    idles["Xvfb"] = idle(build, x_env, x11=True)
                if everything:
                    log("a second start and a send through a running bar, Xvfb")
                    instances["Xvfb"] = bar_instance(build, env, workdir, "xcb", xvfb.display)
            finally:
                xvfb.stop()
        else:
            log("no Xvfb: start-up and idle under the offscreen platform only")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    table = build_table(sign, post, starts, idles, tls, count)
    if far:
        far_rows(table, far)
    if pictures:
        media_rows(table, pictures)
    if saves:
        outbox_rows(table, saves)
    for platform_name, figures in instances.items():
        instance_rows(table, platform_name, figures)
    header = (f"Vaziv benchmarks, {m['date']}: {m['cpu']}, {m['cores']} cores, {m['memory_gib']} GiB, "
              f"Linux {m['kernel']}, Qt {m['qt']}, load {m['load']:.2f} at the start.\n"
              f"Ratio = Vaziv / reference. Signing, encoding and the count: CPU time, medians of {SIGN_REPETITIONS} "
              f"randomly interleaved repetitions. Posts and start-up: wall time (memory: peak RSS), the ratio "
              f"taken within each of {POST_ROUNDS}, {TLS_ROUNDS} (TLS) and {START_RUNS} interleaved rounds, then the median.\n")
    held = sum(1 for _, h in table.verdicts if h)
    summary = f"\nTargets held: {held} of {len(table.verdicts)}."
    missed = [name for name, h in table.verdicts if not h]
    if missed:
        summary += " Missed: " + "; ".join(missed) + "."
    text = header + "\n" + table.text() + "\n" + summary + "\n"
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
