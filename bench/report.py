#!/usr/bin/env python3
"""Turns the raw timings of bench/run.sh into the Markdown reports, the data
of the plots and the figures of the README.

  report.py cores|bigmem --raw TSV --markdown MD --plot-data PREFIX --summary JSON ...
  report.py skipped --reason TEXT --markdown MD --summary JSON
  report.py readme --summaries CORES PINNED BIGMEM [--readme README.md]

The raw table has one tab-separated row per run: corpus, lines, bytes, tool,
round, wall s, user s, sys s, peak RSS KB; the bigmem pass adds the result
("ok", "timeout", "killed (out of memory)", "status N", "skipped"), the
cgroup's peak KB and the check of the output ("same", "different",
"reference" or a note). Corpora and tools keep the order in which they ran.

readme prints the tables of the README's performance section and, given the
README, puts them between its markers.
"""
import argparse
import json
import statistics
import sys

FILE_TOOLS = ("linetoss", "shuf", "sort -R", "cat")
PIPE_FLOOR = "cat F | cat > O"
PIPE_SHUF = "cat F | shuf > O"
README_BEGIN = "<!-- bench-results:begin (bench/run.sh writes this part) -->"
README_END = "<!-- bench-results:end -->"


def ratio(a, b):
    return f"{a / b:.2f}" if a and b and a > 0 and b > 0 else "n/a"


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


def ratio_cell(text):
    """A ratio of the summary as a table cell: 2.50 becomes 2.5×."""
    return f"{float(text):.1f}×" if text and text != "n/a" else ""


def code(text):
    """Text as Markdown code inside a table cell."""
    return "`" + text.replace("|", "\\|") + "`"


def read_raw(path):
    corpora = {}  # name -> {"lines", "bytes", "tools": {tool: [run dicts]}}
    with open(path) as f:
        for row in f:
            cells = row.rstrip("\n").split("\t")
            name, lines, size, tool, _round, wall, user, sys_, rss = cells[:9]
            extra = cells[9:] + [""] * (3 - len(cells[9:]))
            corpus = corpora.setdefault(name, {"lines": int(lines), "bytes": int(size), "tools": {}})
            corpus["tools"].setdefault(tool, []).append({
                "wall": float(wall), "user": float(user), "sys": float(sys_), "rss": int(rss),
                "result": extra[0] or "ok", "group_peak": int(extra[1]) if extra[1] else None,
                "check": extra[2]})
    if not corpora:
        sys.exit("report.py: no timings in the raw table")
    return corpora


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def header(args, what, peers):
    return [
        "# linetoss benchmark" + what,
        "",
        f"- CPU: {args.cpu}, `nproc` = {args.cores}"
        + (f" (`taskset -c {args.cpu_list}`)" if args.cpu_list else ""),
        f"- date: {args.date}; load average at the start of the pass: {args.load}",
        f"- linetoss commit: {args.commit}; peers: {peers}",
    ]


def cores_report(args, corpora):
    out = header(args, "", f"{args.shuf_version}, `sort -R` and `cat` from the same coreutils")
    out.append(f"- {args.rounds} rounds per command and corpus, page cache warm, output "
               "to a file (`O`); medians of `/usr/bin/time` figures, peak memory is the "
               "largest RSS of the rounds (of the largest process of a pipeline)")
    out.append("- wall / shuf below 1 (and x faster above 1) means faster than shuf; "
               "wall / cat is the cost relative to just copying the bytes")
    summary = {"cores": args.cores, "date": args.date, "commit": args.commit, "corpora": {}}

    def row_text(tool, runs, *ratios):
        wall, user, sys_ = (median(runs, k) for k in ("wall", "user", "sys"))
        peak = max(r["rss"] for r in runs) / 1024
        cells = [tool, f"{wall:.2f}", f"{user:.2f}", f"{sys_:.2f}", f"{peak:.1f}"]
        return "| " + " | ".join(cells + [ratio(*r) for r in ratios]) + " |"

    for name, corpus in corpora.items():
        tools = corpus["tools"]
        walls = {tool: median(runs, "wall") for tool, runs in tools.items()}
        summary["corpora"][name] = {
            "lines": corpus["lines"], "bytes": corpus["bytes"],
            "tools": {tool: {"wall": walls[tool], "rss": max(r["rss"] for r in runs)}
                      for tool, runs in tools.items()}}
        out.append("")
        out.append(f"## {name}: {corpus['lines']:,} lines, {size_text(corpus['bytes'])}")
        out.append("")
        out.append("| tool | median wall s | median user s | median sys s | peak memory MiB "
                   "| wall / shuf | x faster (shuf / tool) | wall / cat |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        shuf, cat = walls.get("shuf"), walls.get("cat")
        for tool, runs in tools.items():
            if tool in FILE_TOOLS:
                out.append(row_text(tool, runs, (walls[tool], shuf), (shuf, walls[tool]),
                                    (walls[tool], cat)))
        piped = [tool for tool in tools if tool not in FILE_TOOLS]
        if piped:
            floor, pshuf = walls.get(PIPE_FLOOR), walls.get(PIPE_SHUF)
            out.append("")
            out.append(f"Through pipes (`F` is {name}):")
            out.append("")
            out.append("| command | median wall s | median user s | median sys s | peak memory MiB "
                       "| wall / `cat F \\| cat > O` | x faster than `cat F \\| shuf > O` |")
            out.append("|---|---:|---:|---:|---:|---:|---:|")
            for tool in piped:
                out.append(row_text(code(tool), tools[tool], (walls[tool], floor),
                                    (pshuf, walls[tool])))

    # The first two corpora are the word corpora of 10x apart sizes.
    small, large = list(corpora)[:2]
    out.append("")
    out.append(f"## Cost per line, {small} vs {large}")
    out.append("")
    out.append(f"| tool | ns/line at {lines_text(corpora[small]['lines'])} "
               f"| ns/line at {lines_text(corpora[large]['lines'])} | ratio |")
    out.append("|---|---:|---:|---:|")
    for tool in ("linetoss", "shuf"):
        a = summary["corpora"][small]["tools"].get(tool)
        b = summary["corpora"][large]["tools"].get(tool)
        if a is None or b is None:
            continue
        ns_a = a["wall"] / corpora[small]["lines"] * 1e9
        ns_b = b["wall"] / corpora[large]["lines"] * 1e9
        out.append(f"| {tool} | {ns_a:.0f} | {ns_b:.0f} | {ratio(ns_b, ns_a)} |")

    out.append("")
    out.append("## All runs (wall s)")
    out.append("")
    out.append("| corpus | command | rounds |")
    out.append("|---|---|---|")
    for name, corpus in corpora.items():
        for tool, runs in corpus["tools"].items():
            label = tool if tool in FILE_TOOLS else code(tool)
            walls = " ".join(f"{r['wall']:.2f}" for r in runs)
            out.append(f"| {name} | {label} | {walls} |")

    # Plot data: the word corpora against their size, and the bars of every
    # command on the larger word corpus.
    with open(args.plot_data + ".lines", "w") as f:
        f.write("# lines linetoss shuf cat (median wall s)\n")
        for name in (small, large):
            tools = summary["corpora"][name]["tools"]
            walls = [tools.get(tool, {}).get("wall") for tool in ("linetoss", "shuf", "cat")]
            f.write(f"{corpora[name]['lines']} " +
                    " ".join("NaN" if w is None else f"{w:.3f}" for w in walls) + "\n")
    with open(args.plot_data + ".bars", "w") as f:
        f.write(f"# {large}: command, median wall s\n")
        for tool, entry in summary["corpora"][large]["tools"].items():
            if tool == "sort -R":
                continue
            label = f"{tool} F > O" if tool in FILE_TOOLS else tool
            f.write(f"\"{label}\" {entry['wall']:.3f} \"{entry['wall']:.2f} s\"\n")
    return out, summary


def peer_of(tool):
    """The terashuf row that a linetoss row compares with: on the same cores."""
    cores = tool.rsplit(", ", 1)[1] if tool.endswith(" cores") else ""
    return "terashuf < F > O" + (f", {cores}" if cores else "")


def bigmem_report(args, corpora):
    out = header(args, ": bigger than memory",
                 "terashuf (the binary given as TERASHUF), `cat` from GNU coreutils")
    for name, corpus in corpora.items():
        out.append(f"- {name}: {corpus['lines']:,} lines, {size_text(corpus['bytes'])}")
    out.append("- every input's cached pages dropped (`posix_fadvise` DONTNEED) before every run")
    out.append(f"- each run but the first of a corpus alone in a new memory cgroup limited to "
               f"{args.limit}, stopped after {args.bigmem_timeout} s; terashuf with "
               f"`MEMORY={args.terashuf_memory}` (GiB of buffers) on lines of words and "
               f"`MEMORY={args.terashuf_memory_short}` on the 8-byte lines, where each line "
               "costs it far more memory than its bytes")
    out.append("- rows that name cores ran under `taskset -c` on that many processors, the "
               "others on all")
    out.append(f"- up to {args.rounds} rounds (one on the largest corpus; a run that times out "
               "or is killed is not repeated); medians of `/usr/bin/time` figures; peak RSS "
               "is the largest of the rounds (of the largest process); the group's peak "
               "counts the page cache charged to it too")
    out.append("- linetoss runs under a frozen clock (faketime), so every run makes the same "
               "order: \"same bytes\" compares each output with the corpus's first run "
               "without a limit")
    out.append("- x faster than terashuf compares with terashuf under the same limit on the "
               "same cores; the time of cat with `cat F > O` under the same limit")
    summary = {"limit": args.limit, "date": args.date, "commit": args.commit,
               "timeout": args.bigmem_timeout, "corpora": {}}
    bars = []
    for name, corpus in corpora.items():
        out.append("")
        out.append(f"## {name}: {lines_text(corpus['lines'])} lines, {size_text(corpus['bytes'])}")
        out.append("")
        out.append("| command | limit | result | median wall s | median user s | median sys s "
                   "| peak RSS MiB | group peak MiB | output | x faster than terashuf "
                   "| time of cat |")
        out.append("|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|")

        def ok_wall(tool):
            runs = corpus["tools"].get(tool, [])
            return median(runs, "wall") if runs and all(r["result"] == "ok" for r in runs) \
                else None
        cat = ok_wall("cat F > O")
        tools = {}
        for tool, runs in corpus["tools"].items():
            limited = not tool.endswith(", no limit")
            label = tool.replace(", no limit", "")
            failed = [r for r in runs if r["result"] != "ok"]
            result = failed[0]["result"] if failed else "ok"
            checks = sorted({r["check"] for r in runs if r["check"] and r["check"] != "reference"})
            check = {"": "", "same": "same bytes", "different": "different bytes"}.get(
                ", ".join(checks), ", ".join(checks))
            if result == "skipped":
                out.append(f"| {code(label)} | {args.limit} | skipped: {failed[0]['check']} "
                           "| | | | | | | | |")
                tools[tool] = {"result": "skipped", "note": failed[0]["check"]}
                continue
            wall = median(runs, "wall")
            user, sys_ = median(runs, "user"), median(runs, "sys")
            # A run stopped by the timeout leaves no figure of its memory.
            rss = max((r["rss"] for r in runs if r["result"] != "timeout"), default=0) / 1024
            peaks = [r["group_peak"] for r in runs if r["group_peak"] is not None]
            group_peak = f"{max(peaks) / 1024:.1f}" if peaks else ""
            rss_text = f"{rss:.1f}" if rss else ""
            wall_text = f"{wall:.2f}" if result == "ok" else f"> {wall:.0f}" \
                if result == "timeout" else f"{wall:.2f}"
            times = f"{user:.2f} | {sys_:.2f}" if result != "timeout" else " | "
            faster = ""
            if result == "ok" and limited and "linetoss" in tool:
                peer = corpus["tools"].get(peer_of(tool), [])
                if peer and peer[0]["result"] == "timeout":
                    # terashuf did not finish: at least this much faster.
                    faster = f"> {max(r['wall'] for r in peer) / wall:.2f}"
                else:
                    faster = ratio(ok_wall(peer_of(tool)), wall)
            of_cat = ratio(wall, cat) if result == "ok" and limited and tool != "cat F > O" else ""
            out.append(f"| {code(label)} | {args.limit if limited else 'none'} | {result} "
                       f"| {wall_text} | {times} | {rss_text} | {group_peak} | {check} "
                       f"| {faster} | {of_cat} |")
            tools[tool] = {"result": result, "wall": wall, "rss": rss * 1024,
                           "group_peak": max(peaks) if peaks else None, "check": check,
                           "limited": limited, "faster_than_terashuf": faster,
                           "time_of_cat": of_cat}
            if not bars or bars[0][0] == name:
                bars.append((name, f"{label}" + ("" if limited else " (no limit)"), wall,
                             f"{wall:.1f} s" if result == "ok" else result))
        summary["corpora"][name] = {"lines": corpus["lines"], "bytes": corpus["bytes"],
                                    "tools": tools}
        out.append("")
        out.append("| command | rounds: wall s, result |")
        out.append("|---|---|")
        for tool, runs in corpus["tools"].items():
            cells = " ".join(f"{r['wall']:.2f} ({r['result']})" for r in runs)
            out.append(f"| {code(tool)} | {cells} |")
    # The plot shows the first corpus, where every command finishes.
    with open(args.plot_data + ".bars", "w") as f:
        first = next(iter(corpora))
        f.write(f"# {first} under {args.limit}: command, wall s, label\n")
        for _, label, wall, text in bars:
            f.write(f"\"{label}\" {wall:.3f} \"{text}\"\n")
    return out, summary


def readme_tables(cores, pinned, bigmem):
    out = []
    runs = [s for s in (cores, pinned) if s]
    first = next(iter(runs[0]["corpora"]))
    out.append(f"Files (`linetoss F > O`), medians, commit {runs[0]['commit']}, {runs[0]['date']}:")
    out.append("")
    out.append("| corpus | cores | linetoss s | shuf s | cat s | faster than shuf | time of cat "
               "| peak memory, linetoss / shuf |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    kinds = {"words": "lines of words", "short": "short lines", "long": "long lines"}
    for name in runs[0]["corpora"]:
        if name == first:
            continue
        for s in runs:
            corpus = s["corpora"].get(name)
            if not corpus:
                continue
            tools = corpus["tools"]
            lt, shuf, cat = (tools.get(t, {}) for t in ("linetoss", "shuf", "cat"))
            kind = next((v for k, v in kinds.items() if name.startswith(k)), name)
            cat_ratio = f"{lt['wall'] / cat['wall']:.1f}×" if cat and cat["wall"] >= 0.1 else ""
            out.append(f"| {lines_text(corpus['lines'])} {kind}, {size_text(corpus['bytes'])} "
                       f"| {s['cores']} | {lt['wall']:.2f} | {shuf['wall']:.2f} "
                       f"| {cat['wall']:.2f} | {shuf['wall'] / lt['wall']:.1f}× | {cat_ratio} "
                       f"| {lt['rss'] / 1024:.0f} / {shuf['rss'] / 1024:.0f} MiB |")

    piped = [(name, s) for name in runs[0]["corpora"] for s in runs
             if any(t not in FILE_TOOLS for t in s["corpora"].get(name, {}).get("tools", {}))]
    if piped:
        out.append("")
        out.append("Pipes: median wall s, and the time of `cat F | cat > O` on the same corpus "
                   "and cores:")
        out.append("")
        out.append("| command | " + " | ".join(f"{name}, {s['cores']} cores" for name, s in piped)
                   + " |")
        out.append("|---|" + "---:|" * len(piped))
        commands = ["linetoss"] + [t for t in piped[0][1]["corpora"][piped[0][0]]["tools"]
                                   if t not in FILE_TOOLS]
        for tool in commands:
            cells = []
            for name, s in piped:
                tools = s["corpora"][name]["tools"]
                wall = tools.get(tool, {}).get("wall")
                floor = tools.get(PIPE_FLOOR, {}).get("wall")
                if wall is None:
                    cells.append("")
                elif floor and tool not in ("linetoss", PIPE_FLOOR):
                    cells.append(f"{wall:.2f} ({wall / floor:.1f}×)")
                else:
                    cells.append(f"{wall:.2f}")
            label = "linetoss F > O" if tool == "linetoss" else tool
            out.append(f"| {code(label)} | " + " | ".join(cells) + " |")

    out.append("")
    if bigmem.get("skipped"):
        out.append(f"Bigger than memory: not measured ({bigmem['skipped']}).")
        return out
    out.append(f"Bigger than memory: cached pages dropped, each run in a {bigmem['limit']} "
               f"memory cgroup (commit {bigmem['commit']}, {bigmem['date']}):")
    out.append("")
    out.append("| input | command | limit | result | wall s | peak RSS MiB | output "
               "| x faster than terashuf | time of cat |")
    out.append("|---|---|---|---|---:|---:|---|---:|---:|")
    for name, corpus in bigmem["corpora"].items():
        kind = "lines of words" if name.startswith("words") else "lines of 8 bytes"
        what = f"{lines_text(corpus['lines'])} {kind}, {size_text(corpus['bytes'])}"
        for tool, t in corpus["tools"].items():
            label = tool.replace(", no limit", "")
            if t["result"] == "skipped":
                out.append(f"| {what} | {code(label)} | {bigmem['limit']} | skipped: {t['note']} "
                           "| | | | | |")
                continue
            wall = f"> {t['wall']:.0f}" if t["result"] == "timeout" else f"{t['wall']:.2f}"
            rss = f"{t['rss'] / 1024:.0f}" if t["rss"] else ""
            faster = t.get("faster_than_terashuf") or ""
            faster = f"> {ratio_cell(faster[2:])}" if faster.startswith("> ") else ratio_cell(faster)
            out.append(f"| {what} | {code(label)} | {bigmem['limit'] if t['limited'] else 'none'} "
                       f"| {t['result']} | {wall} | {rss} | {t['check']} "
                       f"| {faster} | {ratio_cell(t.get('time_of_cat'))} |")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=("cores", "bigmem", "skipped", "readme"))
    for option in ("raw", "markdown", "plot-data", "summary", "cores", "cpu", "date", "commit",
                   "rounds", "shuf-version", "limit", "terashuf-memory", "terashuf-memory-short",
                   "timeout", "bigmem-timeout", "reason", "readme", "load", "cpu-list"):
        ap.add_argument("--" + option)
    ap.add_argument("--summaries", nargs=3)
    args = ap.parse_args()

    if args.kind == "readme":
        loaded = []
        for path in args.summaries:
            try:
                with open(path) as f:
                    loaded.append(json.load(f))
            except FileNotFoundError:
                loaded.append({})
        if not loaded[0]:
            sys.exit("report.py: no results of the cores pass")
        text = "\n".join(readme_tables(*loaded)) + "\n"
        print(text, end="")
        if args.readme:
            with open(args.readme) as f:
                readme = f.read()
            begin, end = readme.find(README_BEGIN), readme.find(README_END)
            if begin < 0 or end < begin:
                sys.exit(f"report.py: {args.readme} has no {README_BEGIN} ... {README_END}")
            readme = readme[:begin + len(README_BEGIN)] + "\n" + text + readme[end:]
            with open(args.readme, "w") as f:
                f.write(readme)
            print(f"updated {args.readme}", file=sys.stderr)
        return

    if args.kind == "skipped":
        out = ["# linetoss benchmark: bigger than memory", "", f"Not measured: {args.reason}."]
        summary = {"skipped": args.reason}
    else:
        corpora = read_raw(args.raw)
        make = cores_report if args.kind == "cores" else bigmem_report
        out, summary = make(args, corpora)
    with open(args.markdown, "w") as f:
        f.write("\n".join(out) + "\n")
    with open(args.summary, "w") as f:
        json.dump(summary, f, indent=1)


if __name__ == "__main__":
    main()
