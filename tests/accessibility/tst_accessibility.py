#!/usr/bin/python3
"""The program as a screen reader meets it: through the real AT-SPI bus, on an X server of its own.

Usage: tst_accessibility.py VAZIV LOCAL_SERVICE   (run under tests/support/with-xvfb)

Starts a private session bus (the AT-SPI bus comes up on demand through it), the local service and the
program, walks the accessible tree for names and roles, follows the status line through every state of a
login and two posts, and drives it all with the keys alone (xdotool, so the keys take the X server's own
path). Exits 77, which ctest counts as a skip, only where the machine cannot start the buses.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import warnings

SKIP = 77
PATIENCE = 60.0  # seconds for anything to happen on a loaded machine
PROMPT = "Enter PIN here and click on Send button"


def skip(reason):
    print("SKIP: " + reason, flush=True)
    sys.exit(SKIP)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Lines:
    """Collects a process's output lines on a thread, so nothing blocks on a full pipe."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def find(self, pattern):
        with self.lock:
            for line in self.lines:
                m = re.search(pattern, line)
                if m:
                    return m
        return None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    vaziv, service_exe = sys.argv[1], sys.argv[2]
    if not os.environ.get("DISPLAY"):
        skip("no X display; run under tests/support/with-xvfb")
    for tool in ("dbus-daemon", "xdotool"):
        if not shutil.which(tool):
            skip(tool + " is not installed")
    if not os.path.exists("/usr/libexec/at-spi-bus-launcher"):
        skip("at-spi2-core is not installed")
    try:
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi, GLib
        # Atspi 2.46 calls its action names deprecated but has no other way to read them.
        warnings.simplefilter("ignore", DeprecationWarning)
    except (ImportError, ValueError) as e:
        skip("the AT-SPI bindings are missing (gir1.2-atspi-2.0): %s" % e)

    tmp = tempfile.mkdtemp(prefix="vaziv-a11y-")
    processes = []
    try:
        for sub in ("run", "config", "data"):
            os.makedirs(os.path.join(tmp, sub), mode=0o700)
        os.environ["XDG_RUNTIME_DIR"] = os.path.join(tmp, "run")

        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, text=True)
        processes.append(bus)
        address = bus.stdout.readline().strip()
        if not address:
            skip("the session bus did not start")
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
        if Atspi.init() not in (0, 1):
            skip("the AT-SPI bus did not start")
        desktop = Atspi.get_desktop(0)
        if desktop is None:
            skip("the AT-SPI registry did not answer")

        env = dict(os.environ)
        env.update({
            "VAZIV_CONSUMER_KEY": "AccessibilityTest00001",
            "VAZIV_CONSUMER_SECRET": "AccessibilityTestAccessibilityTest000000001",
            "VAZIV_MAKER_URL": "https://maker.example.org",
            "VAZIV_MAKER_SITE": "maker.example.org",
            "XDG_CONFIG_HOME": os.path.join(tmp, "config"),
            "XDG_DATA_HOME": os.path.join(tmp, "data"),
            "XDG_STATE_HOME": os.path.join(tmp, "state"),
            "VAZIV_NO_SECRET_SERVICE": "1",
            "QT_QPA_PLATFORM": "xcb",
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "BROWSER": "true",  # where a browser would open the authorization page
        })
        service = subprocess.Popen([service_exe, "--port", "0", "--quiet"], env=env,
                                   stdout=subprocess.PIPE, text=True)
        processes.append(service)
        service_out = Lines(service.stdout)
        base = wait_for(lambda: service_out.find(r"listening on (http://127\.0\.0\.1:\d+)"),
                        "the local service to listen").group(1)
        env["VAZIV_API_BASE"] = env["VAZIV_WEB_BASE"] = base

        app_proc = subprocess.Popen([vaziv], env=env)
        processes.append(app_proc)
        run(Atspi, GLib, desktop, app_proc, service, service_out)
        print("PASS", flush=True)
        return 0
    except Failure as e:
        print("FAIL: %s" % e, flush=True)
        return 1
    finally:
        for p in reversed(processes):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


def wait_for(probe, what, pump=None):
    deadline = time.monotonic() + PATIENCE
    while True:
        if pump:
            pump()
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(0.05)


def run(Atspi, GLib, desktop, app_proc, service, service_out):
    context = GLib.MainContext.default()

    def pump():
        while context.pending():
            context.iteration(False)

    def find_app():
        check(app_proc.poll() is None, "the program ended early")
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            if child is not None and child.get_process_id() == app_proc.pid:
                return child
        return None

    app = wait_for(find_app, "the program on the accessibility bus", pump)

    def walk(node, out):
        out.append(node)
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                walk(child, out)
        return out

    def controls():
        found = {}
        for node in walk(app, []):
            found.setdefault(node.get_role(), []).append(node)
        return found

    found = wait_for(lambda: (lambda c: c if Atspi.Role.STATUS_BAR in c else None)(controls()),
                     "the window's controls", pump)
    roles = {role: [n.get_name() for n in nodes] for role, nodes in found.items()}
    summary = ", ".join("%s %s" % (Atspi.Role(r).value_nick, names) for r, names in sorted(roles.items()))
    print("accessible tree: " + summary, flush=True)
    check(roles.get(Atspi.Role.FRAME) == ["Vaziv 0.1 by maker.example.org"], "window: %s" % summary)
    check(sorted(roles.get(Atspi.Role.PUSH_BUTTON, [])) == ["Send", "Setup twitter login"],
          "push buttons: %s" % roles.get(Atspi.Role.PUSH_BUTTON))
    check(roles.get(Atspi.Role.LINK) == ["https://maker.example.org"], "link: %s" % roles.get(Atspi.Role.LINK))
    link = found[Atspi.Role.LINK][0]
    actions = [Atspi.Action.get_action_name(link, i) for i in range(Atspi.Action.get_n_actions(link))]
    check(any(a.lower() == "press" for a in actions), "the link's actions: %s" % actions)
    entries = [n for n in found.get(Atspi.Role.TEXT, []) + found.get(Atspi.Role.ENTRY, [])
               if n.get_name() == "Text to send"]
    check(len(entries) == 1, "no input line named for what it is for: %s" % summary)
    entry = entries[0]
    check(len(found[Atspi.Role.STATUS_BAR]) == 1, "one status line")
    status = found[Atspi.Role.STATUS_BAR][0]

    # Every name the status line announces, in order, as a screen reader would hear them.
    announced = []

    def on_name(event):
        # Qt's bridge sends the object with the event, and a screen reader reads the name it has then.
        if event.source is not None and event.source.get_role() == Atspi.Role.STATUS_BAR:
            event.source.clear_cache()
            announced.append(event.source.get_name())

    listener = Atspi.EventListener.new(on_name)
    listener.register("object:property-change:accessible-name")

    # The new text itself, as it travels with each change.
    inserted = []

    def on_insert(event):
        if event.source is not None and event.source.get_role() == Atspi.Role.STATUS_BAR:
            inserted.append(event.any_data)

    text_listener = Atspi.EventListener.new(on_insert)
    text_listener.register("object:text-changed:insert")

    def status_text():
        status.clear_cache()
        return status.get_name()

    def entry_text():
        entry.clear_cache()
        return entry.get_text(0, -1)

    seen = [0]  # how many of the inserted texts earlier expectations have used

    def shown_since(text):
        # The status as it reads now, or as it read a moment ago: on a busy machine the release of Ctrl+Return
        # can come after the answer and count the emptied line before the status is read here.
        if status_text() == text:
            seen[0] = len(inserted)
            return True
        if text in inserted[seen[0]:] and status_text() == "140 characters left.":
            seen[0] = len(inserted)
            return True
        return False

    def expect_status(text):
        wait_for(lambda: shown_since(text), 'the status "%s" (it reads "%s")' % (text, status.get_name()), pump)

    expect_status("Login required, press settings button")

    # The keyboard alone: the window takes the X focus, then keys go through the X server.
    window = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--pid", str(app_proc.pid)],
                            capture_output=True, text=True, timeout=PATIENCE).stdout.split()
    check(window, "no window of the program on the X server")

    def keys(*args):
        subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=True, timeout=PATIENCE)
        subprocess.run(["xdotool"] + list(args), check=True, timeout=PATIENCE)

    keys("key", "ctrl+l")
    expect_status("Authenticating with Twitter...")
    wait_for(lambda: entry_text() == PROMPT, "the PIN prompt in the input line", pump)
    pin = wait_for(lambda: service_out.find(r"PIN for request token \S+: (\d+)"), "the PIN").group(1)
    keys("type", "--delay", "30", pin)  # the selected prompt gives way to the first digit
    wait_for(lambda: entry_text() == pin, "the PIN in the input line", pump)
    keys("key", "ctrl+Return")
    expect_status("Ready to send.")

    keys("type", "--delay", "30", "hello")
    expect_status("135 characters left.")
    keys("key", "ctrl+Return")
    expect_status("Message sent.")
    check(service_out.find(r"status from \S+: hello$"), "the service did not get the post")
    check(entry_text() == "", "the input line after the post: %r" % entry_text())

    # A post that fails: the service is gone.
    service.terminate()
    service.wait(PATIENCE)
    keys("type", "--delay", "30", "lost?")
    expect_status("135 characters left.")
    keys("key", "ctrl+Return")
    expect_status("Error communicating with Twitter.")
    wait_for(lambda: entry_text() == "lost?", "the failed post's text back in the input line", pump)

    pump()
    # "Sending message.." lasts a moment on loopback: it may be gone before the event is read.
    for text in ("Authenticating with Twitter...", "Ready to send.", "135 characters left.", "Message sent.",
                 "Error communicating with Twitter."):
        # A status the count of the emptied line followed at once is read by its name a moment too late;
        # its own text still travelled with its change (below).
        check(text in announced or (text in inserted and "140 characters left." in announced),
              'the status "%s" was not announced; heard: %s' % (text, announced))
    print("announced: %s" % announced, flush=True)
    expected = ["Authenticating with Twitter...", "Ready to send."]
    expected += ["%d characters left." % n for n in range(139, 134, -1)]
    expected += ["Sending message..", "Message sent."]
    expected += ["%d characters left." % n for n in range(139, 134, -1)]
    expected += ["Sending message..", "Error communicating with Twitter."]
    # The count of the emptied line, when the release of Ctrl+Return comes after the line was emptied by the
    # send or after the login's answer: on a busy machine it may, and then it is said too.
    heard = [text for text in inserted if text != "140 characters left."]
    check(heard == expected, "the status texts as they changed: %s" % inserted)
    listener.deregister("object:property-change:accessible-name")
    text_listener.deregister("object:text-changed:insert")


if __name__ == "__main__":
    sys.exit(main())
