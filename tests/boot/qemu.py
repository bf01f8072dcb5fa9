#!/usr/bin/env python3
"""Boot a Norvu image under QEMU.

Two uses:

    qemu.py run --image build/kernel/vmnorvu [--append ...] [--initrd f] [--gdb]
        an interactive boot on this terminal: the serial console on stdio (quit: Ctrl-A X).

    qemu.py bench --image build/kernel/vmnorvu-test
        boots the test image once per suite that measures something and prints the lines
        "bench: <name> <value> <unit>" that the suites write.

    import qemu; result = qemu.boot(image, append=..., expect=[...], timeout=...)
        a boot whose serial console is read line by line with a time-out, for the tests.

TCG with "-cpu max" is the default: the KVM device on the project's machines emulates every
instruction and is twenty times slower; pass --accel kvm where KVM is real.
"""

import argparse
import os
import re
import selectors
import subprocess
import sys
import time

QEMU = "qemu-system-x86_64"
EXIT_PORT_DEVICE = "isa-debug-exit,iobase=0xf4,iosize=0x04"

# QEMU exit statuses: the guest writes v to port 0xf4 and QEMU exits with (v << 1) | 1.
EXIT_PASS = 33      # ktest: every case passed
EXIT_FAIL = 35      # ktest: a case failed
EXIT_PANIC = 37     # panic in the test image
EXIT_RESET = 0      # triple fault or reset (with -no-reboot)


def qemu_command(image, *, append="console=ttyS0", initrd=None, accel="tcg", cpu=None,
                 memory="256M", smp=1, machine="q35", interactive=False, gdb=False, extra=()):
    if cpu is None:
        cpu = "max" if accel == "tcg" else "host"
    cmd = [QEMU, "-accel", accel, "-cpu", cpu, "-M", machine, "-m", str(memory),
           "-smp", str(smp), "-nodefaults", "-display", "none", "-no-reboot",
           "-device", EXIT_PORT_DEVICE, "-kernel", str(image), "-append", append]
    if initrd:
        cmd += ["-initrd", str(initrd)]
    if interactive:
        cmd += ["-serial", "mon:stdio"]
    else:
        cmd += ["-serial", "stdio", "-monitor", "none"]
    if gdb:
        cmd += ["-s", "-S"]
    cmd += list(extra)
    return cmd


class BootResult:
    def __init__(self, lines, status, timed_out, missing, command):
        self.lines = lines            # console lines, without line ends
        self.status = status          # QEMU's exit status, None when we stopped it
        self.timed_out = timed_out
        self.missing = missing        # expected patterns never seen, in order
        self.command = command

    @property
    def text(self):
        return "\n".join(self.lines)

    def tail(self, n=40):
        return "\n".join(self.lines[-n:])


def boot(image, *, expect=(), stop_after_expect=True, timeout=60, **kwargs):
    """Boot the image and read its console until QEMU exits, the time runs out, or (with
    stop_after_expect) every pattern of `expect` has matched a line, in order."""
    cmd = qemu_command(image, **kwargs)
    patterns = [re.compile(p) for p in expect]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    lines, pending, next_pattern = [], b"", 0
    timed_out = False
    eof = False

    def take_line(raw):
        nonlocal next_pattern
        line = raw.decode("utf-8", "replace").rstrip("\r")
        lines.append(line)
        if next_pattern < len(patterns) and patterns[next_pattern].search(line):
            next_pattern += 1

    try:
        while True:
            if stop_after_expect and patterns and next_pattern == len(patterns):
                break
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            if not sel.select(timeout=min(left, 0.5)):
                if proc.poll() is not None:
                    break
                continue
            chunk = os.read(proc.stdout.fileno(), 65536)
            if not chunk:
                eof = True
                break
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                take_line(raw)
        if pending:
            take_line(pending)
    finally:
        sel.close()
        if eof and proc.poll() is None:
            # The console closed: QEMU is on its way out; give it the time left to exit.
            try:
                proc.wait(timeout=max(1.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                timed_out = True
        if proc.poll() is None:
            proc.kill()
            proc.wait()
            status = None
        else:
            status = proc.returncode
        proc.stdout.close()
    missing = [p.pattern for p in patterns[next_pattern:]]
    return BootResult(lines, status, timed_out, missing, cmd)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="verb", required=True)
    run = sub.add_parser("run", help="boot interactively on this terminal")
    run.add_argument("--image", required=True)
    run.add_argument("--append", default="console=ttyS0")
    run.add_argument("--initrd")
    run.add_argument("--accel", default="tcg", choices=["tcg", "kvm"])
    run.add_argument("--cpu")
    run.add_argument("--memory", default="256M")
    run.add_argument("--smp", type=int, default=1)
    run.add_argument("--machine", default="q35")
    run.add_argument("--gdb", action="store_true",
                     help="wait for gdb on tcp::1234 (gdb build/kernel/vmnorvu, target remote :1234)")
    bench = sub.add_parser("bench", help="run the in-kernel benchmarks and print their figures")
    bench.add_argument("--image", required=True)
    bench.add_argument("--accel", default="tcg", choices=["tcg", "kvm"])
    args = parser.parse_args(argv)

    if args.verb == "bench":
        return run_benchmarks(args.image, args.accel)

    cmd = qemu_command(args.image, append=args.append, initrd=args.initrd, accel=args.accel,
                       cpu=args.cpu, memory=args.memory, smp=args.smp, machine=args.machine,
                       interactive=True, gdb=args.gdb)
    print("norvu: " + " ".join(cmd), file=sys.stderr)
    print("norvu: quit QEMU with Ctrl-A X", file=sys.stderr)
    os.execvp(cmd[0], cmd)


# The in-kernel suites whose cases include measurements.
BENCH_SUITES = ["page_alloc", "kmalloc", "sched_bench"]


def run_benchmarks(image, accel):
    failed = False
    for suite in BENCH_SUITES:
        result = boot(image, append=f"console=ttyS0 ktest.filter={suite}", accel=accel,
                      timeout=600, expect=[r"^total: "], stop_after_expect=False)
        figures = [line for line in result.lines if line.startswith("bench: ")]
        for line in figures:
            print(line)
        if result.status != EXIT_PASS or not figures:
            print(f"bench: suite {suite} failed (exit status {result.status})", file=sys.stderr)
            print(result.tail(), file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
