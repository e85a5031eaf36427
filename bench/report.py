#!/usr/bin/env python3
"""Turns the raw timings of bench/run.sh into the Markdown report and the
data of the plot.

The raw table has one tab-separated row per run:
corpus, lines, bytes, tool, round, wall s, user s, sys s, peak RSS KB.
Corpora and tools keep the order in which they were first run.
"""
import argparse
import statistics
import sys


def ratio(a, b):
    return f"{a / b:.2f}" if a > 0 and b > 0 else "n/a"


def size_text(n):
    for unit, scale in (("GB", 1e9), ("MB", 1e6), ("kB", 1e3)):
        if n >= scale:
            return f"{n / scale:.1f} {unit}"
    return f"{n} B"


def lines_text(n):
    if n % 1_000_000 == 0:
        return f"{n // 1_000_000}M"
    if n % 1_000 == 0:
        return f"{n // 1_000}k"
    return str(n)


def main():
    ap = argparse.ArgumentParser()
    for option in ("raw", "markdown", "plot-data", "cores", "cpu", "date", "commit",
                   "rounds", "shuf-version"):
        ap.add_argument("--" + option, required=True)
    args = ap.parse_args()

    corpora = {}  # name -> {"lines", "bytes", "tools": {tool: [runs]}}
    with open(args.raw) as f:
        for row in f:
            name, lines, size, tool, _round, wall, user, sys_, rss = row.rstrip("\n").split("\t")
            corpus = corpora.setdefault(name, {"lines": int(lines), "bytes": int(size), "tools": {}})
            corpus["tools"].setdefault(tool, []).append(
                (float(wall), float(user), float(sys_), int(rss)))
    if not corpora:
        sys.exit("report.py: no timings in the raw table")

    def median_wall(name, tool):
        runs = corpora[name]["tools"].get(tool)
        return statistics.median(r[0] for r in runs) if runs else None

    out = []
    out.append("# linetoss benchmark")
    out.append("")
    out.append(f"- CPU: {args.cpu}, `nproc` = {args.cores}")
    out.append(f"- date: {args.date}")
    out.append(f"- linetoss commit: {args.commit}; peers: {args.shuf_version}, "
               "`sort -R` and `cat` from the same coreutils")
    out.append(f"- {args.rounds} rounds per tool and corpus, page cache warm, output "
               "to a file; medians of `/usr/bin/time` figures, peak memory is the "
               "largest RSS of the rounds")
    out.append("- wall / shuf below 1 (and x faster above 1) means faster than shuf; "
               "wall / cat is the cost relative to just copying the bytes")

    for name, corpus in corpora.items():
        out.append("")
        out.append(f"## {name}: {corpus['lines']:,} lines, {size_text(corpus['bytes'])}")
        out.append("")
        out.append("| tool | median wall s | median user s | median sys s | peak memory MiB "
                   "| wall / shuf | x faster (shuf / tool) | wall / cat |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        shuf = median_wall(name, "shuf") or 0.0
        cat = median_wall(name, "cat") or 0.0
        for tool, runs in corpus["tools"].items():
            wall = statistics.median(r[0] for r in runs)
            user = statistics.median(r[1] for r in runs)
            sys_ = statistics.median(r[2] for r in runs)
            peak = max(r[3] for r in runs) / 1024
            out.append(f"| {tool} | {wall:.2f} | {user:.2f} | {sys_:.2f} | {peak:.1f} "
                       f"| {ratio(wall, shuf)} | {ratio(shuf, wall)} | {ratio(wall, cat)} |")

    # The first two corpora are the word corpora of 10x apart sizes.
    small, large = list(corpora)[:2]
    out.append("")
    out.append(f"## Cost per line, {small} vs {large}")
    out.append("")
    out.append(f"| tool | ns/line at {lines_text(corpora[small]['lines'])} "
               f"| ns/line at {lines_text(corpora[large]['lines'])} | ratio |")
    out.append("|---|---:|---:|---:|")
    for tool in ("linetoss", "shuf"):
        a, b = median_wall(small, tool), median_wall(large, tool)
        if a is None or b is None:
            continue
        ns_a = a / corpora[small]["lines"] * 1e9
        ns_b = b / corpora[large]["lines"] * 1e9
        out.append(f"| {tool} | {ns_a:.0f} | {ns_b:.0f} | {ratio(ns_b, ns_a)} |")

    out.append("")
    out.append("## All runs (wall s)")
    out.append("")
    out.append("| corpus | tool | rounds |")
    out.append("|---|---|---|")
    for name, corpus in corpora.items():
        for tool, runs in corpus["tools"].items():
            out.append(f"| {name} | {tool} | {' '.join(f'{r[0]:.2f}' for r in runs)} |")

    with open(args.markdown, "w") as f:
        f.write("\n".join(out) + "\n")

    with open(args.plot_data, "w") as f:
        f.write("# lines linetoss shuf cat (median wall s)\n")
        for name in (small, large):
            walls = [median_wall(name, tool) for tool in ("linetoss", "shuf", "cat")]
            f.write(f"{corpora[name]['lines']} " +
                    " ".join("NaN" if w is None else f"{w:.3f}" for w in walls) + "\n")


if __name__ == "__main__":
    main()
