#!/usr/bin/env python3
"""The memory the program holds in all its processes, window open and hidden in the tray.

    bench/tray_memory.py [--build DIR] [--settle SECONDS]

Starts build/src/korvanel under its own Xvfb with a throwaway HOME (XDG folders and TMPDIR
inside it, the cloud on a loopback port where nothing listens), then reads the proportional set
size (PSS, from /proc/PID/smaps_rollup) and the resident size of the program and every process
below it (the web engine's):
  - with the window open and its page loaded;
  - after hiding it (SIGRTMIN+1, which the program obeys under --automation, as the tray hides it);
  - after showing it again (SIGRTMIN+2);
  - in a second start with --minimized, as the start-at-log-in entry starts it.
The hidden figures stand beside the target of 200 MiB in all processes, for both measures. Everything it starts is
ended by its pid; the throwaway HOME is removed.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TARGET_MIB = 200


def descendants(pid):
    """The pid and every process below it, from /proc/PID/task/*/children."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            for task in os.listdir(f"/proc/{current}/task"):
                with open(f"/proc/{current}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass
    return found


def memory(pid):
    """(PSS KiB, RSS KiB, names) summed over the tree below `pid`."""
    pss = rss = 0
    names = []
    for p in descendants(pid):
        try:
            own_pss = own_rss = 0
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    key, _, rest = line.partition(":")
                    if key == "Pss":
                        own_pss = int(rest.split()[0])
                    elif key == "Rss":
                        own_rss = int(rest.split()[0])
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        pss += own_pss
        rss += own_rss
        names.append(f"{name} {own_pss / 1024:.0f}/{own_rss / 1024:.0f}")
    return pss, rss, names


def web_processes(pid):
    return [n for n in memory(pid)[2] if n.startswith("WebKitWebProces ")]


def wait_until(what, probe, limit, program=None):
    end = time.time() + limit
    while time.time() < end:
        if program is not None and program.poll() is not None:
            raise RuntimeError(f"the program ended with {program.returncode}")
        if probe():
            return True
        time.sleep(0.25)
    print(f"tray_memory: gave up waiting for {what}", file=sys.stderr)
    return False


def line(label, figures, target=False):
    pss, rss, names = figures
    text = (f"tray memory, {label}: PSS {pss / 1024:.0f} MiB, RSS {rss / 1024:.0f} MiB "
            f"in {len(names)} processes (PSS/RSS MiB: {', '.join(sorted(names))})")
    if target:
        verdict = lambda kib: "ok" if kib / 1024 <= TARGET_MIB else "OVER"
        text += f"; target <= {TARGET_MIB} MiB in all processes: PSS {verdict(pss)}, RSS {verdict(rss)}"
    print(text, flush=True)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(here, "..", "build"))
    ap.add_argument("--settle", type=float, default=8.0,
                    help="seconds to let each state settle before reading it")
    a = ap.parse_args()
    program = os.path.abspath(os.path.join(a.build, "src", "korvanel"))
    if not os.access(program, os.X_OK):
        sys.exit(f"tray_memory: {program} not built")

    root = tempfile.mkdtemp(prefix="korvanel-bench-")
    env = dict(os.environ)
    for name, rel in {"HOME": "home", "XDG_DATA_HOME": "home/.local/share",
                      "XDG_CONFIG_HOME": "home/.config", "XDG_CACHE_HOME": "home/.cache",
                      "XDG_STATE_HOME": "home/.local/state", "XDG_RUNTIME_DIR": "runtime",
                      "TMPDIR": "tmp"}.items():
        env[name] = os.path.join(root, rel)
        os.makedirs(env[name], mode=0o700, exist_ok=True)
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    env.pop("WAYLAND_DISPLAY", None)
    env["KORVANEL_CLOUD_BASE_URL"] = "http://127.0.0.1:9"
    data = os.path.join(env["XDG_DATA_HOME"], "com.korvanel.app")
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "signature_meta.json"), "w") as f:
        # A record made just now: the automatic update waits for one a day old.
        json.dump({"last_updated_unix": int(time.time()), "installed_sha256": "0" * 64,
                   "source_url": "http://127.0.0.1:9/signatures", "total_signatures": 0}, f)

    started = []
    try:
        # Xvfb picks a free display and names it on a pipe; one that lost a race for it ends.
        for _ in range(5):
            read_fd, write_fd = os.pipe()
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                     "1280x900x24", "-nolisten", "tcp"], pass_fds=[write_fd],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            started.append(xvfb)
            os.close(write_fd)
            display = os.read(read_fd, 64).decode().strip()
            os.close(read_fd)
            time.sleep(0.5)
            if display and xvfb.poll() is None:
                break
        env["DISPLAY"] = ":" + display

        def start(args):
            log = open(os.path.join(root, "program.log"), "ab")
            child = subprocess.Popen([program, *args], env=env, stdout=log, stderr=log)
            started.append(child)
            return child

        def stop(child):
            child.send_signal(signal.SIGTERM)
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

        app = start(["--automation"])
        if app.poll() is not None or not wait_until("the program", lambda: app.poll() is None, 1):
            raise RuntimeError("the program ended at once")
        wait_until("the page's web process", lambda: web_processes(app.pid), 30, app)
        time.sleep(a.settle)
        line("window open", memory(app.pid))

        app.send_signal(signal.SIGRTMIN + 1)
        wait_until("the web process to end", lambda: not web_processes(app.pid), 30, app)
        time.sleep(a.settle)
        line("window hidden", memory(app.pid), target=True)

        app.send_signal(signal.SIGRTMIN + 2)
        wait_until("the page's web process", lambda: web_processes(app.pid), 30, app)
        time.sleep(a.settle)
        line("window shown again", memory(app.pid))
        stop(app)

        tray = start(["--minimized"])
        time.sleep(a.settle + 4)
        line("started --minimized", memory(tray.pid), target=True)
        stop(tray)
    except BaseException:
        with open(os.path.join(root, "program.log"), errors="replace") as f:
            print(f.read()[-3000:], file=sys.stderr)
        raise
    finally:
        for child in reversed(started):
            if child.poll() is None:
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
