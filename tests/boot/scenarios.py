#!/usr/bin/env python3
"""QEMU boot scenarios, one CTest test each (label "boot").

    scenarios.py list                          the scenario names
    scenarios.py run NAME --build-dir DIR      boot one scenario and check its console

A failing scenario prints the last console lines and keeps the whole console log in
DIR/boot-logs/NAME.log.  Set NORVU_ACCEL=kvm to run the scenarios under KVM.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))

import mkcpio  # noqa: E402
import qemu  # noqa: E402

E820_LINE = re.compile(r"BIOS-e820: \[mem (0x[0-9a-f]{16})-(0x[0-9a-f]{16})\] (.+)$")
MiB = 1 << 20


class ScenarioFailure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise ScenarioFailure(message)


def expect_clean(result, status):
    check(not result.timed_out, "timed out")
    check(not result.missing, "never saw: " + ", ".join(repr(p) for p in result.missing))
    check(result.status == status, f"QEMU exit status {result.status}, expected {status}")


def parse_e820(result):
    ranges = []
    for line in result.lines:
        m = E820_LINE.search(line)
        if m:
            ranges.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    return ranges


def check_memory_map(result, memory_mib):
    """The printed map is sorted and disjoint, keeps the ISA hole out of RAM, and its usable
    RAM is what QEMU was given less the firmware's small reservations."""
    ranges = parse_e820(result)
    check(len(ranges) >= 3, f"only {len(ranges)} memory-map lines")
    for (s0, e0, _), (s1, e1, _) in zip(ranges, ranges[1:]):
        check(e0 < s1, f"map not sorted or overlapping at {s1:#x}")
    for s, e, kind in ranges:
        check(s <= e, f"empty or inverted range {s:#x}-{e:#x}")
        if kind == "usable":
            check(e < 0xa0000 or s >= 0x100000, f"usable range {s:#x}-{e:#x} covers the ISA hole")
    usable = sum(e - s + 1 for s, e, kind in ranges if kind == "usable")
    given = memory_mib * MiB
    check(given - 2 * MiB <= usable <= given,
          f"usable RAM {usable:#x} does not match -m {memory_mib}M")


def boot_image(ctx, image, **kwargs):
    kwargs.setdefault("accel", os.environ.get("NORVU_ACCEL", "tcg"))
    kwargs.setdefault("timeout", 60)
    result = qemu.boot(os.path.join(ctx.build_dir, image), **kwargs)
    ctx.results.append(result)
    return result


def boot_to_exit(ctx, image, expect=(), timeout=60, **kwargs):
    """Boot an image that ends QEMU itself (test image) and wait for QEMU's exit status;
    `expect` must match console lines in order."""
    kwargs.setdefault("accel", os.environ.get("NORVU_ACCEL", "tcg"))
    cmd = qemu.qemu_command(os.path.join(ctx.build_dir, image), **kwargs)
    timed_out = False
    try:
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout)
        out, status = proc.stdout, proc.returncode
    except subprocess.TimeoutExpired as e:
        out, status, timed_out = e.stdout or b"", None, True
    lines = [l.rstrip("\r") for l in out.decode("utf-8", "replace").split("\n")]
    patterns = [re.compile(p) for p in expect]
    n = 0
    for line in lines:
        if n < len(patterns) and patterns[n].search(line):
            n += 1
    result = qemu.BootResult(lines, status, timed_out, [p.pattern for p in patterns[n:]], cmd)
    ctx.results.append(result)
    return result


def make_initramfs(ctx):
    path = os.path.join(ctx.tmp, "initramfs.cpio")
    hello = os.path.join(ctx.tmp, "hello.txt")
    with open(hello, "w") as f:
        f.write("hello from the initramfs\n")
    with open(path, "wb") as out:
        writer = mkcpio.Writer(out)
        writer.dir("etc", 0o755)
        writer.file("etc/hello.txt", hello, 0o644)
        writer.finish()
    return path


BANNER = r"^Norvu version \S+ \(\S+@\S+\) \(.+\) #1 SMP PREEMPT_DYNAMIC .+$"


def scenario_banner(ctx):
    """The plain image prints its banner, the memory map and the command line it was given."""
    append = "console=ttyS0 norvu.boot_test=banner-42"
    r = boot_image(ctx, "vmnorvu", append=append, memory="256M",
                   expect=[BANNER, r"^BIOS-provided physical RAM map:$",
                           r"^Kernel command line: " + re.escape(append) + "$"])
    expect_clean(r, None)
    check_memory_map(r, 256)


PAGE = 4096
SECTION_PAGES = 1 << 15
MAX_ORDER_PAGES = 1 << 10
MEMMAP_PER_SECTION = SECTION_PAGES * 64      # bytes of page descriptors per section
ZONE_LINE = re.compile(r"^  (\S+)\s+(empty|\[mem (0x[0-9a-f]{16})-(0x[0-9a-f]{16})\])$")
NODE_RANGE_LINE = re.compile(r"^  node +(\d+): \[mem (0x[0-9a-f]{16})-(0x[0-9a-f]{16})\]$")
MEMORY_LINE = re.compile(r"^Memory: (\d+)K/(\d+)K available \((\d+)K kernel code, (\d+)K rwdata, "
                         r"(\d+)K rodata, (\d+)K init, (\d+)K bss, (\d+)K reserved, "
                         r"(\d+)K cma-reserved\)$")
MEMORY_EXPECT = [r"^Zone ranges:$", r"^Movable zone start for each node$",
                 r"^Early memory node ranges$", r"^Initmem setup node 0 \[mem ",
                 r"^Built 1 zonelists, mobility grouping on\.  Total pages: \d+$",
                 r"^mem auto-init: stack:off, heap alloc:o(n|ff), heap free:o(n|ff)$",
                 r"^Memory: \d+K/\d+K available "]


def ram_page_ranges(result):
    """The usable E820 ranges as whole frames [start, end)."""
    out = []
    for s, e, kind in parse_e820(result):
        if kind == "usable":
            start, end = (s + PAGE - 1) // PAGE, (e + 1) // PAGE
            if start < end:
                out.append((start, end))
    return out


def lines_after(result, header):
    """The console lines that follow the line `header`."""
    for i, line in enumerate(result.lines):
        if line == header:
            return result.lines[i + 1:]
    raise ScenarioFailure(f"no {header!r} line")


def expected_movable_start(ranges, percent):
    """Where the movable zone of the only node starts with kernelcore=<percent>%, from the
    frame ranges; 0 when there is none."""
    total = sum(e - s for s, e in ranges)
    last = ranges[-1][1]
    # The movable zone takes from the highest zone type with memory.
    usable_start = 0x100000 if last > 0x100000 else 0x1000
    required = total * 100 * percent // 10000
    if not required or required >= total:
        return 0
    remaining, movable = required, 0
    for s, e in ranges:
        s = max(s, movable)
        if s >= e:
            continue
        if s < usable_start:
            below = min(e, usable_start) - s
            remaining -= min(below, remaining)
            if e <= usable_start:
                movable = e
                continue
            s = usable_start
        take = min(e - s, remaining)
        movable = s + take
        remaining -= take
        if not remaining:
            break
    movable = (movable + MAX_ORDER_PAGES - 1) // MAX_ORDER_PAGES * MAX_ORDER_PAGES
    return 0 if movable >= last else movable


def check_memory_layout(result, memory_mib, movable_percent=0):
    """The zone ranges, the movable zone, the node's memory ranges and set-up line agree with
    the E820 map; the free pages after start-up are its RAM less what the kernel image, the
    memory map and a few start-up allocations hold."""
    ranges = ram_page_ranges(result)
    check(ranges, "no usable RAM in the map")
    first, last = ranges[0][0], ranges[-1][1]

    # Zone types: DMA below 16 MiB, DMA32 below 4 GiB, Normal above, Device empty.
    limits = [("DMA", 0x1000), ("DMA32", 0x100000), ("Normal", last)]
    want, start = [], first
    for name, limit in limits:
        end = max(min(limit, last), start)
        want.append((name, None if start == end else (start * PAGE, end * PAGE - 1)))
        start = end
    want.append(("Device", None))
    got = []
    for line in lines_after(result, "Zone ranges:")[:4]:
        m = ZONE_LINE.match(line)
        check(m, f"bad zone line {line!r}")
        got.append((m.group(1), None if m.group(2) == "empty" else
                    (int(m.group(3), 16), int(m.group(4), 16))))
    check(got == want, f"zone ranges {got} != {want}")

    movable = expected_movable_start(ranges, movable_percent) if movable_percent else 0
    after = lines_after(result, "Movable zone start for each node")
    if movable:
        check(after[0] == f"  Node 0: {movable * PAGE:#018x}",
              f"movable zone line {after[0]!r}, expected node 0 at {movable * PAGE:#x}")
    else:
        check(after[0] == "Early memory node ranges", f"unexpected movable zone {after[0]!r}")

    nodes = []
    for line in lines_after(result, "Early memory node ranges"):
        m = NODE_RANGE_LINE.match(line)
        if not m:
            break
        nodes.append((int(m.group(2), 16) // PAGE, (int(m.group(3), 16) + 1) // PAGE))
        check(m.group(1) == "0", f"memory on node {m.group(1)}")
    check(nodes == ranges, f"node ranges {nodes} != E820 RAM {ranges}")
    setup = f"Initmem setup node 0 [mem {first * PAGE:#018x}-{last * PAGE - 1:#018x}]"
    check(setup in result.lines, f"no line {setup!r}")

    # Holes inside the memory map are reported once per hole and zone.
    holes = sum(s1 - e0 for (_, e0), (s1, _) in zip(ranges, ranges[1:]) if e0 < 0x1000)
    if holes:
        check(f"On node 0, zone DMA: {holes} pages in unavailable ranges" in result.lines,
              f"no report of {holes} unavailable DMA pages")

    m = next((MEMORY_LINE.match(l) for l in result.lines if MEMORY_LINE.match(l)), None)
    check(m, "no Memory: line")
    free, present, code, rwdata, rodata, init, bss, reserved, cma = map(int, m.groups())
    ram_k = sum(e - s for s, e in ranges) * PAGE // 1024
    check(present == ram_k, f"present {present}K != E820 RAM {ram_k}K")
    # Start-up allocations (slab caches, tables) are neither free nor reserved.
    check(cma == 0 and reserved <= present - free, f"reserved {reserved}K, free {free}K")
    sections = {pfn >> 15 for s, e in ranges for pfn in range(s, e, SECTION_PAGES)}
    sections |= {(e - 1) >> 15 for s, e in ranges}
    memmap_k = len(sections) * MEMMAP_PER_SECTION // 1024
    image_k = code + rwdata + rodata + init + bss
    # The image and the memory map are always held; the rest (node record, usage records,
    # section roots, page tables of the map, the first page) stays below 4 MiB.
    check(reserved >= image_k + memmap_k - 8,
          f"reserved {reserved}K below image {image_k}K + memory map {memmap_k}K")
    check(reserved <= image_k + memmap_k + 4096,
          f"reserved {reserved}K above image {image_k}K + memory map {memmap_k}K + 4M")


def memory_map_scenario(memory_mib):
    def scenario(ctx):
        r = boot_image(ctx, "vmnorvu", memory=f"{memory_mib}M",
                       expect=[BANNER] + MEMORY_EXPECT)
        expect_clean(r, None)
        check_memory_map(r, memory_mib)
        check_memory_layout(r, memory_mib)
        check("mem auto-init: stack:off, heap alloc:off, heap free:off" in r.lines,
              "zeroing switches not off by default")
    scenario.__doc__ = (f"With -m {memory_mib}M the memory map, zones, node ranges and free "
                        "memory after start-up match what QEMU gave.")
    return scenario


def scenario_kernelcore(ctx):
    """kernelcore=50% moves the upper half of memory into the movable zone, aligned to 4 MiB;
    init_on_alloc=1 switches zeroing on allocation on."""
    r = boot_image(ctx, "vmnorvu", memory="1024M",
                   append="console=ttyS0 kernelcore=50% init_on_alloc=1",
                   expect=[BANNER] + MEMORY_EXPECT)
    expect_clean(r, None)
    check_memory_layout(r, 1024, movable_percent=50)
    check("mem auto-init: stack:off, heap alloc:on, heap free:off" in r.lines,
          "init_on_alloc=1 not reported")


def scenario_initrd(ctx):
    """An initramfs passed with -initrd arrives as the boot loader's RAM disk."""
    r = boot_image(ctx, "vmnorvu", initrd=make_initramfs(ctx),
                   expect=[r"^RAMDISK: \[mem 0x[0-9a-f]{8,}-0x[0-9a-f]{8,}\]$",
                           r"^Kernel command line: "])
    expect_clean(r, None)


def scenario_ktest(ctx):
    """The test image runs every in-kernel test and ends QEMU with the pass status."""
    r = boot_to_exit(ctx, "vmnorvu-test", initrd=make_initramfs(ctx),
                     expect=[BANNER, r"^total: [1-9]\d* passed, 0 failed$"])
    check(not any("FAIL" in line for line in r.lines), "a case failed")
    expect_clean(r, qemu.EXIT_PASS)


def scenario_ktest_filter(ctx):
    """ktest.filter= runs one suite only."""
    r = boot_to_exit(ctx, "vmnorvu-test", append="console=ttyS0 ktest.filter=lib",
                     expect=[r"^lib: [1-9]\d* passed, 0 failed$", r"^total: "])
    check(not any(line.startswith("boot:") for line in r.lines), "suite boot ran")
    expect_clean(r, qemu.EXIT_PASS)


CPU_LINE = r"^CPU: .+ \(family: 0x[0-9a-f]+, model: 0x[0-9a-f]+(, stepping: 0x[0-9a-f]+)?\)$"


def cpu_model_scenario(cpu):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test", cpu=cpu,
                         append="console=ttyS0 ktest.filter=x86_cpu",
                         expect=[BANNER, CPU_LINE, r"^x86_cpu: [1-9]\d* passed, 0 failed$"])
        check(not any("FAIL" in line for line in r.lines), "a case failed")
        expect_clean(r, qemu.EXIT_PASS)
        check_memory_map(r, 256)
    scenario.__doc__ = (f"With -cpu {cpu} the kernel identifies the CPU and its x86 start-up "
                        "checks pass.")
    return scenario


def scenario_clearcpuid(ctx):
    """clearcpuid=avx clears avx and everything that needs it (checked by a case)."""
    r = boot_to_exit(ctx, "vmnorvu-test", cpu="max",
                     append="console=ttyS0 clearcpuid=avx,nosuchflag,704 ktest.filter=x86_cpu",
                     expect=[r"^clearcpuid: force-disabling CPU feature flag: avx$",
                             r"^clearcpuid: unknown CPU flag: nosuchflag$",
                             r"^x86_cpu: [1-9]\d* passed, 0 failed$"])
    check(not any("FAIL" in line for line in r.lines), "a case failed")
    check(not any("704" in line and "clearcpuid:" in line for line in r.lines),
          "bit 704 was not skipped silently")
    expect_clean(r, qemu.EXIT_PASS)


# The in-kernel tests run in the first thread (PID 1): an oops there stops the machine.
KILL_INIT = r"^Kernel panic - not syncing: Attempted to kill init! exitcode=0x[0-9a-f]{8}$"

OOPS_TAIL = [r"^CPU: 0 UID: 0 PID: 1 Comm: \S+ ", r"^RIP: 0010:", r"^RSP: 0018:[0-9a-f]{16} ",
             r"^RAX: [0-9a-f]{16} RBX: [0-9a-f]{16} RCX: [0-9a-f]{16}$", r"^Call Trace:$",
             r"^---\[ end trace 0{16} \]---$",
             KILL_INIT]

# Provoked faults: the boot option, the report expected in order, QEMU's exit status.
FAULTS = {
    "divide": ([r"^Oops: divide error: 0000 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    "bug": ([r"^------------\[ cut here \]------------$",
             r"^kernel BUG at \S*x86_faults_test\.cpp:\d+!$",
             r"^Oops: invalid opcode: 0000 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    "warn": ([r"^------------\[ cut here \]------------$",
              r"^WARNING: CPU: 0 PID: 1 at \S*x86_faults_test\.cpp:\d+ ",
              r"^RIP: 0010:", r"^Call Trace:$",
              r"^---\[ end trace 0{16} \]---$", r"^ktest: survived warn$",
              r"^x86_faults: [1-9]\d* passed, 0 failed$"], qemu.EXIT_PASS),
    "gp": ([r"^Oops: general protection fault.*: 0000 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    "null": ([r"^BUG: kernel NULL pointer dereference, address: 0000000000000010$",
              r"^#PF: supervisor read access in kernel mode$",
              r"^#PF: error_code\(0x0000\) - not-present page$", r"^PGD 0 P4D 0 $",
              r"^Oops: Oops: 0000 \[#1\]$"] + OOPS_TAIL[:-2] +
             [r"^CR2: 0000000000000010$"] + OOPS_TAIL[-2:], qemu.EXIT_PANIC),
    "pagefault": ([r"^BUG: unable to handle page fault for address: ffffc90040000000$",
                   r"^#PF: supervisor write access in kernel mode$",
                   r"^#PF: error_code\(0x0002\) - not-present page$",
                   r"^PGD [0-9a-f]+ P4D [0-9a-f]+ PUD 0 $",
                   r"^Oops: Oops: 0002 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    "stack": ([r"^BUG: TASK stack guard page was hit at 0xffffc900[0-9a-f]{8} "
               r"\(stack is 0xffffc900[0-9a-f]{8}\.\.0xffffc900[0-9a-f]{8}\)$",
               r"^Oops: stack guard page: 0000 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    "early-ud": ([r"^PANIC: early exception 0x06 IP 10:ffffffff[0-9a-f]{8} error 0 cr2 0x0$",
                  r"^RIP: 0010:", r"^Kernel panic - not syncing: early exception$"],
                 qemu.EXIT_PANIC),
    # A kernel read in a region no exception-table entry covers: the generic line, not NULL.
    "low-page": ([r"^BUG: unable to handle page fault for address: 0000000000001000$",
                  r"^#PF: supervisor read access in kernel mode$",
                  r"^#PF: error_code\(0x0000\) - not-present page$", r"^PGD 0 P4D 0 $",
                  r"^Oops: Oops: 0000 \[#1\]$"] + OOPS_TAIL[:-2] +
                 [r"^CR2: 0000000000001000$"] + OOPS_TAIL[-2:], qemu.EXIT_PANIC),
    # Executing a no-execute data page: the NX diagnosis, an instruction-fetch permission fault.
    "nx": ([r"^kernel tried to execute NX-protected page - exploit attempt\? \(uid: 0\)$",
            r"^BUG: unable to handle page fault for address: ffffc90000100000$",
            r"^#PF: supervisor instruction fetch in kernel mode$",
            r"^#PF: error_code\(0x0011\) - permissions violation$",
            r"^PGD [0-9a-f]+ P4D [0-9a-f]+ PUD [0-9a-f]+ PMD [0-9a-f]+ PTE 8[0-9a-f]{15}$",
            r"^Oops: Oops: 0011 \[#1\]$"] + OOPS_TAIL[:-2] +
           [r"^CR2: ffffc90000100000$"] + OOPS_TAIL[-2:], qemu.EXIT_PANIC),
    # A word-at-a-time load whose fault is not the word after its aligned one: no fix-up.
    "zeropad-misplaced": ([r"^BUG: unable to handle page fault for address: ffffc90000005008$",
                           r"^#PF: supervisor read access in kernel mode$",
                           r"^#PF: error_code\(0x0000\) - not-present page$",
                           r"^PGD [0-9a-f]+ P4D [0-9a-f]+ PUD [0-9a-f]+ PMD [0-9a-f]+ PTE 0$",
                           r"^Oops: Oops: 0000 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    # An entry of a type no fix-up has is a broken table: a kernel BUG.
    "bad-entry-type": ([r"^------------\[ cut here \]------------$",
                        r"^kernel BUG at \S*arch/x86/mm/extable\.cpp:\d+!$",
                        r"^Oops: invalid opcode: 0000 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    # An MSR fault during machine-check handling stops the machine.
    "msr-in-mce": ([r"^mce: MSR access error: WRMSR to 0x6e1 \(tried to write 0x0000000100000000\) "
                    r"at rIP: 0x[0-9a-f]{16} \(.+\)$",
                    r"^Call Trace:$",
                    r"^Kernel panic - not syncing: MCA architectural violation!$"],
                   qemu.EXIT_PANIC),
    # A reserved bit in a user page-table entry: the corrupt-table report.
    # (Emulators differ on whether the error code also has the protection bit.)
    "reserved-bit": ([r"^swapper/0: Corrupted page table at address 8000000000$",
                      r"^PGD [0-9a-f]+ P4D [0-9a-f]+ PUD [0-9a-f]+ PMD [0-9a-f]+ "
                      r"PTE 8[0-9a-f]{12}$",
                      r"^Oops: Bad pagetable: 000[89] \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    # Kernel execution of a user page with SMEP on: the SMEP diagnosis, not the NX one.
    "smep": ([r"^unable to execute userspace code \(SMEP\?\) \(uid: 0\)$",
              r"^BUG: unable to handle page fault for address: 0000008000000000$",
              r"^#PF: supervisor instruction fetch in kernel mode$",
              r"^#PF: error_code\(0x0011\) - permissions violation$",
              r"^Oops: Oops: 0011 \[#1\]$"] + OOPS_TAIL, qemu.EXIT_PANIC),
    # A fault while delivering an exception for user code: the descriptor tables are shown.
    "user-delivery": ([r"^BUG: unable to handle page fault for address: fffffe0000000000$",
                       r"^#PF: supervisor read access in user mode$",
                       r"^#PF: error_code\(0x0000\) - not-present page$",
                       r"^IDT: 0x[0-9a-f]+ \(limit=0xfff\) GDT: 0x[0-9a-f]+ \(limit=0x7f\)$",
                       r"^LDTR: NULL$", r"^TR: 0x40 -- base=0x[0-9a-f]+ limit=0x[0-9a-f]+$",
                       r"^PGD [0-9a-f]+ P4D ", r"^Oops: Oops: 0000 \[#1\]$",
                       r"^RIP: 0033:0x401000$", r"^CR2: fffffe0000000000$",
                       KILL_INIT],
                      qemu.EXIT_PANIC),
    # A fixed-address slot beyond the last one is a bug in the caller: it stops the kernel.
    "fixmap-out-of-range": ([r"^Kernel panic - not syncing: fixmap: index 1537 out of range$"],
                            qemu.EXIT_PANIC),
    # Unchecked MSR accesses warn once each way, then go on silently.
    "msr-unchecked": ([r"^ktest: survived msr-unchecked$",
                       r"^x86_faults: [1-9]\d* passed, 0 failed$"], qemu.EXIT_PASS,
                      [r"^unchecked MSR access error: RDMSR from 0x[0-9a-f]+ at rIP: 0x[0-9a-f]{16} ",
                       r"^unchecked MSR access error: WRMSR to 0x6e1 \(tried to write "
                       r"0x00000001[0-9a-f]{8}\) at rIP: 0x[0-9a-f]{16} "]),
}


def fault_scenario(name):
    expect, status, *rest = FAULTS[name]
    once = rest[0] if rest else []

    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test",
                         append=f"console=ttyS0 ktest.filter=x86_faults ktest.fault={name}",
                         expect=[r"^ktest: provoking " + re.escape(name) + "$"] + expect)
        expect_clean(r, status)
        for pattern in once:
            n = sum(1 for line in r.lines if re.search(pattern, line))
            check(n == 1, f"{pattern!r} printed {n} times, expected once")
    scenario.__doc__ = f"ktest.fault={name}: the provoked fault gives its report."
    return scenario


# The kernel image made read-only: a write to its text or read-only data, or a jump into its
# data, gives the kernel's fault report (the test image provokes it on request).
IMAGE_FAULTS = {
    "write-text": [r"^BUG: unable to handle page fault for address: ffffffff8[0-9a-f]{7}$",
                   r"^#PF: supervisor write access in kernel mode$",
                   r"^#PF: error_code\(0x0003\) - permissions violation$",
                   r"^Oops: Oops: 0003 \[#1\]$", r"^RIP: 0010:provoke_write_text\+"],
    "write-rodata": [r"^BUG: unable to handle page fault for address: ffffffff8[0-9a-f]{7}$",
                     r"^#PF: supervisor write access in kernel mode$",
                     r"^#PF: error_code\(0x0003\) - permissions violation$",
                     r"^Oops: Oops: 0003 \[#1\]$", r"^RIP: 0010:provoke_write_rodata\+"],
    "exec-data": [r"^kernel tried to execute NX-protected page - exploit attempt\? \(uid: 0\)$",
                  r"^BUG: unable to handle page fault for address: ffffffff8[0-9a-f]{7}$",
                  r"^#PF: supervisor instruction fetch in kernel mode$",
                  r"^#PF: error_code\(0x0011\) - permissions violation$",
                  r"^Oops: Oops: 0011 \[#1\]$"],
}


def image_fault_scenario(name):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test",
                         append=f"console=ttyS0 ktest.filter=directmap ktest.fault={name}",
                         expect=[r"^Write protecting the kernel read-only data: \d+k$",
                                 r"^ktest: provoking " + re.escape(name) + "$"] +
                         IMAGE_FAULTS[name] +
                         [KILL_INIT])
        expect_clean(r, qemu.EXIT_PANIC)
    scenario.__doc__ = f"ktest.fault={name}: the read-only kernel image refuses it with an oops."
    return scenario


# Page faults that only oops even in code with exception-table entries (the fault suite
# provokes them on request).
PAGE_FAULTS = {
    "smap-with-fixup": [r"^BUG: unable to handle page fault for address: 0000000000001000$",
                        r"^#PF: supervisor read access in kernel mode$",
                        r"^#PF: error_code\(0x0000\) - not-present page$",
                        r"^Oops: Oops: 0000 \[#1\]$", r"^RIP: 0010:faulting_load\+"],
    "user-fetch": [r"^BUG: unable to handle page fault for address: 0000000000002000$",
                   r"^#PF: supervisor instruction fetch in kernel mode$",
                   r"^#PF: error_code\(0x0010\) - not-present page$",
                   r"^Oops: Oops: 0010 \[#1\]$", r"^RIP: 0010:0x2000$"],
}


def page_fault_scenario(name):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test",
                         append=f"console=ttyS0 ktest.filter=fault ktest.pagefault={name}",
                         expect=[r"^ktest: provoking " + re.escape(name) + "$"] +
                         PAGE_FAULTS[name] +
                         [KILL_INIT])
        expect_clean(r, qemu.EXIT_PANIC)
    scenario.__doc__ = f"ktest.pagefault={name}: an oops, not a fix-up."
    return scenario


def scenario_image_readonly(ctx):
    """At the end of start-up the plain image frees its start-up sections, becomes read-only
    and gives the padding between its sections back; PAT and 1 GiB pages are in use."""
    r = boot_image(ctx, "vmnorvu", memory="256M",
                   expect=[r"^x86/PAT: Configuration \[0-7\]: WB  WC  UC- UC  WB  WP  UC- WT  $",
                           r"^Using GB pages for direct mapping$",
                           r"^Freeing unused kernel image \(initmem\) memory: [1-9]\d*K$",
                           r"^Write protecting the kernel read-only data: [1-9]\d*k$",
                           r"^Freeing unused kernel image \(text/rodata gap\) memory: \d+K$",
                           r"^Freeing unused kernel image \(rodata/data gap\) memory: \d+K$"])
    expect_clean(r, None)


def scenario_nopat_nogbpages(ctx):
    """The option "nopat" keeps the firmware's PAT, "nogbpages" the direct map to 2 MiB pages: the
    in-kernel direct-map tests pass with both."""
    r = boot_to_exit(ctx, "vmnorvu-test",
                     append="console=ttyS0 ktest.filter=directmap nopat nogbpages",
                     expect=[r"^x86/PAT: PAT support disabled via boot option\.$",
                             r"^x86/PAT: Configuration \[0-7\]: ",
                             r"^directmap: [1-9]\d* passed, 0 failed$"])
    check(not any("Using GB pages" in line for line in r.lines), "1 GiB pages despite nogbpages")
    expect_clean(r, qemu.EXIT_PASS)


def scenario_directmap_5g(ctx):
    """With 5 GiB the direct map uses 1 GiB pages above 4 GiB; after the image is made
    read-only every section has its permissions."""
    r = boot_to_exit(ctx, "vmnorvu-test", memory="5120M",
                     append="console=ttyS0 ktest.filter=directmap ktest.mark_rodata_ro",
                     expect=[r"^Using GB pages for direct mapping$",
                             r"^Write protecting the kernel read-only data: \d+k$",
                             r"^directmap: [1-9]\d* passed, 0 failed$"])
    check(not any("FAIL" in line for line in r.lines), "a case failed")
    expect_clean(r, qemu.EXIT_PASS)


def set_memory_scenario(memory, options, doc):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test", memory=memory,
                         append="console=ttyS0 ktest.filter=set_memory " + options,
                         expect=[BANNER, r"^set_memory: [1-9]\d* passed, 0 failed$"])
        check(not any("FAIL" in line for line in r.lines), "a case failed")
        expect_clean(r, qemu.EXIT_PASS)
    scenario.__doc__ = doc
    return scenario


SCENARIOS = {
    "banner": scenario_banner,
    "memory-map-128M": memory_map_scenario(128),
    "memory-map-1G": memory_map_scenario(1024),
    "memory-map-5G": memory_map_scenario(5 * 1024),
    "memory-kernelcore": scenario_kernelcore,
    "cpu-max": cpu_model_scenario("max"),
    "cpu-qemu64": cpu_model_scenario("qemu64"),
    "clearcpuid": scenario_clearcpuid,
    "initrd": scenario_initrd,
    "ktest": scenario_ktest,
    "ktest-filter": scenario_ktest_filter,
}
SCENARIOS.update({"fault-" + name: fault_scenario(name) for name in FAULTS})
SCENARIOS.update({"image-fault-" + name: image_fault_scenario(name) for name in IMAGE_FAULTS})
SCENARIOS.update({"page-fault-" + name: page_fault_scenario(name) for name in PAGE_FAULTS})
SCENARIOS["image-readonly"] = scenario_image_readonly


def scenario_sched_idle(ctx):
    """The plain image's first thread finishes start-up and ends; the CPU then idles under the
    tick without a scheduler complaint."""
    r = boot_image(ctx, "vmnorvu", memory="256M", timeout=10, stop_after_expect=False,
                   expect=[r"^Write protecting the kernel read-only data: [1-9]\d*k$",
                           r"^Freeing unused kernel image \(rodata/data gap\) memory: \d+K$"])
    check(not r.missing, "never saw: " + ", ".join(repr(p) for p in r.missing))
    bad = [l for l in r.lines if re.search(r"BUG:|WARNING:|Oops|bad: |Kernel panic", l)]
    check(not bad, "complaint: " + (bad[0] if bad else ""))
    check(r.status is None, f"QEMU exit status {r.status}, expected it to keep running")


SCENARIOS["sched-idle"] = scenario_sched_idle
SCENARIOS["directmap-nopat-nogbpages"] = scenario_nopat_nogbpages
SCENARIOS["directmap-5G"] = scenario_directmap_5g
SCENARIOS["set_memory-5G"] = set_memory_scenario(
    "5120M", "", "With 5 GiB the attribute changes split 1 GiB pages of the direct map too.")
SCENARIOS["set_memory-nopat-nogbpages"] = set_memory_scenario(
    "256M", "nopat nogbpages",
    "Without PAT and 1 GiB direct-map pages the attribute changes and their tests still hold.")
SCENARIOS["stackdepot-options"] = lambda ctx: expect_clean(boot_image(
    ctx, "vmnorvu", append="console=ttyS0 stack_depot_max_pools=100 stack_depot_max_pools=200000",
    expect=[r"^stackdepot: stack_depot_max_pools below 1024, using default of 8192$",
            r"^stackdepot: stack_depot_max_pools exceeds 131071, using default of 8192$",
            r"^Kernel command line: "]), None)


def scenario_vmalloc_guard(ctx):
    """A write just past the end of a vmalloc area hits its guard page and oopses."""
    r = boot_to_exit(ctx, "vmnorvu-test",
                     append="console=ttyS0 ktest.filter=vmalloc ktest.fault=vmalloc-guard",
                     expect=[r"^ktest: provoking vmalloc-guard$",
                             r"^BUG: unable to handle page fault for address: ffffc9[0-9a-f]{10}$",
                             r"^#PF: supervisor write access in kernel mode$",
                             r"^#PF: error_code\(0x0002\) - not-present page$",
                             r"^PGD [0-9a-f]+ P4D [0-9a-f]+ PUD [0-9a-f]+ PMD [0-9a-f]+ PTE 0$",
                             r"^Oops: Oops: 0002 \[#1\]$"] + OOPS_TAIL)
    expect_clean(r, qemu.EXIT_PANIC)


SCENARIOS["vmalloc-guard"] = scenario_vmalloc_guard
SCENARIOS["vmalloc-nohuge"] = lambda ctx: expect_clean(boot_to_exit(
    ctx, "vmnorvu-test", append="console=ttyS0 ktest.filter=vmalloc nohugevmalloc nohugeiomap",
    expect=[r"^vmalloc: [1-9]\d* passed, 0 failed$"]), qemu.EXIT_PASS)


SLUB_LINE = r"^SLUB: HWalign=\d+, Order={}, MinObjects={}, CPUs=1, Nodes=1$"
# Slab start-up options: (command line, orders, minimum objects, lines before the SLUB line
# and after the command line).
SLAB_OPTIONS = {
    "slab-defaults": ("", "0-3", 0, []),
    "slab-options": ("slub_min_order=1 slab_max_order=20 slab_min_objects=16 slab_strict_numa",
                     "1-10", 16, [r"^slab_strict_numa parameter set on non NUMA system\.$"]),
    "slab-min-above-max": ("slab_max_order=1 slub_min_order=2 slub_min_objects=4", "2-2", 4, []),
    "slab-max-below-min": ("slab_min_order=3 slub_max_order=1 slab_nomerge", "1-1", 0, []),
    "slab-min-order-capped": ("slab_max_order=2 slab_min_order=20", "10-10", 0, []),
}


def slab_options_scenario(options, orders, min_objects, before):
    def scenario(ctx):
        append = ("console=ttyS0 " + options).strip()
        r = boot_image(ctx, "vmnorvu", append=append,
                       expect=[r"^Kernel command line: " + re.escape(append) + "$"] + before +
                       [SLUB_LINE.format(orders, min_objects)])
        expect_clean(r, None)
    scenario.__doc__ = (f"The slab allocator's start-up line with '{options}': orders {orders}, "
                        f"{min_objects} minimum objects.")
    return scenario


SCENARIOS.update({name: slab_options_scenario(*args) for name, args in SLAB_OPTIONS.items()})


# Local APIC options: (command line, lines expected in order, lines that must not appear, -smp).
APIC_OPTIONS = {
    "apic-default": ("", [r"^APIC: Switched APIC routing to: physical flat$",
                          r"^APIC: Switch to symmetric I/O mode setup$"],
                     [r"Disabling APIC timer", r"Stale ISR"], 1),
    "apic-nolapic": ("nolapic", [r"^APIC disabled via kernel command line$",
                                 r"^APIC: Keep in PIC mode\(8259\)$"],
                     [r"Switch to symmetric I/O", r"Calibrating APIC timer"], 1),
    "apic-noapictimer": ("noapictimer", [r"^APIC: Switch to symmetric I/O mode setup$",
                                         r"^Disabling APIC timer$"],
                         [r"Calibrating APIC timer"], 1),
    "apic-verbose": ("apic=verbose",
                     [r"^(Enabled|Masked) ExtINT on CPU#0$",
                      r"^Using local APIC timer interrupts\. Calibrating APIC timer \.\.\.$",
                      r"^\.\.\. lapic delta = \d+$",
                      r"^\.\.\. PM-Timer delta = \d+$",
                      r"^\.\.\.\.\. calibration result: \d+$",
                      r"^\.\.\.\.\. host bus clock speed is \d+\.\d{4} MHz\.$"], [], 1),
    "apic-notscdeadline": ("lapic=notscdeadline apic=verbose",
                           [r"^Using local APIC timer interrupts\. Calibrating APIC timer"],
                           [r"^TSC deadline timer available$"], 1),
    "apic-foo": ("apic=foo",
                 [r"^APIC Verbosity level foo not recognised use apic=verbose or apic=debug$"],
                 [r"Calibrating APIC timer"], 1),
    "apic-madt-smp4": ("apic_test.cpus=4", [r"^Using ACPI \(MADT\) for SMP configuration "
                                            r"information$"], [], 4),
    "apic-madt-hotplug": ("apic_test.cpus=2 apic_test.maxcpus=4",
                          [r"^CPU topo: Allowing 2 present CPUs plus 2 hotplug CPUs$"], [],
                          "2,maxcpus=4"),
}


def apic_options_scenario(options, expect, absent, smp):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test", smp=smp,
                         append=("console=ttyS0 ktest.filter=apic " + options).strip(),
                         expect=[BANNER] + expect + [r"^apic: [1-9]\d* passed, 0 failed$"])
        check(not any("FAIL" in line for line in r.lines), "a case failed")
        for pattern in absent:
            check(not any(re.search(pattern, line) for line in r.lines),
                  f"unexpected line matching {pattern!r}")
        expect_clean(r, qemu.EXIT_PASS)
    scenario.__doc__ = (f"The local APIC with '{options}' (-smp {smp}) prints its lines and its "
                        "in-kernel tests pass.")
    return scenario


SCENARIOS.update({name: apic_options_scenario(*args) for name, args in APIC_OPTIONS.items()})


# CPU topology: (-smp, command line, expected "CPU topo:" lines in order).
def _topo_lines(pkgs, dies, dies_per_pkg, threads_per_core, cores, threads, present, hotplug=0):
    return [rf"^CPU topo: Max\. logical packages: +{pkgs}$",
            rf"^CPU topo: Max\. logical dies: +{dies}$",
            rf"^CPU topo: Max\. dies per package: +{dies_per_pkg}$",
            rf"^CPU topo: Max\. threads per core: +{threads_per_core}$",
            rf"^CPU topo: Num\. cores per package: +{cores}$",
            rf"^CPU topo: Num\. threads per package: +{threads}$",
            rf"^CPU topo: Allowing {present} present CPUs plus {hotplug} hotplug CPUs$"]


TOPO_OPTIONS = {
    "topo-2sockets": ("4,sockets=2,cores=2", "", _topo_lines(2, 2, 1, 1, 2, 2, 4)),
    "topo-smt": ("8,sockets=1,cores=4,threads=2", "", _topo_lines(1, 1, 1, 2, 4, 8, 8)),
    "topo-possible-cpus": ("4,sockets=2,cores=2", "possible_cpus=2",
                           [r"^CPU topo: Limiting to 2 possible CPUs$",
                            r"^CPU topo: CPU limit of 2 reached\. Ignoring further CPUs$"]
                           + _topo_lines(1, 1, 1, 1, 2, 2, 2)
                           + [r"^CPU topo: Rejected CPUs 2$"]),
    "topo-nosmp": ("4,sockets=2,cores=2", "nosmp",
                   [r"^CPU topo: Limiting to 1 possible CPUs$"]
                   + _topo_lines(1, 1, 1, 1, 1, 1, 1) + [r"^CPU topo: Rejected CPUs 3$"]),
}


def topo_scenario(smp, options, expect):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test", smp=smp,
                         append=("console=ttyS0 ktest.filter=topology " + options).strip(),
                         expect=[BANNER] + expect + [r"^topology: [1-9]\d* passed, 0 failed$"])
        check(not any("FAIL" in line for line in r.lines), "a case failed")
        expect_clean(r, qemu.EXIT_PASS)
    scenario.__doc__ = (f"-smp {smp} {options}: the CPU topology lines give the machine's "
                        "shape and the topology cases pass.")
    return scenario


SCENARIOS.update({name: topo_scenario(*args) for name, args in TOPO_OPTIONS.items()})


def scenario_apic_mptable(ctx):
    """Without ACPI the MP table gives the processors and the IO-APIC."""
    r = boot_to_exit(ctx, "vmnorvu-test", smp=2, append="console=ttyS0 acpi=off ktest.filter=lib",
                     expect=[BANNER, r"^found SMP MP-table at \[mem 0x[0-9a-f]{8}-0x[0-9a-f]{8}\]$",
                             r"^MPTABLE: APIC at: 0xFEE00000$",
                             r"^IOAPIC\[0\]: apic_id \d+, version \d+, address 0xfec00000, GSI 0-23$",
                             r"^APIC: Switch to symmetric I/O mode setup$",
                             r"^lib: [1-9]\d* passed, 0 failed$"])
    check(not any(line.startswith("ACPI: RSDP") for line in r.lines), "ACPI tables were read")
    expect_clean(r, qemu.EXIT_PASS)


SCENARIOS["apic-mptable"] = scenario_apic_mptable

# TSC start-up options: (command line, console lines in order, lines that must not appear).
TSC_OPTIONS = {
    "tsc-unstable": ("tsc=unstable",
                     [r"^tsc: Marking TSC unstable due to boot parameter$"],
                     [r"^clocksource: Switched to clocksource tsc"]),
    "tsc-notsc": ("notsc",
                  [r"^tsc: Marking TSC unstable due to boot parameter notsc$"],
                  [r"^clocksource: Switched to clocksource tsc"]),
    "tsc-watchdog-override": ("tsc=watchdog tsc=nowatchdog",
                              [r"^tsc: tsc_setup: Overriding earlier tsc=watchdog with "
                               r"tsc=nowatchdog$"], []),
    "tsc-early-khz": ("tsc_early_khz=2000000",
                      [r"^tsc: Detected 2000\.000 MHz processor$",
                       r"^clocksource: Switched to clocksource tsc-early$"], []),
    # Which reference calibrates depends on timing (the quick PIT path often succeeds on
    # a quiet machine): what must hold is that the HPET takes no part.
    "tsc-nohpet": ("nohpet",
                   [r"^tsc: Detected \d+\.\d{3} MHz processor$"],
                   [r"^clocksource: Switched to clocksource hpet$",
                    r"^tsc: using HPET reference calibration$"]),
}


def tsc_option_scenario(options, expect, absent):
    def scenario(ctx):
        r = boot_to_exit(ctx, "vmnorvu-test",
                         append="console=ttyS0 ktest.filter=tsc " + options,
                         expect=expect + [r"^tsc: [1-9]\d* passed, 0 failed$"])
        for pattern in absent:
            check(not any(re.search(pattern, line) for line in r.lines),
                  f"unexpected line matching {pattern!r}")
        expect_clean(r, qemu.EXIT_PASS)
    scenario.__doc__ = f"The TSC start-up with '{options}': its lines, and the TSC tests pass."
    return scenario


SCENARIOS.update({name: tsc_option_scenario(*args) for name, args in TSC_OPTIONS.items()})

SCHED_CLOCK_STABLE = re.compile(
    r"^sched_clock: Marking stable \((-?\d+), (-?\d+)\)->\((-?\d+), (-?\d+)\)$")
INITMEM_FREED = r"^Freeing unused kernel image \(initmem\) memory: \d+K$"


def scenario_sched_clock_stable(ctx):
    """At the end of start-up the scheduler clock is marked stable, its offset chosen so that
    the stable clock continues the filtered one (tick_gtod + gtod_offset - tick_raw)."""
    r = boot_image(ctx, "vmnorvu", append="console=ttyS0",
                   expect=[BANNER, SCHED_CLOCK_STABLE.pattern, INITMEM_FREED])
    expect_clean(r, None)
    m = next(SCHED_CLOCK_STABLE.search(line) for line in r.lines
             if SCHED_CLOCK_STABLE.search(line))
    gtod, gtod_offset, raw, offset = (int(g) for g in m.groups())
    check(gtod > 0 and raw > 0, f"clock stamps not taken: {m.group(0)}")
    check(offset == gtod + gtod_offset - raw, f"offset does not continue the clock: {m.group(0)}")


def scenario_sched_clock_tsc_unstable(ctx):
    """A TSC reported unstable during start-up keeps the scheduler clock from being marked
    stable."""
    r = boot_image(ctx, "vmnorvu", append="console=ttyS0 tsc=unstable",
                   expect=[r"^tsc: Marking TSC unstable due to boot parameter$", INITMEM_FREED])
    expect_clean(r, None)
    check(not any(line.startswith("sched_clock: Marking") for line in r.lines),
          "the scheduler clock changed mode")


SCENARIOS["sched-clock-stable"] = scenario_sched_clock_stable
SCENARIOS["sched-clock-tsc-unstable"] = scenario_sched_clock_tsc_unstable

class Context:
    def __init__(self, build_dir, tmp):
        self.build_dir = build_dir
        self.tmp = tmp
        self.results = []


def run(name, build_dir):
    log_dir = os.path.join(build_dir, "boot-logs")
    os.makedirs(log_dir, exist_ok=True)
    log_path = os.path.join(log_dir, name + ".log")
    with tempfile.TemporaryDirectory(prefix="norvu-boot-") as tmp:
        ctx = Context(build_dir, tmp)
        try:
            SCENARIOS[name](ctx)
            ok, why = True, ""
        except ScenarioFailure as e:
            ok, why = False, str(e)
    with open(log_path, "w") as log:
        for r in ctx.results:
            log.write("$ " + " ".join(r.command) + "\n" + r.text + "\n")
            log.write(f"[exit status {r.status}]\n")
    if ok:
        print(f"boot.{name}: passed")
        return 0
    print(f"boot.{name}: FAILED: {why}")
    for r in ctx.results:
        print("$ " + " ".join(r.command))
        print("--- last console lines ---")
        print(r.tail())
    print(f"--- whole console log: {log_path}")
    return 1


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="verb", required=True)
    sub.add_parser("list")
    r = sub.add_parser("run")
    r.add_argument("name", choices=sorted(SCENARIOS))
    r.add_argument("--build-dir", required=True)
    args = parser.parse_args(argv)
    if args.verb == "list":
        print(";".join(SCENARIOS))
        return 0
    return run(args.name, os.path.abspath(args.build_dir))


if __name__ == "__main__":
    sys.exit(main())
