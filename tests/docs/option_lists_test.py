#!/usr/bin/env python3
"""Every program's options are the same in all the places that list them.

For rangethin, rangeconv and rangeinfo the declared flags are what `-h` lists; with
`--help` and `--version` they are the options that must appear, each as taking a value
or not alike, in the option lines of `--help`, in its usage line (all but -h, --help
and --version), in the SYNOPSIS and the OPTIONS of the manual page and in the README's
option table of the program (the table after `<!-- options: NAME -->`). For
rangekit-tree (scripts/convert_tree) the declared options are those of its usage line,
and `--version`. A flag declared but missing from --help, or one that a page describes
but the program does not have, fails the test with the place named.

usage: option_lists_test.py SOURCE_ROOT RANGETHIN RANGECONV RANGEINFO
"""

import os
import re
import subprocess
import sys
import tempfile

LONG_OPTIONS = {"--help": False, "--version": False}
# A flag in a usage line, with the word after it when that word is its value
# (FILE..., N, ROW_FACTOR).
USAGE_FLAG = re.compile(r"(?<![\w-])(-{1,2}[a-z]+)(?: ([A-Z][A-Z_]*(?:\.\.\.)?)(?![\w-]))?")


def run(argv, cwd):
    return subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=60)


def declared_flags(program, cwd):
    """The flags that -h lists, a tab before and after each."""
    result = run([program, "-h"], cwd)
    flags = re.findall(r"^\t(-[^\t]+)\t", result.stderr, re.M)
    if result.returncode != 0 or not flags:
        raise SystemExit(f"FAIL: {program} -h: status {result.returncode}, "
                         f"no flags in\n{result.stderr}")
    return set(flags)


def help_options(program, cwd):
    """--help's option lines ("  -threads N   text") and the flags of its usage line."""
    result = run([program, "--help"], cwd)
    lines = result.stderr.split("\n")
    if result.returncode != 0 or not lines[0].startswith("Usage: "):
        raise SystemExit(f"FAIL: {program} --help: status {result.returncode}:\n"
                         f"{result.stderr}")
    options = {}
    for line in lines[1:]:
        match = re.match(r"^  (-{1,2}[a-z]+)( \S+)?  ", line)
        if match:
            options[match.group(1)] = match.group(2) is not None
    usage = {flag: bool(value) for flag, value in
             USAGE_FLAG.findall(lines[0].split(" ", 2)[2])}
    return options, usage


def man_section(page, name):
    match = re.search(r"^\.SH " + name + r"\n(.*?)^\.SH ", page, re.S | re.M)
    return match.group(1) if match else ""


def man_options(page):
    """The options the page's OPTIONS describe: the tag line after each .TP or .TQ
    that starts with a flag, the flag taking a value when more follows it."""
    options = {}
    lines = man_section(page, "OPTIONS").split("\n")
    for before, tag in zip(lines, lines[1:]):
        if before not in (".TP", ".TQ"):
            continue
        match = re.match(r"^\.[BI]R?I? (\\-(?:\\-)?[a-z]+)(.*)$", tag)
        if match:
            options[match.group(1).replace("\\-", "-")] = match.group(2).strip() != ""
    return options


def man_synopsis_flags(page):
    """The flags of the SYNOPSIS, less the program's name after each .SY."""
    lines = [line for line in man_section(page, "SYNOPSIS").split("\n")
             if not line.startswith(".SY ")]
    return {flag.replace("\\-", "-")
            for flag in re.findall(r"\\-(?:\\-)?[a-z]+", "\n".join(lines))}


def readme_options(readme, name):
    """The options of the table after <!-- options: NAME -->: each `-flag VALUE` of the
    first cell of a row."""
    marker = f"<!-- options: {name} -->\n"
    if marker not in readme:
        return None
    options = {}
    for line in readme.split(marker, 1)[1].split("\n"):
        if not line.startswith("|"):
            break
        for option in re.findall(r"`([^`]+)`", line.split("|")[1]):
            flag, _, value = option.partition(" ")
            if flag.startswith("-"):
                options[flag] = value != ""
    return options


def describe(options):
    return ", ".join(flag + (" VALUE" if value else "") for flag, value in sorted(options.items()))


def compare(problems, program, place, expected, found, with_values=True):
    """Names every option missing from place, every one too many, and every one that
    takes a value in one and not in the other."""
    if found is None:
        problems.append(f"{program}: no {place}")
        return
    missing = sorted(set(expected) - set(found))
    extra = sorted(set(found) - set(expected))
    if missing:
        problems.append(f"{program}: {place} lacks {', '.join(missing)}")
    if extra:
        problems.append(f"{program}: {place} has {', '.join(extra)}, which the program "
                        "does not declare")
    if with_values:
        differ = sorted(f for f in set(expected) & set(found) if expected[f] != found[f])
        for flag in differ:
            problems.append(f"{program}: {place} gives {flag} "
                            f"{'a value' if found[flag] else 'no value'}, "
                            f"--help {'one' if expected[flag] else 'none'}")


def check_program(problems, root, readme, name, program, cwd):
    declared = declared_flags(program, cwd)
    options, usage = help_options(program, cwd)
    compare(problems, name, "--help", {f: False for f in declared | set(LONG_OPTIONS)},
            options, with_values=False)
    # From here on the values --help gives are the reference.
    reference = {f: options.get(f, False) for f in declared | set(LONG_OPTIONS)}
    compare(problems, name, "the usage line of --help",
            {f: v for f, v in reference.items() if f not in ("-h", *LONG_OPTIONS)}, usage)
    with open(os.path.join(root, "man", name + ".1")) as f:
        page = f.read()
    compare(problems, name, f"man/{name}.1 OPTIONS", reference, man_options(page))
    compare(problems, name, f"man/{name}.1 SYNOPSIS", reference,
            {f: False for f in man_synopsis_flags(page)}, with_values=False)
    compare(problems, name, "README.md's option table", reference,
            readme_options(readme, name))


def check_tree(problems, root, readme, cwd):
    """rangekit-tree has no -h of its own: fewer than three arguments print its usage."""
    script = os.path.join(root, "scripts", "convert_tree")
    result = run([script], cwd)
    lines = result.stderr.split("\n")
    if result.returncode != 2 or not lines[0].startswith("usage: "):
        raise SystemExit(f"FAIL: {script}: status {result.returncode}:\n{result.stderr}")
    synopsis = lines[0].split(" ", 2)[2]
    reference = {flag: bool(value) for flag, value in
                 re.findall(r"\[(-{1,2}[a-z]+)(?: ([A-Z]+))?\]", synopsis)}
    version = run([script, "--version"], cwd)
    if version.returncode == 0 and re.match(r"^rangekit-tree \(rangekit\) \S+\n$", version.stdout):
        reference["--version"] = False
    else:
        problems.append(f"rangekit-tree: --version gives status {version.returncode}, "
                        f"{version.stdout!r}")
    with open(os.path.join(root, "man", "rangekit-tree.1")) as f:
        page = f.read()
    compare(problems, "rangekit-tree", "man/rangekit-tree.1 OPTIONS", reference,
            man_options(page))
    compare(problems, "rangekit-tree", "man/rangekit-tree.1 SYNOPSIS", reference,
            {f: False for f in man_synopsis_flags(page)}, with_values=False)
    compare(problems, "rangekit-tree", "README.md's option table", reference,
            readme_options(readme, "rangekit-tree"))


def main():
    if len(sys.argv) != 5:
        raise SystemExit(__doc__.split("usage: ")[1])
    root = sys.argv[1]
    programs = {name: os.path.abspath(path)
                for name, path in zip(("rangethin", "rangeconv", "rangeinfo"), sys.argv[2:])}
    with open(os.path.join(root, "README.md")) as f:
        readme = f.read()
    problems = []
    with tempfile.TemporaryDirectory() as cwd:
        for name, program in programs.items():
            check_program(problems, root, readme, name, program, cwd)
        check_tree(problems, root, readme, cwd)
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    if problems:
        return 1
    print("the options of rangethin, rangeconv, rangeinfo and rangekit-tree agree in -h, "
          "--help, the manual pages and the README")
    return 0


if __name__ == "__main__":
    sys.exit(main())
