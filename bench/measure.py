#!/usr/bin/env python3
"""Times the converter (and midicsv) on the generated files and checks the
performance targets. Called by run_bench.sh; usable on its own:

  measure.py --data DIR --pelkon BUILD/src/pelkon [--runs 5] [--midicsv PATH]

Per file: median wall time of --runs runs (after one untimed warm-up run),
source MB/s, events/s, peak resident memory, the same for midicsv (its runs
taking turns with the converter's, so both meet the same machine), and the
file I/O of one extra converter run. Exit status: 0 all targets met, 1 a
target missed, 2 a run failed or gave a wrong or unstable target.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FILES = ("smf1_16", "smf1_1000", "smf0")
MIB = 1024 * 1024
SPILL_BLOCK = 8192
HEADER_MAGIC = b"KWAZ"


class RunFailed(Exception):
    pass


def wall_run(argv, cwd, stdin_path=None, stdout=subprocess.DEVNULL):
    """One run; returns (wall seconds, exit status, CPU seconds)."""
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        return wall, proc.returncode, usage.ru_utime + usage.ru_stime
    finally:
        if stdin_path:
            stdin.close()


def peak_rss_kib(argv, cwd, stdin_path=None):
    """Peak resident set of one run, in KiB, and how it was taken.

    A child of this Python process inherits the interpreter's high-water mark
    through fork and exec, so its own rusage overstates small programs. GNU
    time forks from a small process and reports the child's ru_maxrss (%M);
    without it, VmHWM is sampled from /proc while the program runs."""
    gnu_time = shutil.which("time", path="/usr/bin:/bin")
    if gnu_time:
        with tempfile.NamedTemporaryFile("r", suffix=".rss") as report:
            _, rc, _ = wall_run([gnu_time, "-f", "%M", "-o", report.name] + argv, cwd, stdin_path)
            if rc != 0:
                raise RunFailed("%s exited with %d" % (argv[0], rc))
            return int(report.read().split()[-1]), "/usr/bin/time -f %M"
    stdin = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    try:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        peak = 0
        status_path = "/proc/%d/status" % proc.pid
        while proc.poll() is None:
            try:
                with open(status_path) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.0005)
        if proc.returncode != 0:
            raise RunFailed("%s exited with %d" % (argv[0], proc.returncode))
        return peak, "VmHWM sampled from /proc"
    finally:
        if stdin_path:
            stdin.close()


def io_run(argv, cwd, stdin_path):
    """One run with its /proc/PID/io read after it exited (before it is
    reaped); also the number of bytes it printed and of instrument prompts."""
    with open(stdin_path, "rb") as stdin, tempfile.TemporaryFile() as console:
        proc = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=console, stderr=subprocess.DEVNULL)
        os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
        counters = {}
        try:
            with open("/proc/%d/io" % proc.pid) as f:
                for line in f:
                    key, value = line.split(":")
                    counters[key.strip()] = int(value)
        except OSError:
            counters = None
        _, status, _ = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0:
            raise RunFailed("%s exited with %d" % (argv[0], proc.returncode))
        console.seek(0)
        text = console.read()
        return counters, len(text), text.count(b" Enter instrument name:")


def strace_summary(argv, cwd, stdin_path):
    """`strace -c` lines for the file calls, or None without strace."""
    strace = shutil.which("strace")
    if not strace:
        return None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out, open(stdin_path, "rb") as stdin:
        rc = subprocess.call([strace, "-c", "-o", out.name] + argv, cwd=cwd, stdin=stdin,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if rc != 0:
            return None
        wanted = ("read", "write", "lseek", "openat", "close", "total")
        lines = out.read().splitlines()
        keep = [l for l in lines[:2]]
        keep += [l for l in lines[2:] if l.split() and l.split()[-1] in wanted]
        return keep


def target_facts(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 37 or data[:4] != HEADER_MAGIC:
        raise RunFailed("%s is not a music file" % path)
    music_offset = data[8] | (data[9] << 8)
    return {
        "bytes": len(data),
        "music_bytes": len(data) - music_offset,
        "sha256": hashlib.sha256(data).hexdigest(),
    }


def timed_runs(name, data_dir, pelkon, midicsv, runs):
    """The timed runs of one file, pelkon's and midicsv's taking turns, so
    that both meet the same state of a shared machine. Run 0 of each warms
    the caches and is not counted."""
    source = name + ".mid"
    answers = os.path.join(data_dir, "answers.txt")
    pelkon_argv = [pelkon, source, name + ".kbx"]
    target_path = os.path.join(data_dir, name + ".kbx")
    own = {"times": [], "cpu": [], "digests": set()}
    other = {"times": [], "cpu": []}
    for i in range(runs + 1):
        seconds, rc, cpu_seconds = wall_run(pelkon_argv, data_dir, answers)
        if rc != 0:
            raise RunFailed("pelkon %s exited with %d" % (source, rc))
        own["digests"].add(target_facts(target_path)["sha256"])
        if i > 0:
            own["times"].append(seconds)
            own["cpu"].append(cpu_seconds)
        if midicsv:
            seconds, rc, cpu_seconds = wall_run([midicsv, source], data_dir)
            if rc != 0:
                raise RunFailed("midicsv %s exited with %d" % (source, rc))
            if i > 0:
                other["times"].append(seconds)
                other["cpu"].append(cpu_seconds)
    if len(own["digests"]) != 1:
        raise RunFailed("pelkon %s wrote different targets across runs" % source)
    return own, (other if midicsv else None)


def measure_pelkon(name, info, data_dir, pelkon, timed):
    source = name + ".mid"
    target = name + ".kbx"
    answers = os.path.join(data_dir, "answers.txt")
    argv = [pelkon, source, target]
    target_path = os.path.join(data_dir, target)
    times, cpu = timed["times"], timed["cpu"]

    rss, rss_how = peak_rss_kib(argv, data_dir, answers)
    counters, console_bytes, prompts = io_run(argv, data_dir, answers)
    if prompts != info["prompts"]:
        raise RunFailed("pelkon %s asked for %d instruments, the generator expects %d" % (
            source, prompts, info["prompts"]))
    facts = target_facts(target_path)
    median = statistics.median(times)
    result = {
        "times": times,
        "median": median,
        "cpu": cpu,
        "cpu_median": statistics.median(cpu),
        "mb_per_s": info["bytes"] / 1e6 / median,
        "events_per_s": info["events"] / median,
        "ns_per_event": median / info["events"] * 1e9,
        "peak_rss_kib": rss,
        "rss_how": rss_how,
        "target": facts,
        "console_bytes": console_bytes,
        "io": counters,
    }
    if name == "smf1_16":
        result["strace"] = strace_summary(argv, data_dir, answers)
    return result


def measure_midicsv(name, data_dir, midicsv, timed):
    argv = [midicsv, name + ".mid"]
    rss, _ = peak_rss_kib(argv, data_dir)
    return {"times": timed["times"], "median": statistics.median(timed["times"]), "cpu": timed["cpu"],
            "cpu_median": statistics.median(timed["cpu"]), "peak_rss_kib": rss}


def paired_ratio(c, r):
    """The median of midicsv's time over the converter's, run by run: each
    pair ran back to back, so a change in the machine's load between runs
    moves both sides of a pair, not just one median."""
    return statistics.median(m / p for m, p in zip(c["times"], r["times"]))


def fmt_mib(n):
    return "%.2f MiB" % (n / MIB)


def report(infos, results, csv):
    print()
    print("| file | format | tracks | size | events | median | MB/s | events/s | ns/event | peak RSS | midicsv | ratio | paired ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for name in results:
        info, r = infos[name], results[name]
        c = csv.get(name)
        print("| %s | %d | %d | %s | %d | %.3f s | %.1f | %.2f M | %.1f | %s | %s | %s | %s |" % (
            info["file"], info["format"], info["tracks"], fmt_mib(info["bytes"]), info["events"],
            r["median"], r["mb_per_s"], r["events_per_s"] / 1e6, r["ns_per_event"],
            fmt_mib(r["peak_rss_kib"] * 1024),
            ("%.3f s" % c["median"]) if c else "n/a",
            ("%.2fx" % (c["median"] / r["median"])) if c else "n/a",
            ("%.2fx" % paired_ratio(c, r)) if c else "n/a"))
    print()
    print("wall times (s), every run; CPU (user + sys) medians:")
    for name in results:
        r = results[name]
        line = "  %-14s pelkon %s (CPU %.3f)" % (name, " ".join("%.3f" % t for t in r["times"]), r["cpu_median"])
        if name in csv:
            c = csv[name]
            line += "   midicsv %s (CPU %.3f, CPU ratio %.2fx)" % (
                " ".join("%.3f" % t for t in c["times"]), c["cpu_median"], c["cpu_median"] / r["cpu_median"])
        print(line)
    how = {r["rss_how"] for r in results.values()}
    print("peak RSS taken with: %s" % ", ".join(sorted(how)))


def report_io(infos, results):
    print()
    print("output stage I/O (one run each, /proc/PID/io after exit):")
    for name, r in results.items():
        io = r["io"]
        music = r["target"]["music_bytes"]
        spill = music // SPILL_BLOCK * SPILL_BLOCK
        source = infos[name]["bytes"]
        if not io:
            print("  %-14s /proc/PID/io not readable" % name)
            continue
        file_writes = io["wchar"] - r["console_bytes"]
        expected_writes = spill + r["target"]["bytes"]
        print("  %-14s music data %s (spill file %s), target %s" % (
            name, fmt_mib(music), fmt_mib(spill), fmt_mib(r["target"]["bytes"])))
        print("  %-14s   written: %s to files (wchar %s less %s console) = %.3f x music;"
              " spill + target = %s" % (
                  "", fmt_mib(file_writes), fmt_mib(io["wchar"]), fmt_mib(r["console_bytes"]),
                  file_writes / music, fmt_mib(expected_writes)))
        print("  %-14s   read: rchar %s = source %s + spill read back %s + %d other bytes"
              " (answers, instrument files, loader) = source + %.3f x music;"
              " syscalls: %d reads, %d writes" % (
                  "", fmt_mib(io["rchar"]), fmt_mib(source), fmt_mib(spill),
                  io["rchar"] - source - spill, (io["rchar"] - source) / music, io["syscr"], io["syscw"]))
    strace = results.get("smf1_16", {}).get("strace")
    if strace:
        print()
        print("strace -c, smf1_16 (file calls only):")
        for line in strace:
            print("  " + line)


def checks(infos, results, csv):
    lines = []
    ok = True

    def check(label, passed, detail):
        nonlocal ok
        ok = ok and passed
        lines.append("%s  %s (%s)" % ("PASS" if passed else "FAIL", label, detail))

    if "smf1_16" in results and "smf1_16" in csv:
        c, r = csv["smf1_16"], results["smf1_16"]
        ratio = paired_ratio(c, r)
        check("16-track file converts >= 5x faster than midicsv reads it", ratio >= 5.0,
              "%.2fx run by run; ratio of the medians %.2fx" % (ratio, c["median"] / r["median"]))
    elif "smf1_16" in results:
        lines.append("SKIP  16-track file >= 5x faster than midicsv (no midicsv)")
    if "smf1_16" in results and "smf1_1000" in results:
        a = results["smf1_16"]["ns_per_event"]
        b = results["smf1_1000"]["ns_per_event"]
        check("1,000-track per-event time <= 2x the 16-track one", b <= 2 * a,
              "%.1f ns vs %.1f ns, %.2fx" % (b, a, b / a))
    for name, r in results.items():
        limit = infos[name]["bytes"] + 4 * MIB
        rss = r["peak_rss_kib"] * 1024
        check("%s peak RSS < source + 4 MiB" % name, rss < limit,
              "%s < %s, %s to spare" % (fmt_mib(rss), fmt_mib(limit), fmt_mib(limit - rss)))
    if "smf1_16" in results and "smf1_1000" in results:
        same = results["smf1_16"]["target"]["sha256"] == results["smf1_1000"]["target"]["sha256"]
        # Both files hold the same channel events; text events write nothing.
        check("16-track and 1,000-track targets are identical", same, "sha256 of both targets")
    print()
    for line in lines:
        print(line)
    return ok


def main(argv=None):
    parser = argparse.ArgumentParser(description="Time pelkon and midicsv on the generated files.")
    parser.add_argument("--data", required=True, help="directory written by gen_midi.py")
    parser.add_argument("--pelkon", required=True, help="the converter binary")
    parser.add_argument("--midicsv", default=shutil.which("midicsv"), help="midicsv binary (default: from PATH)")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", default=",".join(FILES), help="comma-separated subset of " + ",".join(FILES))
    parser.add_argument("--json", help="also write every figure to this file")
    args = parser.parse_args(argv)

    data_dir = os.path.abspath(args.data)
    pelkon = os.path.abspath(args.pelkon)
    infos, results, csv = {}, {}, {}
    try:
        for name in args.files.split(","):
            with open(os.path.join(data_dir, name + ".json")) as f:
                infos[name] = json.load(f)
            print("measuring %s (%d runs)..." % (name, args.runs), flush=True)
            own, other = timed_runs(name, data_dir, pelkon, args.midicsv, args.runs)
            results[name] = measure_pelkon(name, infos[name], data_dir, pelkon, own)
            if other is not None:
                csv[name] = measure_midicsv(name, data_dir, args.midicsv, other)
    except RunFailed as e:
        print("RUN FAILED: %s" % e)
        return 2

    report(infos, results, csv)
    report_io(infos, results)
    ok = checks(infos, results, csv)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"files": infos, "pelkon": results, "midicsv": csv}, f, indent=1)
            f.write("\n")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
