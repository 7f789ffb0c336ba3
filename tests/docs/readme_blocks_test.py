#!/usr/bin/env python3
"""The README's commands work as written.

Every fenced `sh` block of README.md is marked by an HTML comment on the line before
it: `<!-- runnable -->` (or `<!-- runnable: why -->`) or `<!-- not run: why -->`. The
runnable blocks are run in order in one bash, as a newcomer pastes them into one shell,
in a folder laid out as the top folder of a fresh clone after its build: a copy of the
built programs where the build puts them, a fresh copy of examples/ and the scripts.
scripts/setup, cmake and ctest are stand-ins that do nothing (the build is there
already, and the tests are what runs this), so the first two commands run as written
too. A block fails the test when a command in it fails (the shell runs with -e, each
block through eval). Besides:

- a `text` block marked `<!-- output -->` is what the runnable block before it prints
  (standard output and error together), byte for byte; one marked
  `<!-- output: the first lines -->` is how that output starts;
- every file a comment in a runnable block names (`# sample_0.ply, ...`) exists,
  relative to where the block leaves the shell;
- the block marked `<!-- runnable: the test command of .ci/run -->` is, word for word,
  the command .ci/run runs;
- every relative link of the README, NEWS.md and the pages in docs/ leads to a file,
  and the README has at most 300 lines: it is the page a newcomer reads, the
  reference is in the manual pages and docs/.

usage: readme_blocks_test.py SOURCE_ROOT RANGETHIN RANGECONV RANGEINFO PTX_GEN [PYTHON_MODULE]
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

MAX_LINES = 300
TEST_COMMAND = "the test command of .ci/run"
# Files named in a block's comments: a path ending in one of the outputs' extensions.
FILE_NAME = re.compile(r"[\w./-]+\.(?:ptx|ply|png|json)\b")


class Block:
    def __init__(self, line, kind, marker, text):
        self.line = line  # the README line of the opening fence
        self.kind = kind  # the fence's language
        self.marker = marker  # the comment's text, or None
        self.text = text  # the lines between the fences, each ending in a line feed


def read_blocks(readme):
    """The fenced blocks of the README, each with the comment on the line before it."""
    lines = readme.split("\n")
    blocks = []
    i = 0
    while i < len(lines):
        fence = re.match(r"^```(\S*)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start = i
        i += 1
        body = []
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i] + "\n")
            i += 1
        if i == len(lines):
            raise SystemExit(f"FAIL: README.md:{start + 1}: a fenced block that does not end")
        comment = re.match(r"^<!--\s*(.*?)\s*-->$", lines[start - 1]) if start > 0 else None
        blocks.append(Block(start + 1, fence.group(1), comment.group(1) if comment else None,
                            "".join(body)))
        i += 1
    return blocks


def is_runnable(block):
    return block.marker is not None and re.match(r"^runnable(:|$)", block.marker) is not None


def check_markers(blocks):
    problems = []
    for block in blocks:
        if block.kind == "sh" and not (is_runnable(block) or (
                block.marker or "").startswith("not run:")):
            problems.append(f"README.md:{block.line}: an sh block marked neither "
                            "<!-- runnable --> nor <!-- not run: why -->")
        if (block.marker or "").startswith("output") and block.kind != "text":
            problems.append(f"README.md:{block.line}: an output that is no text block")
    return problems


def check_ci_command(root, blocks):
    marked = [b for b in blocks if b.marker == "runnable: " + TEST_COMMAND]
    if len(marked) != 1:
        return [f"README.md: {len(marked)} blocks marked <!-- runnable: {TEST_COMMAND} -->"]
    command = marked[0].text.strip()
    with open(os.path.join(root, ".ci", "run")) as f:
        ci_lines = [line.strip() for line in f]
    # .ci/run adds `|| exit` (its -e does not stop inside an && list).
    if any(line == command or line.startswith(command + " ||") for line in ci_lines):
        return []
    return [f"README.md:{marked[0].line}: .ci/run does not run the test command\n  {command}"]


def check_links(root):
    """Every relative link of the README and of the pages in docs/ leads to a file."""
    pages = ["README.md", "NEWS.md"] + sorted(
        os.path.join("docs", name) for name in os.listdir(os.path.join(root, "docs"))
        if name.endswith(".md"))
    problems = []
    for page in pages:
        folder = os.path.dirname(os.path.join(root, page))
        for target in re.findall(r"\]\(([^)\s]+)\)", read(os.path.join(root, page))):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            if not os.path.exists(os.path.join(folder, target.split("#")[0])):
                problems.append(f"{page}: a link to {target}, which does not exist")
    return problems


def copy_program(program, top, relative):
    destination = os.path.join(top, relative)
    os.makedirs(os.path.dirname(destination), exist_ok=True)
    shutil.copy2(program, destination)


def tracked_examples(root):
    """The files of examples/ a fresh clone has: those git tracks, when it can tell."""
    try:
        run = subprocess.run(["git", "-C", root, "ls-files", "-z", "examples"],
                             capture_output=True, timeout=60)
        if run.returncode == 0 and run.stdout:
            return [name for name in run.stdout.decode().split("\0") if name]
    except FileNotFoundError:
        pass
    return [os.path.relpath(os.path.join(folder, name), root)
            for folder, _, names in os.walk(os.path.join(root, "examples")) for name in names]


def stand_in(path, name):
    with open(path, "w") as f:
        f.write(f"#!/bin/sh\n# A stand-in for {name}: the build and the tests are there already.\n"
                "exit 0\n")
    os.chmod(path, 0o755)


def lay_out_clone(root, top, programs):
    for program, relative in programs:
        copy_program(program, top, relative)
    for name in tracked_examples(root):
        destination = os.path.join(top, name)
        os.makedirs(os.path.dirname(destination), exist_ok=True)
        shutil.copy2(os.path.join(root, name), destination)
    os.makedirs(os.path.join(top, "scripts"))
    shutil.copy2(os.path.join(root, "scripts", "convert_tree"), os.path.join(top, "scripts"))
    stand_in(os.path.join(top, "scripts", "setup"), "scripts/setup")
    tools = os.path.join(top, ".stand-ins")
    os.makedirs(tools)
    for tool in ("cmake", "ctest"):
        stand_in(os.path.join(tools, tool), tool)
    return tools


def run_blocks(top, state, tools, runnable):
    """Runs the blocks in one bash; returns its exit status and the block it stopped in."""
    script = ["set -e", 'cd "$1"']
    for i, block in enumerate(runnable):
        with open(os.path.join(state, f"block_{i}.sh"), "w") as f:
            f.write(block.text)
        script += [f'echo {i} >"$2/current"',
                   f'eval "$(cat "$2/block_{i}.sh")" >"$2/out_{i}" 2>&1',
                   f'pwd >"$2/cwd_{i}"']
    script.append('echo done >"$2/current"')
    env = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
    env.pop("CDPATH", None)
    run = subprocess.run(["bash", "-c", "\n".join(script), "readme", top, state],
                         stdin=subprocess.DEVNULL, env=env, timeout=300)
    with open(os.path.join(state, "current")) as f:
        return run.returncode, f.read().strip()


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def check_results(blocks, runnable, state):
    problems = []
    for i, block in enumerate(runnable):
        cwd = read(os.path.join(state, f"cwd_{i}")).strip()
        for line in block.text.splitlines():
            if "#" not in line:
                continue
            for name in FILE_NAME.findall(line.split("#", 1)[1]):
                if not os.path.isfile(os.path.join(cwd, name)):
                    problems.append(f"README.md:{block.line}: the comment names {name}, "
                                    f"which the block did not leave behind")
    outputs = {}
    last = None
    for block in blocks:
        if is_runnable(block):
            last = runnable.index(block)
        elif (block.marker or "").startswith("output"):
            if last is None:
                problems.append(f"README.md:{block.line}: an output before any runnable block")
                continue
            outputs[block.line] = (block, read(os.path.join(state, f"out_{last}")))
    for block, printed in outputs.values():
        whole = block.marker == "output"
        if (printed != block.text) if whole else not printed.startswith(block.text):
            problems.append(f"README.md:{block.line}: the block before prints\n{printed!r}\n"
                            f"where the README shows {'' if whole else 'it starting with '}"
                            f"\n{block.text!r}")
    return problems


def main():
    if len(sys.argv) not in (6, 7):
        raise SystemExit(__doc__.split("usage: ")[1])
    root, rangethin, rangeconv, rangeinfo, ptx_gen = sys.argv[1:6]
    # The Python module, where the build has it: build/python/ in a clone.
    module = sys.argv[6] if len(sys.argv) == 7 else None
    readme = read(os.path.join(root, "README.md"))
    blocks = read_blocks(readme)
    problems = check_markers(blocks) + check_ci_command(root, blocks) + check_links(root)
    line_count = readme.count("\n")
    if line_count > MAX_LINES:
        problems.append(f"README.md has {line_count} lines, more than {MAX_LINES}")
    runnable = [b for b in blocks if is_runnable(b)]
    if not runnable:
        problems.append("README.md has no runnable block")
    with tempfile.TemporaryDirectory() as work:
        top = os.path.join(work, "clone")
        state = os.path.join(work, "state")
        os.makedirs(state)
        programs = [(rangethin, "build/thin/rangethin"),
                    (rangeconv, "build/convert/rangeconv"),
                    (rangeinfo, "build/rangeinfo/rangeinfo"),
                    (ptx_gen, "build/bench/ptx_gen")]
        if module is not None:
            programs.append((module, "build/python/" + os.path.basename(module)))
        tools = lay_out_clone(root, top, programs)
        status, current = run_blocks(top, state, tools, runnable)
        if current != "done":
            block = runnable[int(current)]
            printed = read(os.path.join(state, f"out_{current}"))
            problems.append(f"README.md:{block.line}: the block ends with status {status}:\n"
                            f"{block.text}what it printed:\n{printed}")
        else:
            problems += check_results(blocks, runnable, state)
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    if problems:
        return 1
    print(f"{len(runnable)} runnable blocks of README.md ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
