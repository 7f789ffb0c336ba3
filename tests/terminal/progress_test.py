#!/usr/bin/env python3
"""The programs at a real terminal, a tmux pane: while a slow input is read
the pane shows one status line with the share read; after the run it holds
exactly the messages a run without a terminal prints, and the outputs are the
same bytes; with -noprogress no status line shows at any time; a pane
narrower than the input's name still gets the status on one row. With
--off-terminal, the same slow runs with standard error in a pipe and in a
file: not one byte of a status line (no CR, no ESC), only the messages.

usage: progress_test.py [--off-terminal] RANGETHIN RANGECONV RANGEINFO PTX_GEN FAULT_PRELOAD

The reads are slowed by the fault library (read_delay_us) so that a run of a
few seconds needs no input of gigabytes, whatever the machine.
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

SKIP = 77
RUN_SECONDS = 3.5  # the slowed reading of one input
READ_SIZE = 1 << 17  # what the programs read at a time
LONG_FOLDER = "a_folder_with_a_rather_long_name_for_one_site"
PERCENT = re.compile(r"\d+%")


class Failure(Exception):
    pass


@dataclass
class Case:
    label: str
    program: str  # "rangethin", "rangeconv" or "rangeinfo"
    arguments: list
    columns: int
    shows_status: bool
    # Ended by SIGTERM once its status line shows: the line goes with it.
    terminated: bool = False
    # Standard output into this file, for a program that writes there.
    stdout_name: str = None


def cases():
    thin = ["-rf", "0.5", "-cf", "0.5"]
    # The cut input's error comes while its status line shows.
    inputs = ["-in", "cut.ptx", "missing.ptx"]
    return [
        Case("rangethin", "rangethin", thin + inputs, 80, True),
        Case("rangeconv", "rangeconv", ["-threads", "2"] + inputs, 80, True),
        Case("rangethin -noprogress", "rangethin", thin + ["-noprogress"] + inputs, 80, False),
        Case("rangeconv -noprogress", "rangeconv", ["-noprogress", "-binary"] + inputs, 80,
             False),
        Case("rangeconv, name wider than the pane", "rangeconv",
             ["-in", f"{LONG_FOLDER}/big.ptx"], 30, True),
        # The warning at the normal end of the input comes while the status
        # line, as wide as the pane, shows: it must start on a clean row.
        Case("rangethin, warning at the end", "rangethin",
             thin + ["-in", f"{LONG_FOLDER}/big.ptx"], 80, True),
        Case("rangethin, terminated", "rangethin", thin + ["-in", f"{LONG_FOLDER}/big.ptx"], 80,
             True, terminated=True),
        Case("rangeinfo", "rangeinfo", ["-json", "-png", "."] + inputs, 80, True,
             stdout_name="info.json"),
        Case("rangeinfo -noprogress", "rangeinfo", ["-noprogress"] + inputs, 80, False,
             stdout_name="info.txt"),
    ]


def rows_of(text):
    """The rows of a screen or of messages as a screen shows them: no
    trailing blanks, no empty rows at the end."""
    rows = [row.rstrip() for row in text.split("\n")]
    while rows and not rows[-1]:
        rows.pop()
    return rows


def screen_rows(messages, columns):
    """Messages as a pane of that width shows them: long lines wrapped."""
    rows = []
    for line in messages.split("\n")[:-1]:
        rows += [line[at:at + columns] for at in range(0, max(len(line), 1), columns)]
    return [row.rstrip() for row in rows]


def files_below(folder):
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = f.read()
    return found


class Terminal:
    """A private tmux server with one pane of a given size running a command."""

    def __init__(self, work):
        self.socket = os.path.join(work, "tmux.socket")

    def tmux(self, *arguments):
        return subprocess.run(["tmux", "-S", self.socket, "-f", "/dev/null", *arguments],
                              check=True, capture_output=True, text=True,
                              env={k: v for k, v in os.environ.items() if k != "TMUX"}).stdout

    def start(self, command, columns):
        self.tmux("new-session", "-d", "-x", str(columns), "-y", "24", command)

    def screen(self):
        return self.tmux("capture-pane", "-p")

    def stop(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)


def run_case(case, programs, preload, sample, work):
    folder = os.path.join(work, case.label.replace(" ", "_").replace(",", ""))
    plain_dir = os.path.join(folder, "plain")
    pane_dir = os.path.join(folder, "pane")
    for place in (plain_dir, pane_dir):
        os.makedirs(os.path.join(place, LONG_FOLDER))
        os.link(sample, os.path.join(place, "cut.ptx"))
        os.link(sample + ".full", os.path.join(place, LONG_FOLDER, "big.ptx"))
    argv = [programs[case.program], *case.arguments]

    if case.stdout_name:
        with open(os.path.join(plain_dir, case.stdout_name), "wb") as out:
            plain = subprocess.run(argv, cwd=plain_dir, stdout=out, stderr=subprocess.PIPE)
    else:
        plain = subprocess.run(argv, cwd=plain_dir, capture_output=True)
    expected = screen_rows(plain.stderr.decode(), case.columns) + [f"[exit {plain.returncode}]"]

    environment = slowed_environment(preload, RUN_SECONDS, os.path.getsize(sample))
    command = (f"cd {shlex.quote(pane_dir)} || exit; env "
               + " ".join(f"{k}={shlex.quote(v)}" for k, v in environment.items()) + " "
               + " ".join(map(shlex.quote, argv))
               + (f" >{shlex.quote(case.stdout_name)}" if case.stdout_name else "")
               + (' & echo $! >pid; wait $!' if case.terminated else '')
               + '; status=$?; echo "[exit $status]"; echo >../done; exec sleep 600')
    terminal = Terminal(folder)
    screens = []
    killed = False
    try:
        terminal.start(command, case.columns)
        deadline = time.monotonic() + 300
        while True:
            done = os.path.exists(os.path.join(folder, "done"))
            screen = terminal.screen()
            screens.append(screen)
            if done:
                break
            if case.terminated and PERCENT.search(screen) and not killed:
                with open(os.path.join(pane_dir, "pid")) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
                killed = True
                # What stays: the messages so far, not the status line.
                expected = rows_of(screen)[:-1] + [f"[exit {128 + signal.SIGTERM}]"]
            if time.monotonic() > deadline:
                raise Failure(f"{case.label}: no end after 300 s:\n{screen}")
            time.sleep(0.05)
    finally:
        terminal.stop()

    problems = []
    status_rows = []
    for screen in screens[:-1]:
        rows = rows_of(screen)
        marked = [row for row in rows if PERCENT.search(row)]
        if marked:
            # The status line is the last row; everything above it is
            # messages, with nothing of an earlier status line left over.
            if len(marked) > 1 or rows[-1] != marked[0]:
                problems.append(f"status line not alone on the last row:\n{screen}")
            status_rows.append(marked[0])
            rows = rows[:-1]
        # A message is written in pieces: its row may be caught half done.
        if rows and (rows[:-1] != expected[:len(rows) - 1]
                     or not expected[len(rows) - 1].startswith(rows[-1])):
            problems.append(f"the screen during the run is not the messages so far:\n{screen}")
    if case.shows_status and not status_rows:
        problems.append(f"no status line in {len(screens)} screens")
    if not case.shows_status and status_rows:
        problems.append(f"a status line with -noprogress: {status_rows[0]!r}")
    for row in status_rows:
        if len(row) > case.columns - 1:
            problems.append(f"status line wider than {case.columns - 1} columns: {row!r}")
    if case.columns < 40 and status_rows and not status_rows[0].startswith("..."):
        problems.append(f"the name is not shortened from the front: {status_rows[0]!r}")
    final = rows_of(screens[-1])
    if final != expected:
        problems.append("after the run the screen is\n" + "\n".join(final)
                        + "\ninstead of\n" + "\n".join(expected))
    if case.terminated:
        os.remove(os.path.join(pane_dir, "pid"))
        shutil.rmtree(plain_dir)
        os.makedirs(os.path.join(plain_dir, LONG_FOLDER))
        os.link(sample, os.path.join(plain_dir, "cut.ptx"))
        os.link(sample + ".full", os.path.join(plain_dir, LONG_FOLDER, "big.ptx"))
    if files_below(pane_dir) != files_below(plain_dir):
        problems.append("the outputs differ from those of a run without a terminal")
    print(f"{case.label}: {len(screens)} screens, {len(status_rows)} with a status line"
          + (f", e.g. {status_rows[len(status_rows) // 2]!r}" if status_rows else ""))
    # The first few tell the fault; every screen after it would repeat it.
    return [f"{case.label}: {p}" for p in problems[:3]]


def slowed_environment(preload, seconds, size):
    """The programs' environment for reads that take `seconds` over `size`
    bytes."""
    delay = int(seconds * 1e6 * READ_SIZE / size)
    return {"LD_PRELOAD": preload, "RANGEKIT_FAULTS": f"read_delay_us={delay}",
            "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""),
                                                   "verify_asan_link_order=0"]))}


def off_terminal(programs, preload, sample, work):
    """Runs slowed past the first draw of a status line, standard error a
    pipe or a file: what they print is the messages of a quick run, without
    a CR or an ESC byte."""
    slow_seconds = 2.0
    environment = dict(os.environ, **slowed_environment(preload, slow_seconds,
                                                        os.path.getsize(sample)))
    runs = []
    for name, arguments in (("rangethin", ["-rf", "0.5", "-cf", "0.5"]), ("rangeconv", [])):
        argv = [programs[name], *arguments, "-in", "cut.ptx"]
        for into in ("pipe", "file"):
            folder = os.path.join(work, f"off_terminal_{name}_{into}")
            os.makedirs(folder)
            os.link(sample, os.path.join(folder, "cut.ptx"))
            quick = subprocess.run(argv, cwd=folder, capture_output=True)
            err = open(os.path.join(work, f"{name}_{into}.err"), "w+b") if into == "file" \
                else subprocess.PIPE
            started = time.monotonic()
            process = subprocess.Popen(argv, cwd=folder, env=environment,
                                       stdout=subprocess.DEVNULL, stderr=err)
            runs.append((f"{name}, standard error a {into}", quick, process, err, started))
    problems = []
    for label, quick, process, err, started in runs:
        if err is subprocess.PIPE:
            printed = process.communicate()[1]
        else:
            process.wait()
            err.seek(0)
            printed = err.read()
            err.close()
        seconds = time.monotonic() - started
        print(f"{label}: {seconds:.1f} s, {len(printed)} bytes on standard error")
        if seconds < slow_seconds * 0.75:
            problems.append(f"{label}: the slowed run took only {seconds:.1f} s")
        if b"\r" in printed or b"\033" in printed:
            problems.append(f"{label}: a status line off a terminal: {printed!r}")
        if printed != quick.stderr or process.returncode != quick.returncode:
            problems.append(f"{label}: printed {printed!r}, status {process.returncode}; "
                            f"a quick run {quick.stderr!r}, status {quick.returncode}")
    return problems


def main():
    arguments = sys.argv[1:]
    only_off_terminal = arguments[:1] == ["--off-terminal"]
    if only_off_terminal:
        arguments = arguments[1:]
    if len(arguments) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    rangethin, rangeconv, rangeinfo, ptx_gen, preload = arguments
    if not only_off_terminal and shutil.which("tmux") is None:
        print("tmux is not installed (scripts/setup --tests installs it)", file=sys.stderr)
        return SKIP
    programs = {"rangethin": rangethin, "rangeconv": rangeconv, "rangeinfo": rangeinfo}
    with tempfile.TemporaryDirectory() as work:
        sample = os.path.join(work, "cut.ptx")
        subprocess.run([ptx_gen, "--scans", "2", "--cols", "300", "--rows", "1000", "-o",
                        sample + ".full"], check=True)
        # Cut inside a point line, near the end.
        with open(sample + ".full", "rb") as full, open(sample, "wb") as cut:
            cut.write(full.read(os.path.getsize(sample + ".full") * 19 // 20 + 7))
        if only_off_terminal:
            problems = off_terminal(programs, preload, sample, work)
        else:
            problems = []
            for case in cases():
                problems += run_case(case, programs, preload, sample, work)
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
