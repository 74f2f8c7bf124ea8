#!/usr/bin/env python3
"""The budget's charges against what they stand for, by time and by
callgrind instruction counts (machine timings vary by 1.6x here).

Runs every case of charge_calibration_bench once under callgrind, counting
only the timed iteration (--toggle-collect), and with --time also natively
(median of repetitions). For each case: the cost of one unit of its work
(a VM instruction, a byte, a step), less the case's own VM instructions at
the typical instruction's cost, and how many units make one typical
instruction, the median of the instruction loops.

  bench/charge_calibration.py [--build build/release] [--filter REGEX]
                              [--time] [--repetitions 3] [--jobs 3]
"""
import argparse
import concurrent.futures
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

BENCH = "bench/charge_calibration_bench"


def bench_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out[out.index("{"):])


def callgrind_case(binary, name, work):
    out_file = os.path.join(work, re.sub(r"[^A-Za-z0-9]", "_", name) + ".cg")
    cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
           "--toggle-collect=*calibration_timed_run*", binary,
           f"--benchmark_filter=^{re.escape(name)}$", "--benchmark_min_time=0.000001",
           "--benchmark_format=json"]
    data = bench_json(cmd)
    run = next(b for b in data["benchmarks"] if b["name"] == name)
    if run.get("error_occurred"):
        raise RuntimeError(f"{name}: {run.get('error_message')}")
    with open(out_file) as f:
        ir = next(int(line.split()[1]) for line in f if line.startswith(("summary:", "totals:")))
    return name, ir, run


def timed_runs(binary, name_filter, repetitions):
    cmd = [binary, f"--benchmark_filter={name_filter}", "--benchmark_format=json",
           f"--benchmark_repetitions={repetitions}", "--benchmark_report_aggregates_only=true"]
    data = bench_json(cmd)
    return {b["run_name"]: b for b in data["benchmarks"] if b.get("aggregate_name") == "median"}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default="build/release")
    parser.add_argument("--filter", default=".")
    parser.add_argument("--time", action="store_true", help="also run natively for the time figures")
    parser.add_argument("--repetitions", type=int, default=3)
    parser.add_argument("--jobs", type=int, default=3)
    args = parser.parse_args()
    binary = os.path.join(args.build, BENCH)

    listed = subprocess.run([binary, "--benchmark_list_tests", f"--benchmark_filter={args.filter}"],
                            check=True, capture_output=True, text=True).stdout.split()
    # The reference needs every instruction loop, whatever the filter.
    names = listed + [n for n in subprocess.run([binary, "--benchmark_list_tests", "--benchmark_filter=^instr/"],
                                                check=True, capture_output=True, text=True).stdout.split()
                      if n not in listed]

    with tempfile.TemporaryDirectory() as work:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            results = {name: (ir, run) for name, ir, run in
                       pool.map(lambda n: callgrind_case(binary, n, work), names)}
    timed = timed_runs(binary, f"({args.filter})|^instr/", args.repetitions) if args.time else {}

    def per_instr_ir(name):
        ir, run = results[name]
        return ir / run["vm_instr"]

    loops = [n for n in names if n.startswith("instr/")]
    ref_ir = statistics.median(per_instr_ir(n) for n in loops)
    ref_ns = statistics.median(t["ns_per_unit"] for n, t in timed.items() if n.startswith("instr/")) if timed else None

    print(f"typical instruction: {ref_ir:.1f} Ir" + (f", {ref_ns:.2f} ns" if ref_ns else "")
          + " (median of the instruction loops)")
    print("per run: ms, million Ir, VM instructions, units; per unit: ns and Ir (less the run's own VM")
    print("instructions at the typical cost), units a typical instruction is worth, instructions charged")
    print("now; over: instructions counted now (VM and charged) over what the run is worth")
    print(f"{'case':34} {'unit':14} {'ms':>8} {'MIr':>8} {'vm_instr':>9} {'units':>10} {'ns/unit':>9}"
          f" {'u/instr':>9} {'Ir/unit':>9} {'u/instr':>9} {'charged':>9} {'over':>7} {'over':>7}")
    print(f"{'':34} {'':14} {'':>8} {'':>8} {'':>9} {'':>10} {'(time)':>9} {'(time)':>9} {'(Ir)':>9} {'(Ir)':>9}"
          f" {'instr/u':>9} {'(time)':>7} {'(Ir)':>7}")
    for name in listed:
        ir, run = results[name]
        instr, units, charged = run["vm_instr"], run["units"], run["charged_instr"]
        plain = name.startswith("instr/")
        ir_unit = ir / instr if plain else (ir - instr * ref_ir) / units
        over_ir = (instr + charged) * ref_ir / ir
        t = timed.get(name)
        ns_unit = u_time = over_time = ms = float("nan")
        if t and ref_ns:
            # The native run's figures, against the median reference of the
            # native instruction loops rather than the one it measured at start.
            per_run = t["cpu_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[t["time_unit"]]
            ms = per_run / 1e6
            ns_unit = per_run / instr if plain else (per_run - instr * ref_ns) / units
            u_time = ref_ns / ns_unit if not plain and ns_unit > 0 else float("nan")
            over_time = (instr + charged) * ref_ns / per_run
        u_ir = ref_ir / ir_unit if not plain and ir_unit > 0 else float("nan")
        unit = run.get("label", "").split(" ", 1)[-1]
        print(f"{name:34} {unit:14} {ms:8.3f} {ir / 1e6:8.2f} {instr:9.0f} {units:10.0f} {ns_unit:9.3f}"
              f" {u_time:9.2f} {ir_unit:9.2f} {u_ir:9.2f} {charged / units:9.3f} {over_time:7.2f} {over_ir:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
