#!/usr/bin/env python3
"""Runs functional test scripts in parallel and summarises their results.

    test_runner.py --quentad=build/src/quentad [-j N] [script ...]

Without script names it runs every script of this directory.
"""
import argparse
import concurrent.futures
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
EXIT_SKIPPED = 77


def all_scripts():
    # Benchmark scripts (bench_*.py) run only when named.
    return sorted(f for f in os.listdir(HERE)
                  if f.endswith(".py") and f != os.path.basename(__file__) and not f.startswith("bench_"))


def run_script(script, quentad, seed, timeout):
    start = time.monotonic()
    command = [sys.executable, os.path.join(HERE, script), f"--port-seed={seed}"]
    if quentad:
        command.append(f"--quentad={quentad}")
    try:
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)
        status, output = done.returncode, done.stdout.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        status, output = 1, (e.stdout or b"").decode(errors="replace") + f"\ntimed out after {timeout} s"
    return script, status, output, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("scripts", nargs="*")
    parser.add_argument("--quentad", default=os.environ.get("QUENTAD"))
    parser.add_argument("-j", "--jobs", type=int, default=4)
    parser.add_argument("--timeout", type=int, default=600, help="seconds per script")
    args = parser.parse_args()
    scripts = args.scripts or all_scripts()
    failed = []
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        # Distinct seeds give the scripts of one run distinct port ranges.
        jobs = [pool.submit(run_script, s, args.quentad, os.getpid() + i, args.timeout) for i, s in enumerate(scripts)]
        for job in concurrent.futures.as_completed(jobs):
            script, status, output, seconds = job.result()
            word = {0: "passed", EXIT_SKIPPED: "skipped"}.get(status, "failed")
            print(f"{script:40} {word:8} {seconds:6.1f} s", flush=True)
            if word == "failed":
                failed.append(script)
                print(output)
    print(f"{len(scripts) - len(failed)} of {len(scripts)} scripts passed or were skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
