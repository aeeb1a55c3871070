#!/usr/bin/env python3
"""A signed install reads its archive once: times it and counts its reads.

    bench/signed_once.py --prev STUB [--stub PATH] [--dir DIR] [--runs N]

On one archive of install.sh and a 1 GiB file of random bytes, in
alternating pairs after an uncounted warm-up round (the ratio is the median
of the per-pair ratios):

  signed install  ./signed.run -- a b
    vs tar alone   mkdir d && tar -xf payload.tar -C d && sh d/install.sh a b && rm -rf d
    vs previous    ./prev.run -- a b, the same archive signed by the stub
                   of an earlier release (--prev), which checked the whole
                   file first and then had tar read it again
  signed check    ./signed.run --check   vs   ./out.run --check (unsigned)
                                         and ./prev.run --check (no target)

and, with strace, the bytes the signed install reads from the package
(read and pread64 on its descriptor) against the archive's size. Prints
the figures and the targets; writes nothing.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from inputs import GIB, make_one_file_tar  # noqa: E402
from measure import Task, measure, remove, run_timed, signing_key  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TAR_ALONE = "mkdir d && tar -xf payload.tar -C d && sh d/install.sh a b && rm -rf d"
TARGETS = {"signed install / tar alone": 1.15, "signed install / previous signed install": 0.65,
           "signed check / unsigned check": 1.10}
READ_TARGET = 1.10


def build(stub, name, work, key=None):
    package = os.path.join(work, name)
    remove(package)
    argv = [stub, "--create", package, "payload.tar"] + (["--sign", key] if key else [])
    subprocess.run(argv, cwd=work, check=True)
    return package


def bytes_read(package, work):
    """Bytes the install of package reads from the package file, by any of
    its processes and threads (tar's reads of it included)."""
    remove(os.path.join(work, os.path.basename(package) + ".dir"))
    trace = os.path.join(work, "strace.out")
    subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=read,pread64", "-o", trace, package, "--quiet", "--",
                    "a", "b"], cwd=work, check=True, stdout=subprocess.DEVNULL)
    path = os.path.realpath(package)
    total, pending = 0, {}
    with open(trace) as lines:
        for line in lines:
            # A thread's call may be split in two lines: "<unfinished ...>",
            # then "<... pread64 resumed>".
            call = re.match(r'(\d+)\s+(?:read|pread64)\(\d+<([^>]*)>,(.*)$', line)
            if call:
                if call.group(3).endswith("<unfinished ...>"):
                    pending[call.group(1)] = call.group(2)
                    continue
                done = re.search(r'\) = (\d+)$', line)
                if done and call.group(2) == path:
                    total += int(done.group(1))
                continue
            resumed = re.match(r'(\d+)\s+<\.\.\. (?:read|pread64) resumed>.*\) = (\d+)$', line)
            if resumed and pending.pop(resumed.group(1), None) == path:
                total += int(resumed.group(2))
    os.remove(trace)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--prev", required=True, help="the stub of the earlier release")
    parser.add_argument("--stub", default=os.path.join(REPO, "build", "quarnel"))
    parser.add_argument("--dir", default="/tmp/quarnel-bench-signed")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--size", type=int, default=GIB, help="bytes of random data in the archive")
    args = parser.parse_args()
    work = os.path.abspath(args.dir)
    os.makedirs(work, exist_ok=True)
    payload = os.path.join(work, "payload.tar")
    if not os.path.exists(payload) or os.path.getsize(payload) < args.size:
        make_one_file_tar(payload, args.size)
    key = signing_key(work)
    stub, prev = os.path.join(work, "stub"), os.path.join(work, "prev-stub")
    shutil.copyfile(args.stub, stub)
    shutil.copyfile(args.prev, prev)
    os.chmod(stub, 0o755)
    os.chmod(prev, 0o755)
    signed = build(stub, "signed.run", work, key)
    previous = build(prev, "prev.run", work, key)
    unsigned = build(stub, "out.run", work)
    outputs = ["signed.run.dir", "prev.run.dir", "d"]
    rows = [
        ("signed install / tar alone", Task("signed install", "1 GiB", [signed, "--", "a", "b"], TAR_ALONE, work,
                                            outputs, True, TARGETS["signed install / tar alone"])),
        ("signed install / previous signed install",
         Task("signed install", "1 GiB", [signed, "--", "a", "b"], previous + " -- a b", work, outputs, True,
              TARGETS["signed install / previous signed install"])),
        ("signed check / unsigned check",
         Task("signed check", "1 GiB", [signed, "--check"], unsigned + " --check", work, outputs, False,
              TARGETS["signed check / unsigned check"])),
        # No target: what the machine's load does to the two hashes, which
        # the previous release spread over two cores alike.
        ("signed check / previous signed check",
         Task("signed check", "1 GiB", [signed, "--check"], previous + " --check", work, outputs, False, 99)),
    ]
    failed = False
    for title, task in rows:
        got = measure(task, args.runs)
        ratio = statistics.median(got["ratios"])
        met = ratio <= task.target
        failed |= not met
        print("%-42s A %6.2f s  B %6.2f s  median ratio %.3f (target <= %.2f: %s)  pairs: %s" % (
            title, statistics.median(got["ours"]), statistics.median(got["base"]), ratio, task.target,
            "met" if met else "MISSED", " ".join("%.3f" % r for r in got["ratios"])))
    archive = os.path.getsize(payload)
    if shutil.which("strace"):
        for label, package in (("signed install", signed), ("previous signed install", previous)):
            read = bytes_read(package, work)
            print("%-42s %d bytes read, %.3f x the archive%s" % (
                label + " reads", read, read / archive,
                "" if package != signed else " (target <= %.2f: %s)" % (
                    READ_TARGET, "met" if read <= READ_TARGET * archive else "MISSED")))
            failed |= package == signed and read > READ_TARGET * archive
    print("stub size %d bytes" % os.path.getsize(args.stub))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
