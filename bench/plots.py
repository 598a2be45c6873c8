"""Draws the benchmark's and the fault suite's figures as SVG charts into docs/ (gnuplot).

Reads, when present:
  docs/data/bench.json        bench/run.sh's results (written there at the end of each run)
  docs/data/scaling*.csv      a scale-out table: N,connections,rps,p50_ms,p99_ms (medians), or
  docs/data/scaling*.json     the same from scripts/scaleout.py scale --json FILE; one chart each,
                              docs/bench-scaling[-WHAT].svg (scaling-radosgw.json: bench-scaling-radosgw.svg)
  docs/data/faults-rss.json   scripts/faults.sh's report (UNICORN_FAULTS_REPORT), RSS after every round
  docs/data/soak.json         scripts/soak.sh --json's figures: answers per second, RSS and descriptors
Writes docs/bench-recording.svg, docs/bench-healthz.svg, docs/bench-scaling*.svg,
docs/reliability-rss.svg and docs/soak.svg; a chart whose data file is missing is skipped with a note.
"""

import csv
import json
import os
import subprocess
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
DATA = REPO / "docs" / "data"
DOCS = REPO / "docs"
COMMON = """set terminal svg size 900,420 dynamic enhanced font "sans,12" background rgb "white"
set grid ytics lc rgb "#dddddd"
set key top left box opaque
set tmargin 3
set border 3
set xtics nomirror
set ytics nomirror
"""


def say(text):
    print(f"plots: {text}", file=sys.stderr)


def block(name, rows):
    """A gnuplot data block: $NAME << EOD ... EOD."""
    return f"${name} << EOD\n" + "\n".join(" ".join(str(v) for v in r) for r in rows) + "\nEOD\n"


def gnuplot(script, out):
    preview = os.environ.get("PLOTS_PREVIEW_DIR")  # PNG copies there too, for a quick look
    subprocess.run(["gnuplot"], input=f"set output '{out}'\n" + script, text=True, check=True)
    if preview:
        png = script.replace("set terminal svg", "set terminal pngcairo").replace(" dynamic", "")
        subprocess.run(["gnuplot"], input=f"set output '{Path(preview) / (out.stem + '.png')}'\n" + png, text=True,
                       check=True)
    say(f"wrote {out.relative_to(REPO)}")


def recording(res):
    sm = res["summary"]
    cs = sorted(int(c) for c in sm["post"])
    series = [("service", lambda c: sm["post"][str(c)]),
              ("ceiling, direct", lambda c: sm["ceiling"][str(c)]["direct"]),
              ("ceiling, library", lambda c: sm["ceiling"][str(c)]["library"])]
    script = COMMON
    for i, (_, get) in enumerate(series):
        rows = []
        for j, c in enumerate(cs):
            s = get(c)
            rows.append((j + (i - 1) * 0.08, s["rps"]["median"], s["rps"]["min"], s["rps"]["max"],
                         s["p99_us"]["median"] / 1000, s["p99_us"]["min"] / 1000, s["p99_us"]["max"] / 1000))
        script += block(f"S{i}", rows)
    xt = ", ".join(f'"{c}" {j}' for j, c in enumerate(cs))
    colours = ["#c0392b", "#2471a3", "#7f8c8d"]
    script += f"""set multiplot layout 1,2 title "Recording: service vs ceiling driver, median and min-max of {res['rounds_n']} alternating rounds"
set xtics ({xt})
set xrange [-0.4:{len(cs) - 0.6}]
set xlabel "concurrency (connections / driver threads)"
set ylabel "recordings per second"
set yrange [0:*]
set key top left
plot """ + ", \\\n  ".join(
        f"$S{i} using 1:2:3:4 with yerrorlines lw 2 pt 7 lc rgb '{colours[i]}' title '{t}'"
        for i, (t, _) in enumerate(series)) + """
set ylabel "p99 latency (ms)"
set logscale y
set yrange [*:*]
unset key
plot """ + ", \\\n  ".join(
        f"$S{i} using 1:5:6:7 with yerrorlines lw 2 pt 7 lc rgb '{colours[i]}' notitle"
        for i in range(len(series))) + "\nunset multiplot\n"
    gnuplot(script, DOCS / "bench-recording.svg")


def healthz(res):
    sm = res["summary"]["healthz"]
    keys = [("nginx_off", "nginx\\nno log"), ("service_null", "service\\nto /dev/null"),
            ("nginx_file", "nginx\\nlog to file"), ("service_file", "service\\nlog to file")]
    rows = [(i, sm[k]["rps"]["median"] / 1000, sm[k]["rps"]["min"] / 1000, sm[k]["rps"]["max"] / 1000,
             sm[k]["cpu_us_per_request"]["median"], sm[k]["cpu_us_per_request"]["min"],
             sm[k]["cpu_us_per_request"]["max"]) for i, (k, _) in enumerate(keys)]
    xt = ", ".join(f'"{label}" {i}' for i, (_, label) in enumerate(keys))
    script = COMMON + block("H", rows) + f"""set multiplot layout 1,2 title "GET /healthz, 64 connections: service vs nginx, median and min-max of {res['rounds_n']} alternating rounds"
set style fill solid 0.6 border -1
set boxwidth 0.6
set xtics ({xt})
set bmargin 4
set xrange [-0.6:3.6]
set yrange [0:*]
unset key
set ylabel "thousand requests per second"
plot $H using 1:2 with boxes lc rgb "#2471a3", $H using 1:2:3:4 with yerrorbars lc rgb "black" pt 0
set ylabel "CPU per request (µs)"
plot $H using 1:5 with boxes lc rgb "#c0392b", $H using 1:5:6:7 with yerrorbars lc rgb "black" pt 0
unset multiplot
"""
    gnuplot(script, DOCS / "bench-healthz.svg")


def scaling_rows(path):
    """[{N, connections, rps, p50_ms, p99_ms}] from the CSV, or from scripts/scaleout.py scale --json's rows."""
    if path.suffix == ".csv":
        return list(csv.DictReader(path.open()))
    return [{"N": r["replicas"], "connections": r["connections"], "rps": r["rps_median"],
             "p50_ms": r["p50_ms_median"], "p99_ms": r["p99_ms_median"]} for r in json.loads(path.read_text())["rows"]]


def scaling(path):
    """docs/data/scaling[-WHAT].{csv,json} -> docs/bench-scaling[-WHAT].svg"""
    rows = scaling_rows(path)
    by_conn = {}
    for r in rows:
        by_conn.setdefault(int(r["connections"]), []).append(
            (int(r["N"]), float(r["rps"]), float(r["p50_ms"]), float(r["p99_ms"])))
    script = COMMON
    conns = sorted(by_conn)
    for c in conns:
        script += block(f"C{c}", sorted(by_conn[c]))
    ns = sorted({int(r["N"]) for r in rows})
    what = path.stem[len("scaling"):].lstrip("-_")
    what = {"emulators": "s3rver (the emulators)", "radosgw": "the RADOS Gateway"}.get(what, what)
    script += f"""set multiplot layout 1,2 title "Replicas behind haproxy{', S3 on ' + what if what else ''}: throughput and latency against N"
set xtics ({", ".join(f'"{n}" {n}' for n in ns)})
set xrange [{min(ns) - 0.3}:{max(ns) + 0.3}]
set xlabel "replicas (N)"
set ylabel "requests per second"
set yrange [0:*]
set key bottom right
plot """ + ", \\\n  ".join(f"$C{c} using 1:2 with linespoints lw 2 pt 7 lc {i + 1} title '{c} connections'"
                            for i, c in enumerate(conns)) + """
set ylabel "latency (ms)"
set logscale y
set yrange [*:*]
set key bottom left
plot """ + ", \\\n  ".join(
        f"$C{c} using 1:3 with linespoints lw 2 pt 7 lc {i + 1} title 'p50, {c} conns', "
        f"$C{c} using 1:4 with linespoints lw 2 dt 2 pt 6 lc {i + 1} title 'p99, {c} conns'" for i, c in enumerate(conns)) + "\nunset multiplot\n"
    gnuplot(script, DOCS / f"bench-{path.stem}.svg")


def rss(path):
    rows = [r for r in json.loads(path.read_text()) if any(r.get("rss_kib_by_round") or [])]
    if not rows:
        raise ValueError("no row with an RSS figure")
    script = COMMON
    for i, r in enumerate(rows):
        script += block(f"R{i}", [(k + 1, v / 1024) for k, v in enumerate(r["rss_kib_by_round"]) if v])
    label = lambda r: str(r.get("fault", "row")).replace("_", " ").replace("'", "")
    script += """set title "Service RSS after every fault round (one service per fault)"
set xlabel "round"
set ylabel "VmRSS (MiB)"
set key outside right top
set terminal svg size 900,460 dynamic enhanced font "sans,12" background rgb "white"
plot """ + ", \\\n  ".join(f"$R{i} using 1:2 with linespoints lw 2 pt 7 ps 0.6 title '{label(r)}'"
                            for i, r in enumerate(rows)) + "\n"
    gnuplot(script, DOCS / "reliability-rss.svg")


def soak(path):
    res = json.loads(path.read_text())
    answers = [(sec, ok, bad) for sec, ok, bad in res["per_second"]]
    samples = [(t, rss, fds) for t, rss, fds in res["samples"] if rss is not None]
    if not answers or not samples:
        raise ValueError("no answers or no samples")
    marks = ""
    for i, e in enumerate(res["events"]):
        x = e["at"]
        name = e["event"].replace("_", " ")
        marks += f'set arrow {i + 1} from {x:.1f}, graph 0 to {x:.1f}, graph 1 nohead lc rgb "#999999" dt 2\n'
        marks += f'set label {i + 1} "{name}" at {x:.1f}, graph 0.98 rotate by 90 right font "sans,9"\n'
    script = COMMON + block("A", answers) + block("S", samples) + f"""set terminal svg size 900,640 dynamic enhanced font "sans,12" background rgb "white"
set multiplot layout 2,1 title "Soak: {res['rate']:g} recordings/s for {res['minutes']:g} min, events on a schedule ({res['false_trues']} false trues)"
{marks}set xrange [0:*]
set ylabel "answers per second"
set key outside right top
plot $A using 1:2 with steps lw 1.5 lc rgb "#1e8449" title "all four true", \\
  $A using 1:3 with steps lw 1.5 lc rgb "#c0392b" title "not all true"
set xlabel "seconds"
set ylabel "RSS (MiB)"
set y2label "open descriptors"
set y2tics
plot $S using 1:2 with lines lw 2 lc rgb "#2471a3" title "RSS", \\
  $S using 1:3 axes x1y2 with lines lw 1.5 lc rgb "#af7ac5" title "descriptors"
unset multiplot
"""
    gnuplot(script, DOCS / "soak.svg")


def main():
    """Draws every chart it has data for; a chart whose data is unusable is skipped with the reason."""
    failed = []

    def draw(what, fn, *args):
        try:
            fn(*args)
        except (OSError, ValueError, KeyError, TypeError, IndexError, subprocess.CalledProcessError) as e:
            failed.append(what)
            say(f"{what}: skipped: {type(e).__name__}: {e}")

    bench = DATA / "bench.json"
    if bench.exists():
        try:
            res = json.loads(bench.read_text())
        except ValueError as e:
            failed.append("bench.json")
            say(f"{bench.relative_to(REPO)}: unreadable ({e}): the benchmark's charts are skipped")
        else:
            draw("recording chart", recording, res)
            draw("healthz chart", healthz, res)
    else:
        say(f"no {bench.relative_to(REPO)}: run bench/run.sh first")
    scales = sorted(DATA.glob("scaling*.csv")) + sorted(DATA.glob("scaling*.json"))
    for path in scales:
        draw(f"scaling chart from {path.name}", scaling, path)
    if not scales:
        say("no docs/data/scaling*.csv or scaling*.json (the scale-out table as CSV N,connections,rps,p50_ms,p99_ms, "
            "or the rows of scripts/scaleout.py scale --json FILE): the scaling chart is skipped")
    rss_path = DATA / "faults-rss.json"
    if rss_path.exists():
        draw("RSS chart", rss, rss_path)
    else:
        say("no docs/data/faults-rss.json (UNICORN_FAULTS_REPORT=docs/data/faults-rss.json scripts/faults.sh): "
            "the RSS chart is skipped")
    soak_path = DATA / "soak.json"
    if soak_path.exists():
        draw("soak chart", soak, soak_path)
    else:
        say("no docs/data/soak.json (scripts/soak.sh --json docs/data/soak.json): the soak chart is skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
