#!/usr/bin/python3
"""Draws rangeconv's time on 10M points against the number of threads, from the
hyperfine JSON that bench_conv.sh keeps, into a PNG.

usage: plot_threads.py [JSON [OUT.png]]

JSON defaults to conv-10M_points.json in $BENCH_RESULTS (or bench/out), OUT.png
to docs/threads.png. One line per mode (ASCII, -binary, each with and without
-transf): the median at 1, 2, 4 and 8 threads and the default, with bars from
the fastest to the slowest run; the floor rows (reading the input and writing
as many bytes as the output holds) as horizontal lines, and the rangeconv from
before threads, where the run had one, as a cross at one thread. The picture
holds no date, so the same JSON gives the same file.
"""
import json
import os
import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FixedLocator, FormatStrFormatter  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# Row labels as bench_conv.sh writes them: "rangeconv", "rangeconv -threads 4 -binary",
# "rangeconv -binary, default threads (15)", "baseline rangeconv -transf".
ROW = re.compile(r"(baseline )?rangeconv(?: -threads (\d+))?((?: -[a-z]+)*)"
                 r"(?:, default threads \((\d+)\))?")

MODES = [
    # flags, legend, colour, line style
    ("", "ASCII", "tab:blue", "-"),
    ("-transf", "ASCII -transf", "tab:blue", "--"),
    ("-binary", "-binary", "tab:orange", "-"),
    ("-binary -transf", "-binary -transf", "tab:orange", "--"),
]


def read_rows(path):
    """{flags: {threads: result}}, {flags: baseline result}, {flags: floor result},
    the default thread count and the number of runs."""
    with open(path, encoding="utf-8") as f:
        results = json.load(f)["results"]
    rows, baselines, floors = {}, {}, {}
    default_threads, runs = None, 0
    for result in results:
        name = result["command"]
        if name.startswith("floor:"):
            floors["-binary" if "-binary" in name else ""] = result
            continue
        match = ROW.fullmatch(name)
        if not match:
            continue
        flags = match.group(3).strip()
        if match.group(1):
            baselines[flags] = result
            continue
        if match.group(4):
            default_threads = int(match.group(4))
            threads = ("default", default_threads)
        else:
            threads = int(match.group(2) or 1)
        rows.setdefault(flags, {})[threads] = result
        runs = max(runs, len(result["times"]))
    return rows, baselines, floors, default_threads, runs


def spread(result):
    """Distances from the median down to the fastest run and up to the slowest."""
    median = result["median"]
    return [[median - min(result["times"])], [max(result["times"]) - median]]


def main(argv):
    results_dir = os.environ.get("BENCH_RESULTS") or os.path.join(HERE, "out")
    json_path = argv[1] if len(argv) > 1 else os.path.join(results_dir, "conv-10M_points.json")
    out = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(HERE), "docs", "threads.png")
    if len(argv) > 3:
        sys.exit(__doc__.strip().splitlines()[3])
    rows, baselines, floors, default_threads, runs = read_rows(json_path)
    if not any(isinstance(t, int) and t > 1 for mode in rows.values() for t in mode):
        sys.exit(f"{json_path}: no rows on more than one thread")

    fig, ax = plt.subplots(figsize=(8, 5), dpi=100)
    ticks = set()
    for flags, legend, colour, style in MODES:
        mode = rows.get(flags)
        if not mode:
            continue
        counted = sorted((t, r) for t, r in mode.items() if isinstance(t, int))
        xs = [t for t, _ in counted]
        ticks.update(xs)
        ax.errorbar(xs, [r["median"] for _, r in counted],
                    yerr=[sum(p, []) for p in zip(*(spread(r) for _, r in counted))],
                    color=colour, linestyle=style, marker="o", markersize=4, capsize=3,
                    linewidth=1.2, label=legend)
        default = next((r for t, r in mode.items() if not isinstance(t, int)), None)
        if default is not None:
            ticks.add(default_threads)
            ax.errorbar([default_threads], [default["median"]], yerr=spread(default),
                        color=colour, marker="*", markersize=11, capsize=3, linestyle="none")
        if flags in baselines:
            ax.plot([1], [baselines[flags]["median"]], color=colour, marker="x",
                    markersize=9, linestyle="none")
    for flags, legend, colour, _ in MODES:
        if flags in floors:
            ax.axhline(floors[flags]["median"], color=colour, linestyle=":", linewidth=1.2,
                       label=f"floor, {legend}: read all, write as many bytes")
    # Markers explained once, in grey.
    ax.plot([], [], color="grey", marker="*", markersize=11, linestyle="none",
            label=f"default ({default_threads} threads)")
    if baselines:
        ax.plot([], [], color="grey", marker="x", markersize=9, linestyle="none",
                label="before -threads")

    ax.set_xscale("log", base=2)
    ax.set_yscale("log")
    ax.set_xticks(sorted(ticks))
    ax.set_xticklabels([str(t) for t in sorted(ticks)])
    ax.minorticks_off()
    # Round numbers of seconds as ticks, as many as fall into the drawn range.
    low, high = ax.get_ylim()
    steps = [m * 10.0 ** e for e in range(-3, 3) for m in (1, 1.5, 2, 3, 5, 7)]
    ax.yaxis.set_major_locator(FixedLocator([y for y in steps if low <= y <= high]))
    ax.yaxis.set_major_formatter(FormatStrFormatter("%g"))
    ax.set_ylim(low, high)
    ax.set_xlabel("threads (-threads N; the star: without -threads)")
    ax.set_ylabel("time, s (median; bars: fastest to slowest run)")
    ax.set_title(f"rangeconv on 10M points (2 scans), median of {runs} runs")
    ax.grid(True, which="major", linewidth=0.4, alpha=0.6)
    # The modes first, then the floors and the markers, in the order drawn.
    handles, labels = ax.get_legend_handles_labels()
    modes = [legend for _, legend, _, _ in MODES]
    order = sorted(range(len(labels)), key=lambda i: (labels[i] not in modes, i))
    ax.legend([handles[i] for i in order], [labels[i] for i in order], fontsize=8,
              loc="best", framealpha=0.9)
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    fig.savefig(out, metadata={"Software": None})
    print(f"plot_threads: {out}")


if __name__ == "__main__":
    main(sys.argv)
