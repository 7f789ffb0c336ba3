#!/usr/bin/env python3
"""Runs of rangethin and rangeconv that are killed, interrupted, cut off from
their standard error or racing each other for one output name, and what they
leave behind: under every output name the older file, nothing, or the complete
output (the same bytes as an undisturbed run), never a piece of it; outputs
completed before an interruption stay; no temporary is left, except the hidden
`.NAME.XXXXXX` one a SIGKILL can leave: the beginning of the output in progress where
unnamed (O_TMPFILE) files are not to be had, the complete output when the kill
lands while an unnamed file is being put in place.

usage: interrupt_test.py GROUP RANGETHIN RANGECONV PTX_GEN FAULT_PRELOAD
GROUP: kill, signals, sigpipe, concurrent, modes.

The moments of the kills are drawn from a generator seeded with
RANGEKIT_INTERRUPT_SEED (printed at the start), as fractions of the duration
of an undisturbed run, so a failing run can be repeated with the same seed.
That duration is measured before the runs and again from every run that ends
before its moment, so that the moments follow the machine's speed however
busy it is.
"""
import hashlib
import os
import random
import re
import select
import signal
import stat
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

DEFAULT_SEED = 20261225
# The signals the programs clean up after, by name, for messages.
SIGNAL_NAMES = {signal.SIGKILL: "SIGKILL", signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM",
                signal.SIGHUP: "SIGHUP", signal.SIGPIPE: "SIGPIPE"}
# A hidden temporary: ".NAME." and six letters or digits.
TEMPORARY = re.compile(r"^\.(?P<name>.+)\.[A-Za-z0-9]{6}$")
UMASK = 0o022
OLDER_MODE = 0o640


class Failure(Exception):
    pass


def sha1_of(path):
    digest = hashlib.sha1()
    with open(path, "rb") as f:
        while block := f.read(1 << 20):
            digest.update(block)
    return digest.hexdigest()


@dataclass
class Complete:
    """An output as an undisturbed run writes it."""
    path: str
    size: int
    digest: str


@dataclass
class Job:
    """A command line, the outputs it writes in the order it writes them, and
    what an undisturbed run leaves: the complete outputs and its messages."""
    label: str
    argv: list
    outputs: list
    complete: dict = field(default_factory=dict)
    messages: bytes = b""
    status: int = 0  # 2 when an input failed (an incomplete scan, say)


class Context:
    """The programs, the work folder, the two ways of running them (with
    unnamed temporaries, and with O_TMPFILE refused by the preloaded library)
    and the failures found."""

    def __init__(self, work, rangethin, rangeconv, ptx_gen, preload, seed):
        self.work = work
        self.rangethin = rangethin
        self.rangeconv = rangeconv
        self.ptx_gen = ptx_gen
        self.seed = seed
        plain = {k: v for k, v in os.environ.items()
                 if k not in ("LD_PRELOAD", "RANGEKIT_FAULTS", "RANGEKIT_FAULT_DIR",
                              "RANGEKIT_FAULT_LOG")}
        hidden = dict(plain)
        hidden["LD_PRELOAD"] = preload
        hidden["RANGEKIT_FAULTS"] = "no_tmpfile=1"
        # Temporaries beside the targets of absolute links are below the work
        # folder, not below the working directory.
        hidden["RANGEKIT_FAULT_DIR"] = work
        # A sanitizer build would refuse a library loaded before its runtime.
        hidden["ASAN_OPTIONS"] = ":".join(
            filter(None, [plain.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
        self.environments = {"tmpfile": plain, "no_tmpfile": hidden}
        self.unnamed_files = self._has_unnamed_files()
        # Where interrupted runs with -outdir put their outputs.
        self.run_out = os.path.join(work, "run", "out")
        self.failures = []

    def _has_unnamed_files(self):
        try:
            os.close(os.open(self.work, os.O_TMPFILE | os.O_WRONLY, 0o600))
            return True
        except OSError:
            return False

    def fail(self, text):
        self.failures.append(text)
        print("FAIL: " + text, file=sys.stderr)
        if len(self.failures) >= 10:
            raise Failure("too many failures")

    def case_random(self, label):
        return random.Random(f"{self.seed}:{label}")

    def generate(self, name, *arguments):
        path = os.path.join(self.work, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        subprocess.run([self.ptx_gen, *arguments, "-o", path], check=True)
        return path

    def fresh_dir(self, name):
        path = os.path.join(self.work, name)
        if os.path.isdir(path):
            empty_dir(path)
        else:
            os.makedirs(path)
        return path

    def thin_job(self, input_path, label="rangethin"):
        stem = os.path.basename(input_path).rsplit(".", 1)[0]
        return self.reference(Job(label, [self.rangethin, "-in", input_path, "-rf", "1", "-cf", "1"],
                                  [stem + "_1X1.ptx"]))

    def into_run_out(self, job):
        """The job with -outdir ctx.run_out: the same outputs there."""
        return Job(job.label + " -outdir", job.argv + ["-outdir", self.run_out], job.outputs,
                   job.complete, job.messages, job.status)

    def conv_job(self, input_paths, scans, flags=(), label=None, status=0):
        outputs = []
        for path, count in zip(input_paths, scans):
            base = os.path.basename(path)[:-4]
            outputs += [f"{base}_{i}.ply" for i in range(count)]
        argv = [self.rangeconv, "-in", *input_paths, *flags]
        return self.reference(Job(label or " ".join(["rangeconv", *flags]), argv, outputs,
                                  status=status))

    def reference(self, job):
        """Runs the job undisturbed once: its outputs are the complete ones."""
        where = self.fresh_dir("reference/" + re.sub(r"[^A-Za-z0-9]+", "_", job.label))
        result = subprocess.run(job.argv, cwd=where, env=self.environments["tmpfile"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if result.returncode != job.status:
            raise Failure(f"{job.label}: undisturbed run ended with {result.returncode}, "
                          f"expected {job.status}")
        made = sorted(os.listdir(where))
        if made != sorted(job.outputs):
            raise Failure(f"{job.label}: undisturbed run wrote {made}, expected {job.outputs}")
        for name in job.outputs:
            path = os.path.join(where, name)
            job.complete[name] = Complete(path, os.path.getsize(path), sha1_of(path))
        job.messages = result.stderr
        return job

    def duration(self, job, env):
        """The time from start to exit of one undisturbed run."""
        where = self.fresh_dir("timing")
        start = time.perf_counter()
        status = subprocess.run(job.argv, cwd=where, env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL).returncode
        if status != job.status:
            raise Failure(f"{job.label}: undisturbed run ended with {status}")
        return time.perf_counter() - start

    def check_preload(self):
        """The no_tmpfile way is only tested if the library does refuse
        O_TMPFILE to the programs."""
        where = self.fresh_dir("preload_check")
        log = os.path.join(self.work, "preload.log")
        small = self.generate("preload_check.ptx", "--cols", "5", "--rows", "4")
        env = dict(self.environments["no_tmpfile"], RANGEKIT_FAULT_LOG=log)
        subprocess.run([self.rangethin, "-in", small, "-rf", "1", "-cf", "1"], cwd=where, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        refused = os.path.exists(log) and open(log).read().startswith("no_tmpfile")
        if not refused:
            self.fail("no O_TMPFILE open was refused with the library preloaded: the programs "
                      "made none, or the library was not loaded")
        if os.listdir(where) != ["preload_check_1X1.ptx"]:
            self.fail(f"the no_tmpfile way left {os.listdir(where)}")


def empty_dir(path):
    for name in os.listdir(path):
        full = os.path.join(path, name)
        if os.path.isdir(full) and not os.path.islink(full):
            empty_dir(full)
            os.rmdir(full)
        else:
            os.unlink(full)


def older_content(name):
    return f"older file of {name}\n".encode()


def put_older(path, name, mode=OLDER_MODE):
    with open(path, "wb") as f:
        f.write(older_content(name))
    os.chmod(path, mode)


def state_of(path, name, complete, older):
    """What a name holds: "complete", "older", "absent" or what else."""
    if not os.path.lexists(path):
        return "absent"
    size = os.path.getsize(path)
    if older and size == len(older_content(name)):
        with open(path, "rb") as f:
            if f.read() == older_content(name):
                return "older"
    if size == complete.size and sha1_of(path) == complete.digest:
        return "complete"
    return f"other content ({size} bytes, the complete output has {complete.size})"


def is_prefix_of(path, complete):
    size = os.path.getsize(path)
    if size > complete.size:
        return False
    with open(path, "rb") as piece, open(complete.path, "rb") as whole:
        while True:
            a = piece.read(1 << 20)
            if not a:
                return True
            if whole.read(len(a)) != a:
                return False


def check_run(ctx, job, where, older, status, sig, way, leftovers_from_kill):
    """Checks what a run that got `sig` (or finished first) left in `where`;
    returns the number of complete outputs and the leftover temporary, or
    raises Failure with the reason."""
    if status != job.status and status != -sig:
        raise Failure(f"status {status}, expected {-sig} ({SIGNAL_NAMES[sig]}) or {job.status}")
    states = [state_of(os.path.join(where, n), n, job.complete[n], older) for n in job.outputs]
    done = 0
    while done < len(states) and states[done] == "complete":
        done += 1
    for name, state in zip(job.outputs[done:], states[done:]):
        # The outputs come one after another: only a prefix of them is kept.
        allowed = ("older",) if older else ("absent",)
        if state not in allowed:
            raise Failure(f"{name} holds {state} after {done} complete outputs, "
                          f"expected {' or '.join(allowed)}")
    if status == job.status and done != len(states):
        raise Failure(f"finished with status {status} but {job.outputs[done]} holds {states[done]}")
    for name in job.outputs[:done]:
        mode = stat.S_IMODE(os.stat(os.path.join(where, name)).st_mode)
        expected = OLDER_MODE if older else 0o666 & ~UMASK
        if mode != expected:
            raise Failure(f"{name} has mode {mode:04o}, expected {expected:04o}")
    extra = sorted(set(os.listdir(where)) - set(job.outputs))
    if not extra:
        return done, None
    if not leftovers_from_kill or len(extra) > 1:
        raise Failure(f"left behind: {extra}")
    leftover = extra[0]
    match = TEMPORARY.match(leftover)
    # A SIGKILL runs no code: the temporary of the output in progress can
    # stay, a hidden name of that output holding its beginning (a hidden
    # file), or all of it (an unnamed file killed between getting its
    # hidden name and the rename to the output's name).
    if not match or done == len(job.outputs) or match["name"] != job.outputs[done]:
        raise Failure(f"left behind {leftover!r} while {done} outputs are complete")
    path = os.path.join(where, leftover)
    complete = job.complete[match["name"]]
    whole = os.path.getsize(path) == complete.size and sha1_of(path) == complete.digest
    if way == "tmpfile" and ctx.unnamed_files and not whole:
        raise Failure(f"left behind {leftover!r}, not the complete output, with unnamed files")
    if not is_prefix_of(path, complete):
        raise Failure(f"left behind {leftover!r}, not the beginning of {match['name']}")
    return done, ("whole " if whole else "unfinished ") + leftover


def ends_within(process, seconds):
    """Whether the process ends within `seconds`, seen the moment it does
    (Popen.wait with a timeout polls, at steps of up to 50 ms)."""
    try:
        fd = os.pidfd_open(process.pid)
    except (AttributeError, OSError):  # before Linux 5.3
        time.sleep(max(seconds, 0))
        return process.poll() is not None
    try:
        return bool(select.select([fd], [], [], max(seconds, 0))[0])
    finally:
        os.close(fd)


class RunTime:
    """What an undisturbed run of a job takes on this machine now: the median
    of the last few runs measured, three before the interrupted runs and then
    every one that finished before its signal. A machine that gets busier or
    quieter while the runs go on (other tests, other users) moves the
    moments with it, instead of sending them all after the end."""

    KEPT = 5

    def __init__(self, ctx, job, env):
        self.recent = [ctx.duration(job, env) for _ in range(3)]

    def add(self, seconds):
        self.recent = (self.recent + [seconds])[-self.KEPT:]

    def span(self):
        return sorted(self.recent)[len(self.recent) // 2]


def interrupted_runs(ctx, job, way, sig, count, label, min_interrupted=1, layout="here"):
    """Runs the job `count` times, sending `sig` at moments spread over the
    duration of an undisturbed run (RunTime), every second run with an older
    file under each output name, and checks each run. Should fewer than
    `min_interrupted` of them have been ended by the signal, as when the
    machine got much faster after the duration was measured, up to `count`
    more runs are made. The layout: "here", the outputs in the working
    directory; "links", there as symbolic links to files in another folder;
    "outdir", in the folder -outdir names (the job's `-outdir` must be
    ctx.run_out)."""
    rand = ctx.case_random(label)
    cwd = ctx.fresh_dir("run/cwd")
    out = cwd if layout == "here" else ctx.fresh_dir("run/out")
    env = ctx.environments[way]
    run_time = RunTime(ctx, job, env)
    killed = finished = between = 0
    done_counts = {}
    leftovers = []
    runs = 0
    while runs < count or (killed < min_interrupted and runs < 2 * count):
        run = runs
        runs += 1
        fraction = rand.random()
        span = run_time.span()
        older = run % 2 == 0
        empty_dir(cwd)
        empty_dir(out)
        links = {}
        for name in job.outputs:
            if layout == "links":
                links[name] = os.path.join("..", "out", name)
                os.symlink(links[name], os.path.join(cwd, name))
            if older:
                put_older(os.path.join(out, name), name)
        start = time.perf_counter()
        process = subprocess.Popen(job.argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        delay = start + fraction * span - time.perf_counter()
        if ends_within(process, delay):
            # A run that ends before its moment tells how long runs take now.
            ended = time.perf_counter()
            if process.wait() == job.status:
                run_time.add(ended - start)
        else:
            process.send_signal(sig)
        status = process.wait()
        try:
            if out != cwd:
                for name, text in links.items():
                    path = os.path.join(cwd, name)
                    if not os.path.islink(path) or os.readlink(path) != text:
                        raise Failure(f"{name} is no longer the link to {text}")
                if sorted(os.listdir(cwd)) != sorted(links):
                    raise Failure(f"left behind in the working directory: {os.listdir(cwd)}")
            done, leftover = check_run(ctx, job, out, older, status, sig, way,
                                       leftovers_from_kill=sig == signal.SIGKILL)
        except Failure as failure:
            ctx.fail(f"{label}, run {run} (moment {fraction:.4f} of {span:.3f} s, "
                     f"{'with' if older else 'without'} older files, seed {ctx.seed}): {failure}\n"
                     f"    command: {' '.join(job.argv)}")
            continue
        if status == job.status:
            finished += 1
        else:
            killed += 1
            done_counts[done] = done_counts.get(done, 0) + 1
            if 0 < done < len(job.outputs):
                between += 1
        if leftover:
            leftovers.append((leftover, older))
    counts = ", ".join(f"{n} complete: {c}" for n, c in sorted(done_counts.items()))
    print(f"{label}: {runs} runs over {run_time.span():.3f} s, "
          f"{killed} ended by {SIGNAL_NAMES[sig]} "
          f"({counts}), {finished} finished first; temporaries left: {len(leftovers)}"
          + (f" ({', '.join(n for n, _ in leftovers[:3])}{', ...' if len(leftovers) > 3 else ''})"
             if leftovers else ""))
    # A program that went on regardless of the signal would finish every run.
    if killed < min_interrupted:
        ctx.fail(f"{label}: only {killed} of {runs} runs were ended by the signal")
    return killed, between, leftovers


# ---- The groups -------------------------------------------------------------

def big_input(ctx, name="big.ptx", seed="7"):
    # 4 scans of 600 x 600 points, 68 MB: a thinned copy is as large, and
    # rangeconv writes four files of about 17.6 MB.
    return ctx.generate(name, "--scans", "4", "--cols", "600", "--rows", "600", "--seed", seed)


def group_kill(ctx):
    """SIGKILL at 100 moments of each program's run: nothing runs on the way
    out, yet no name ever holds an unfinished output. With unnamed temporaries
    nothing else is left but in the step that puts an output in place: killed
    after the temporary got its hidden name and before the rename is done,
    the hidden name holds the complete output. That step is not short where
    a file is replaced on ext4, whose rename() then first writes the new
    file's data out (10 ms for these sizes, a fifth of rangethin's run). With
    hidden temporaries, the beginning of the output in progress may stay as
    `.NAME.XXXXXX`."""
    big = big_input(ctx)
    ctx.check_preload()
    thin = ctx.thin_job(big)
    conv = ctx.conv_job([big], [4])
    conv4 = ctx.conv_job([big], [4], ["-threads", "4"])
    cases = [  # job, way, runs
        (thin, "tmpfile", 100),
        (conv, "tmpfile", 100),
        (conv4, "tmpfile", 100),
        (thin, "no_tmpfile", 24),
        (conv4, "no_tmpfile", 24),
    ]
    whole = replacing = 0
    for job, way, runs in cases:
        _, _, leftovers = interrupted_runs(ctx, job, way, signal.SIGKILL, runs,
                                           f"{job.label}, SIGKILL, {way}", min_interrupted=runs // 4)
        if way == "tmpfile":
            whole += len(leftovers)
            replacing += sum(older for _, older in leftovers)
    print(f"with unnamed temporaries, SIGKILL left {whole} complete hidden temporaries, "
          f"{replacing} of them when an older file was being replaced")
    if not ctx.unnamed_files:
        print("note: the work folder's file system has no unnamed files: "
              "both ways used hidden temporaries")


def group_signals(ctx):
    """SIGINT, SIGTERM and SIGHUP at moments spread over the run: the program
    ends by that signal (a shell sees 128 + its number), the outputs completed
    before stay whole, the one in progress is the older file or absent, and no
    temporary is left, whichever way the temporaries are made."""
    big = big_input(ctx)
    ctx.check_preload()
    thin = ctx.thin_job(big)
    conv1 = ctx.conv_job([big], [4], ["-threads", "1"])
    conv4 = ctx.conv_job([big], [4], ["-threads", "4"])
    cases = [  # job, signal, way, runs
        (thin, signal.SIGINT, "tmpfile", 12), (thin, signal.SIGINT, "no_tmpfile", 12),
        (thin, signal.SIGTERM, "tmpfile", 12), (thin, signal.SIGTERM, "no_tmpfile", 12),
        (thin, signal.SIGHUP, "no_tmpfile", 6),
        (conv4, signal.SIGINT, "tmpfile", 12), (conv4, signal.SIGINT, "no_tmpfile", 12),
        (conv4, signal.SIGTERM, "tmpfile", 12), (conv4, signal.SIGTERM, "no_tmpfile", 12),
        (conv1, signal.SIGINT, "no_tmpfile", 6), (conv1, signal.SIGTERM, "no_tmpfile", 6),
        (conv1, signal.SIGHUP, "no_tmpfile", 6),
    ]
    between = {}
    for job, sig, way, runs in cases:
        _, mid, _ = interrupted_runs(ctx, job, way, sig, runs,
                                     f"{job.label}, {SIGNAL_NAMES[sig]}, {way}")
        if job is not thin:
            between[sig] = between.get(sig, 0) + mid
    # The point of a multi-scan input: some runs must have ended with earlier
    # scans' files kept and later ones not written.
    for sig, mid in between.items():
        if mid == 0:
            ctx.fail(f"rangeconv, {SIGNAL_NAMES[sig]}: no run ended between two scans' files")


def group_sigpipe(ctx):
    """Standard error a pipe whose reader has gone: the first message raises
    SIGPIPE, the program ends by it, the output in progress is not kept and
    no temporary is left; outputs completed before the message stay."""
    big = big_input(ctx)
    ctx.check_preload()
    # Two complete scans and half of the third, and a second input behind it,
    # converted after the cut scan's message in an undisturbed run.
    cut = os.path.join(ctx.work, "cut.ptx")
    with open(big, "rb") as whole, open(cut, "wb") as piece:
        piece.write(whole.read(os.path.getsize(big) * 5 // 8))
    other = ctx.generate("other.ptx", "--scans", "2", "--cols", "50", "--rows", "40")
    thin = ctx.thin_job(big)
    conv = ctx.conv_job([big], [4], ["-threads", "2"])
    cut_jobs = {t: ctx.conv_job([cut, other], [3, 2], ["-threads", t], status=2)
                for t in ("1", "4")}
    for job in cut_jobs.values():
        if b"ERROR: found incomplete scan in file " + os.fsencode(cut) + b"\n" not in job.messages:
            raise Failure(f"{job.label} on the cut input: messages {job.messages!r}")

    where = ctx.fresh_dir("run")

    def run_with_pipe(job, env, reader_stays_for):
        """Runs the job with standard error a pipe; the reader reads until it
        has `reader_stays_for` (nothing: gone before the start) and leaves."""
        read_end, write_end = os.pipe()
        if reader_stays_for is None:
            os.close(read_end)
        process = subprocess.Popen(job.argv, cwd=where, env=env, stdout=subprocess.DEVNULL,
                                   stderr=write_end)
        os.close(write_end)
        if reader_stays_for is not None:
            seen = b""
            while reader_stays_for not in seen:
                chunk = os.read(read_end, 4096)
                if not chunk:
                    break
                seen += chunk
            os.close(read_end)
        return process.wait()

    def check(label, job, status, older, kept, not_written, either=()):
        """kept: the outputs that must be complete; not_written: those that
        must be the older file or absent; either: those that may be either."""
        try:
            if status != -signal.SIGPIPE:
                raise Failure(f"status {status}, expected {-signal.SIGPIPE} (SIGPIPE)")
            for name in kept:
                state = state_of(os.path.join(where, name), name, job.complete[name], older)
                if state != "complete":
                    raise Failure(f"{name} holds {state}, expected the complete output")
            for name in [*not_written, *either]:
                state = state_of(os.path.join(where, name), name, job.complete[name], older)
                expected = ["older" if older else "absent"] + (["complete"] if name in either
                                                               else [])
                if state not in expected:
                    raise Failure(f"{name} holds {state}, expected {' or '.join(expected)}")
                if name in either:
                    kept, not_written = ((kept + [name], not_written) if state == "complete"
                                         else (kept, not_written + [name]))
            extra = sorted(set(os.listdir(where)) - set(job.outputs))
            if extra:
                raise Failure(f"left behind: {extra}")
        except Failure as failure:
            ctx.fail(f"{label}: {failure}\n    command: {' '.join(job.argv)}")
            return
        print(f"{label}: ended by SIGPIPE, {len(kept)} outputs kept, "
              f"{len(not_written)} not written, nothing left over")

    warning_end = b"applied\n\n\n"
    cut_kept = ["cut_0.ply", "cut_1.ply", "cut_2.ply"]
    cases = [  # label, job, reader reads until, outputs kept, outputs kept or not
        # rangethin's first message is the warning at the end of its input:
        # the output is complete then, kept or not yet.
        ("rangethin, reader gone before the start", thin, None, [], thin.outputs),
        # rangeconv's first message is its opening warning, before any file.
        ("rangeconv, reader gone before the start", conv, None, [], []),
        # The next message comes after the cut scan's file is kept.
        ("rangeconv -threads 1, reader gone after the opening warning",
         cut_jobs["1"], warning_end, cut_kept, []),
        ("rangeconv -threads 4, reader gone after the opening warning",
         cut_jobs["4"], warning_end, cut_kept, []),
    ]
    for label, job, reader_stays_for, kept, either in cases:
        not_written = [n for n in job.outputs if n not in kept and n not in either]
        for way in ("tmpfile", "no_tmpfile"):
            for older in (False, True):
                # The reader leaves right after the warning, long before the
                # next message; should it have been held up past that, the
                # message went through and the run finished: again.
                for attempt in range(3):
                    empty_dir(where)
                    if older:
                        for name in job.outputs:
                            put_older(os.path.join(where, name), name)
                    status = run_with_pipe(job, ctx.environments[way], reader_stays_for)
                    if status != job.status or reader_stays_for is None:
                        break
                    print(f"{label}: the reader was still there, once more")
                check(f"{label}, {way}, {'with' if older else 'without'} older files",
                      job, status, older, kept, not_written, either)

    # As a user would do it: the shell's pipe into `head -c 1`, which leaves
    # after the first byte. The opening warning is written in pieces, so
    # SIGPIPE comes at one of its later pieces or at the cut scan's message.
    job = cut_jobs["4"]
    for way in ("tmpfile", "no_tmpfile"):
        empty_dir(where)
        script = '"$@" 2>&1 | head -c 1 >/dev/null; exit "${PIPESTATUS[0]}"'
        result = subprocess.run(["bash", "-c", script, "bash", *job.argv], cwd=where,
                                env=ctx.environments[way])
        made = sorted(os.listdir(where))
        kept = made if made == ["cut_0.ply", "cut_1.ply", "cut_2.ply"] else []
        check(f"rangeconv ... 2>&1 | head -c 1, {way} (shell status {result.returncode})", job,
              -signal.SIGPIPE if result.returncode == 128 + signal.SIGPIPE else result.returncode,
              False, kept, [n for n in job.outputs if n not in kept])


def group_concurrent(ctx):
    """Two runs writing the same names at once, from inputs of the same name
    in two folders: both finish with their usual messages, each name holds
    one of the two complete outputs, and a reader looking at the names while
    they run never sees anything else there."""
    a = big_input(ctx, "a/site.ptx", "7")
    b = big_input(ctx, "b/site.ptx", "8")
    ctx.check_preload()
    pairs = [  # label, job from a, job from b
        ("rangethin", ctx.thin_job(a, "rangethin a"), ctx.thin_job(b, "rangethin b")),
        ("rangeconv -threads 2", ctx.conv_job([a], [4], ["-threads", "2"], "rangeconv a"),
         ctx.conv_job([b], [4], ["-threads", "2"], "rangeconv b")),
    ]
    where = ctx.fresh_dir("run")
    for label, job_a, job_b in pairs:
        for way in ("tmpfile", "no_tmpfile"):
            mixed = 0
            for round_number in range(4):
                older = round_number % 2 == 1
                empty_dir(where)
                if older:
                    for name in job_a.outputs:
                        put_older(os.path.join(where, name), name)
                seen_sizes = {name: set() for name in job_a.outputs}
                errors = [tempfile.TemporaryFile(dir=ctx.work) for _ in range(2)]
                env = ctx.environments[way]
                processes = [subprocess.Popen(job.argv, cwd=where, env=env,
                                              stdout=subprocess.DEVNULL, stderr=error)
                             for job, error in zip((job_a, job_b), errors)]
                while any(p.poll() is None for p in processes):
                    for name in job_a.outputs:
                        try:
                            with open(os.path.join(where, name), "rb") as f:
                                seen_sizes[name].add(os.fstat(f.fileno()).st_size)
                        except FileNotFoundError:
                            seen_sizes[name].add(None)
                    time.sleep(0.002)
                tag = f"{label}, {way}, round {round_number}"
                try:
                    for job, process, error in zip((job_a, job_b), processes, errors):
                        error.seek(0)
                        messages = error.read()
                        error.close()
                        if process.returncode != job.status or messages != job.messages:
                            raise Failure(f"{job.label} ended with {process.returncode}, "
                                          f"messages {messages!r}, expected {job.status} and "
                                          f"{job.messages!r}")
                    sources = []
                    for name in job_a.outputs:
                        path = os.path.join(where, name)
                        digest = sha1_of(path) if os.path.lexists(path) else None
                        if digest == job_a.complete[name].digest:
                            sources.append("a")
                        elif digest == job_b.complete[name].digest:
                            sources.append("b")
                        else:
                            raise Failure(f"{name} holds neither complete output")
                        mode = stat.S_IMODE(os.stat(path).st_mode)
                        expected = OLDER_MODE if older else 0o666 & ~UMASK
                        if mode != expected:
                            raise Failure(f"{name} has mode {mode:04o}, expected {expected:04o}")
                        allowed = {job_a.complete[name].size, job_b.complete[name].size,
                                   len(older_content(name)) if older else None}
                        odd = seen_sizes[name] - allowed
                        if odd:
                            raise Failure(f"while both ran, {name} was seen with sizes "
                                          f"{sorted(s for s in odd if s is not None)}")
                    extra = sorted(set(os.listdir(where)) - set(job_a.outputs))
                    if extra:
                        raise Failure(f"left behind: {extra}")
                except Failure as failure:
                    ctx.fail(f"{tag}: {failure}")
                    continue
                if len(set(sources)) > 1:
                    mixed += 1
            print(f"{label}, {way}: 4 rounds of two runs at once, each name whole "
                  f"({mixed} rounds with names from both)")


def group_modes(ctx):
    """The permission bits of kept outputs, and names that are links: a
    replaced file keeps its bits, a new one gets 0666 less the umask; a
    symbolic link stays and the file it leads to gets the output, with the
    temporary made beside that file, also when the run is interrupted."""
    small = ctx.generate("small/scan.ptx", "--scans", "2", "--cols", "40", "--rows", "30")
    ctx.check_preload()
    jobs = [ctx.thin_job(small), ctx.conv_job([small], [2], ["-threads", "2"])]

    # Each case prepares every output name in `where` (a second folder,
    # `elsewhere`, and a third, `further`, for the files links lead to) and
    # says where the output must end up, with which bits; `links` are the
    # names that must still be symbolic links, with the same text.
    def new(name, where, elsewhere, further):
        return os.path.join(where, name), {}

    def replaced(mode):
        def prepare(name, where, elsewhere, further):
            put_older(os.path.join(where, name), name, mode)
            return os.path.join(where, name), {}
        return prepare

    def hard_linked(name, where, elsewhere, further):
        put_older(os.path.join(where, name), name, 0o640)
        os.link(os.path.join(where, name), os.path.join(elsewhere, name + ".link"))
        return os.path.join(where, name), {}

    def link_to_file(relative):
        def prepare(name, where, elsewhere, further):
            target = os.path.join(elsewhere, "real_" + name)
            put_older(target, "real_" + name, 0o604)
            text = os.path.join("..", "elsewhere", "real_" + name) if relative else target
            os.symlink(text, os.path.join(where, name))
            return target, {os.path.join(where, name): text}
        return prepare

    def dangling_link(name, where, elsewhere, further):
        target = os.path.join(elsewhere, "new_" + name)
        os.symlink(target, os.path.join(where, name))
        return target, {os.path.join(where, name): target}

    def link_chain(name, where, elsewhere, further):
        target = os.path.join(further, name)
        put_older(target, name, 0o640)
        middle = os.path.join(elsewhere, "middle_" + name)
        os.symlink(os.path.join("..", "further", name), middle)
        os.symlink(middle, os.path.join(where, name))
        return target, {os.path.join(where, name): middle,
                        middle: os.path.join("..", "further", name)}

    cases = [  # label, umask, prepare, mode of the output (None: 0666 less the umask)
        ("new file", 0o022, new, None),
        ("new file", 0o027, new, None),
        ("new file", 0o077, new, None),
        ("replaced 0640 file", 0o022, replaced(0o640), 0o640),
        ("replaced 0606 file", 0o027, replaced(0o606), 0o606),
        ("replaced 0751 file", 0o022, replaced(0o751), 0o751),
        ("replaced file with a second hard link", 0o022, hard_linked, 0o640),
        ("relative link to a file", 0o022, link_to_file(True), 0o604),
        ("absolute link to a file", 0o027, link_to_file(False), 0o604),
        ("link to a missing file", 0o027, dangling_link, None),
        ("link to a link to a file", 0o022, link_chain, 0o640),
    ]
    root = ctx.fresh_dir("modes")
    folders = [os.path.join(root, f) for f in ("where", "elsewhere", "further")]
    for job in jobs:
        for label, mask, prepare, mode in cases:
            for way in ("tmpfile", "no_tmpfile"):
                for folder in folders:
                    ctx.fresh_dir(os.path.relpath(folder, ctx.work))
                targets = {}
                for name in job.outputs:
                    targets[name] = prepare(name, *folders)
                previous = os.umask(mask)
                try:
                    result = subprocess.run(job.argv, cwd=folders[0], env=ctx.environments[way],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                finally:
                    os.umask(previous)
                tag = f"{job.label}, {label}, umask {mask:03o}, {way}"
                try:
                    if result.returncode != job.status or result.stderr != job.messages:
                        raise Failure(f"status {result.returncode}, messages {result.stderr!r}")
                    expected_files = set()
                    for name, (target, links) in targets.items():
                        state = state_of(target, name, job.complete[name], None)
                        if state != "complete":
                            raise Failure(f"{target} holds {state}")
                        bits = stat.S_IMODE(os.lstat(target).st_mode)
                        wanted = mode if mode is not None else 0o666 & ~mask
                        if bits != wanted:
                            raise Failure(f"{os.path.basename(target)} has mode {bits:04o}, "
                                          f"expected {wanted:04o}")
                        for link, text in links.items():
                            if not os.path.islink(link) or os.readlink(link) != text:
                                raise Failure(f"{link} is no longer the link to {text}")
                        expected_files |= {target, *links}
                        if prepare is hard_linked:
                            other = os.path.join(folders[1], name + ".link")
                            if open(other, "rb").read() != older_content(name):
                                raise Failure(f"the other hard link {other} changed")
                            expected_files.add(other)
                    present = {os.path.join(f, n) for f in folders for n in os.listdir(f)}
                    extra = sorted(os.path.relpath(p, root) for p in present - expected_files)
                    if extra:
                        raise Failure(f"left behind: {extra}")
                except Failure as failure:
                    ctx.fail(f"{tag}: {failure}\n    command: {' '.join(job.argv)}")
                    continue
            print(f"{job.label}, {label}, umask {mask:03o}: bits and links as expected, "
                  f"both ways")

    # Interrupted with the outputs elsewhere: the temporary is made beside
    # the file a link leads to, or in the folder -outdir names, and it goes
    # from there too; the working directory is left as it was.
    big = big_input(ctx)
    thin = ctx.thin_job(big)
    conv = ctx.conv_job([big], [4], ["-threads", "2"])
    cases = [  # job, layout, signal, way
        (thin, "links", signal.SIGTERM, "no_tmpfile"), (thin, "links", signal.SIGINT, "tmpfile"),
        (thin, "links", signal.SIGKILL, "no_tmpfile"),
        (conv, "links", signal.SIGTERM, "no_tmpfile"), (conv, "links", signal.SIGINT, "tmpfile"),
        (conv, "links", signal.SIGKILL, "no_tmpfile"),
        (ctx.into_run_out(thin), "outdir", signal.SIGINT, "no_tmpfile"),
        (ctx.into_run_out(conv), "outdir", signal.SIGTERM, "no_tmpfile"),
        (ctx.into_run_out(conv), "outdir", signal.SIGKILL, "tmpfile"),
    ]
    for job, layout, sig, way in cases:
        interrupted_runs(ctx, job, way, sig, 6, f"{job.label}, {layout}, {SIGNAL_NAMES[sig]}, {way}",
                         layout=layout)

GROUPS = {"kill": group_kill, "signals": group_signals, "sigpipe": group_sigpipe,
          "concurrent": group_concurrent, "modes": group_modes}


def main():
    if len(sys.argv) != 6 or sys.argv[1] not in GROUPS:
        print(__doc__, file=sys.stderr)
        return 2
    group = sys.argv[1]
    rangethin, rangeconv, ptx_gen, preload = map(os.path.abspath, sys.argv[2:])
    seed = int(os.environ.get("RANGEKIT_INTERRUPT_SEED", DEFAULT_SEED))
    print(f"seed {seed} (RANGEKIT_INTERRUPT_SEED repeats a run)")
    # The programs leave a signal their parent ignores ignored (as nohup
    # wants); a test started from a background job must not pass that on.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(sig) == signal.SIG_IGN:
            signal.signal(sig, signal.SIG_DFL)
    os.umask(UMASK)
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="rangekit_interrupt_") as work:
        ctx = Context(work, rangethin, rangeconv, ptx_gen, preload, seed)
        try:
            GROUPS[group](ctx)
        except Failure as failure:
            ctx.failures.append(str(failure))
            print(f"FAIL: {failure}", file=sys.stderr)
    print(f"{group}: {time.perf_counter() - started:.1f} s")
    if ctx.failures:
        print(f"{len(ctx.failures)} failure(s), seed {seed}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
