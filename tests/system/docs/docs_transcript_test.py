#!/usr/bin/env python3
"""Runs the command transcripts of the documents against a private device
and compares what each command prints with what the document shows.

A transcript is an indented code block (four spaces, no blank line inside)
whose first line begins with "$ ": each "$ " line is a command, the lines
after it up to the next command are what it prints (standard output and
standard error together, trailing blanks ignored). A line "..." stands for
any number of lines. Every block runs in a fresh bash in a private folder,
with a device of its own: a private bus (CBUS_ADDRESS), the settings web
service stand-in and kescfg (no access rules), the build's programs first in
PATH. Commands of one block share the shell, so an export holds for the
commands after it. Other code blocks are left alone.

    docs_transcript_test.py --build BUILD --source SRC FILE...
    docs_transcript_test.py --build BUILD --source SRC --update FILE...

--update writes what the commands print now into the documents (commands
whose documented output holds "..." are left as they are); read the diff
before committing it. Exit status 1 when an example drifted.
"""

import argparse
import difflib
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

MARK = "@@kes-transcript-command-{}@@"
INDENT = "    "


class Command:
    def __init__(self, line_no, text):
        self.line_no = line_no  # 0-based line of the "$ " line
        self.text = text
        self.expected = []  # documented output lines, indent removed


class Block:
    def __init__(self, path, first, last):
        self.path = path
        self.first = first  # 0-based, inclusive
        self.last = last  # exclusive
        self.commands = []


def transcripts(path, lines):
    blocks = []
    i = 0
    while i < len(lines):
        if lines[i].startswith(INDENT + "$ ") and (i == 0 or lines[i - 1].strip() == ""):
            j = i
            while j < len(lines) and lines[j].startswith(INDENT):
                j += 1
            block = Block(path, i, j)
            for k in range(i, j):
                text = lines[k][len(INDENT):]
                if text.startswith("$ "):
                    block.commands.append(Command(k, text[2:]))
                else:
                    block.commands[-1].expected.append(text)
            blocks.append(block)
            i = j
        else:
            i += 1
    return blocks


def matches(expected, got):
    """True when got fits expected, where a "..." line fits any run of lines."""
    if not expected:
        return not got
    if expected[0] == "...":
        return any(matches(expected[1:], got[k:]) for k in range(len(got) + 1))
    return bool(got) and expected[0] == got[0] and matches(expected[1:], got[1:])


class Device:
    """A private bus, the settings web service stand-in and kescfg."""

    def __init__(self, build, source, work, env):
        self.procs = []
        self.work = work
        self.env = env
        bus_pid = os.path.join(work, "bus.pid")
        out = subprocess.run([os.path.join(source, "devices/bus/vorn-bus-start"), bus_pid],
                             env=env, capture_output=True, text=True, check=True)
        self.bus_pid_file = bus_pid
        env["CBUS_ADDRESS"] = out.stdout.strip()
        settings = os.path.join(work, "settings.txt")
        with open(settings, "w") as f:
            f.write("net/mode=off\n")
        log = open(os.path.join(work, "settings.log"), "w")
        self.procs.append(subprocess.Popen(
            emulated(env, [os.path.join(build, "bin/settings-service"), "--port", "0",
                           "--file", settings, "--webdav"]),
            env=env, stdout=log, stderr=subprocess.STDOUT))
        port = wait_for(lambda: re.search(r"listening on 127\.0\.0\.1:(\d+)",
                                          read(os.path.join(work, "settings.log"))))
        if not port:
            raise RuntimeError("the settings service did not start: "
                               + read(os.path.join(work, "settings.log")))
        env["KESCFG_SETTINGS_URL"] = "http://127.0.0.1:%s/setting/" % port.group(1)
        log = open(os.path.join(work, "kescfg.log"), "w")
        self.procs.append(subprocess.Popen(emulated(env, [os.path.join(build, "bin/kescfg")]),
                                           env=env, stdout=log, stderr=subprocess.STDOUT))
        if not wait_for(lambda: self.provided()):
            raise RuntimeError("kescfg does not serve: " + read(os.path.join(work, "kescfg.log")))

    def provided(self):
        r = subprocess.run(["dbus-send", "--bus=" + self.env["CBUS_ADDRESS"], "--print-reply",
                            "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.NameHasOwner",
                            "string:org.vorn.Cbus.Prefix._kes_config._"],
                           capture_output=True, text=True)
        return "boolean true" in r.stdout

    def stop(self):
        for p in self.procs:
            p.kill()
            p.wait()
        try:
            os.kill(int(read(self.bus_pid_file).strip()), 9)
        except (OSError, ValueError):
            pass


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(pred, seconds=30.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        got = pred()
        if got:
            return got
        time.sleep(0.025)
    return None


def emulated(env, argv):
    """The build's programs through KES_EMULATOR when it is set (an emulated
    build on a kernel without a binfmt_misc entry)."""
    emu = env.get("KES_EMULATOR", "")
    return shlex.split(emu) + argv if emu else argv


def run_block(block, build, source, base_env):
    work = tempfile.mkdtemp(prefix="kes-docs-")
    env = dict(base_env)
    os.chmod(work, 0o700)
    env.update({
        "HOME": work,
        "TERM": "dumb",
        "LANG": "C.UTF-8",
        "LC_ALL": "C.UTF-8",
        "VORN_LOG": "stderr",
        "VORN_RUN_DIR": os.path.join(work, "run"),
        "KESCFG_ACCESS_FILE": os.path.join(work, "no-access-rules.conf"),
        "BOOTBANK_META_DEVICE": os.path.join(work, "no-meta-device"),
        "BOOTBANK_BOOT_DEVICE": os.path.join(work, "no-boot-device"),
    })
    bindir = os.path.join(build, "bin")
    if env.get("KES_EMULATOR"):
        # Each program of the build through the emulator, by its own name.
        bindir = os.path.join(work, "bin")
        os.mkdir(bindir)
        for name in os.listdir(os.path.join(build, "bin")):
            wrapper = os.path.join(bindir, name)
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\nexec %s %s \"$@\"\n"
                        % (env["KES_EMULATOR"], shlex.quote(os.path.join(build, "bin", name))))
            os.chmod(wrapper, 0o755)
    env["PATH"] = bindir + ":" + env.get("PATH", "/usr/bin:/bin")
    device = None
    try:
        device = Device(build, source, work, env)
        script = ""
        for n, c in enumerate(block.commands):
            script += "printf '\\n%s\\n'\n%s\n" % (MARK.format(n), c.text)
        r = subprocess.run(["bash", "-c", script], cwd=work, env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        got = []
        for n in range(len(block.commands)):
            start = out.find("\n" + MARK.format(n) + "\n")
            if start < 0:
                got.append(["(the command was not reached; the shell ended before it)"])
                continue
            start += len(MARK.format(n)) + 2
            end = out.find("\n" + MARK.format(n + 1) + "\n", start)
            text = out[start:] if end < 0 else out[start:end]
            lines = [l.rstrip() for l in text.split("\n")]
            while lines and lines[-1] == "":
                lines.pop()
            got.append(lines)
        return got
    finally:
        if device:
            device.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--update", action="store_true")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    source = os.path.abspath(args.source)
    base_env = dict(os.environ)
    drifted = 0
    ran = 0
    for name in args.files:
        path = os.path.join(source, name)
        with open(path) as f:
            lines = f.read().split("\n")
        blocks = transcripts(name, lines)
        # Replaced from the last block up, so the line numbers before stay right.
        for block in reversed(blocks):
            got = run_block(block, build, source, base_env)
            for c, g in reversed(list(zip(block.commands, got))):
                ran += 1
                want = [l.rstrip() for l in c.expected]
                if matches(want, g):
                    continue
                if args.update and "..." not in want:
                    lines[c.line_no + 1:c.line_no + 1 + len(c.expected)] = [
                        (INDENT + l) if l else INDENT.rstrip() for l in g]
                    print("updated %s:%d  $ %s" % (name, c.line_no + 1, c.text))
                    continue
                drifted += 1
                print("DRIFTED %s:%d  $ %s" % (name, c.line_no + 1, c.text))
                for d in difflib.unified_diff(want, g, "as documented", "as it runs now",
                                              lineterm="", n=2):
                    print("    " + d)
        if args.update:
            with open(path, "w") as f:
                f.write("\n".join(lines))
        if not blocks:
            print("%s holds no transcript" % name)
            drifted += 1
    if drifted:
        print("\n%d documented example(s) no longer print what the documents show. Mend the"
              " program, or, when the new output is right, refresh the documents with\n"
              "    python3 %s --build %s --source %s --update %s\n"
              "and read the diff before committing it." %
              (drifted, os.path.relpath(__file__, source) if __file__.startswith(source)
               else __file__, args.build, args.source, " ".join(args.files)))
        return 1
    print("%d documented commands print what the documents show" % ran)
    return 0


if __name__ == "__main__":
    sys.exit(main())
