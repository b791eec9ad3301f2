#!/usr/bin/env python3
"""Prints the micro-benchmark results table of bench/README.md from Google Benchmark JSON
files (every repetition kept): median and min-max of the wall time, median throughput, and
the ratios of pairs measured in the same run."""
import json
import statistics
import sys


def load(paths):
    runs = {}
    order = []
    for path in paths:
        with open(path) as f:
            for b in json.load(f)["benchmarks"]:
                if b.get("run_type") != "iteration":
                    continue
                name = b["run_name"]
                if name not in runs:
                    runs[name] = []
                    order.append(name)
                runs[name].append(b)
    return runs, order


def fmt_rate(b_per_s):
    if b_per_s >= 1 << 30:
        return "%.2f GiB/s" % (b_per_s / (1 << 30))
    return "%.0f MiB/s" % (b_per_s / (1 << 20))


def main():
    runs, order = load(sys.argv[1:])
    median = {}
    print("| benchmark | median | min – max | median throughput |")
    print("|---|---|---|---|")
    for name in order:
        reps = runs[name]
        unit = reps[0]["time_unit"]
        times = [r["real_time"] for r in reps]
        median[name] = statistics.median(times)
        rate = ""
        if "bytes_per_second" in reps[0]:
            rate = fmt_rate(statistics.median(r["bytes_per_second"] for r in reps))
        elif "items_per_second" in reps[0]:
            rate = "%.0f /s" % statistics.median(r["items_per_second"] for r in reps)
        print("| `%s` | %.4g %s | %.4g – %.4g | %s |" % (name, median[name], unit, min(times), max(times), rate))

    def ratio(label, slow, fast):
        if slow in median and fast in median:
            print("| %s | %.2f |" % (label, median[fast] / median[slow]))

    print()
    print("| ratio (speed, from medians of this run) | value |")
    print("|---|---|")
    for size in ("65536", "16777216"):
        ratio("ScrambleBuffer / memcpy, %s B" % size, "BM_ScrambleBuffer/" + size, "BM_Memcpy/" + size)
        ratio("XorWithKey / memcpy, %s B" % size, "BM_Scramble/" + size, "BM_Memcpy/" + size)
    for op, plain in (("SeekWrite", "BM_PlainPwrite"), ("SeekRead", "BM_PlainPread")):
        for size in ("1048576", "67108864"):
            for per_call in ("4096", "0"):
                ratio("container %s / plain %s, %s B, per call %s" % (op, plain[8:].lower(), size, per_call),
                      "BM_Container%s/bytes:%s/per_call:%s/buf_off:0" % (op, size, per_call),
                      "%s/bytes:%s/per_call:%s" % (plain, size, per_call))
    if "BM_CompactStreamListFull32K" in median and "BM_StreamListBlockOnly" in median:
        print("| CompactStreamList alone (minus block alloc+copy+free), us | %.1f |"
              % (median["BM_CompactStreamListFull32K"] - median["BM_StreamListBlockOnly"]))


if __name__ == "__main__":
    main()
