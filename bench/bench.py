#!/usr/bin/env python3
"""File-to-file benchmark of zempra against general-purpose peers.

Run through bench/run, which builds the binaries and passes their paths. For
each data set it times every tool's compression and decompression (best and
median of --repeat runs, interleaved so that a burst of load elsewhere on the
machine hits all tools alike), each onto a new output and, for the tools that
write their own files, again onto the output left by that run (replacing it,
which costs zempra more on a file system that writes a renamed-over file's
data out at the rename, as ext4 does), measures each process's peak RSS with wait4,
compares the sizes with the order-0 entropy bound, and checks zempra's round
trip with a byte comparison after every decompression. With the default data
sets it then does the same over 1000 files of 1 KiB cut from the text and the
binary sets, one process per file and direction, where the fixed cost of a
run is most of its time.

MB/s is 10^6 bytes of uncompressed data per second, for both directions.
"""

import argparse
import datetime
import filecmp
import gzip
import hashlib
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20
DATASET_BYTES = 64 * MIB


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def fail(msg):
    print(f"bench: FAILED: {msg}", file=sys.stderr, flush=True)
    sys.exit(1)


# ---------------------------------------------------------------------------
# Data sets


def regular_files(roots, accept):
    """Regular files (no symbolic links) under roots, in the order of a hash of
    their paths: the sample spans the whole tree instead of its first few
    directories, and a package installed later moves no other file."""
    found = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            for name in sorted(filenames):
                path = os.path.join(dirpath, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                if accept(path):
                    found.append(path)
    found.sort(key=lambda p: hashlib.sha1(p.encode()).digest())
    return found


def text_of(path):
    """The file's text (decompressed when it is .gz), or None when it is not
    plain UTF-8 text without NUL bytes."""
    try:
        with open(path, "rb") as f:
            data = f.read(16 * MIB)
        if path.endswith(".gz"):
            data = gzip.decompress(data)
    except (OSError, EOFError, gzip.BadGzipFile, ValueError):
        return None
    if not data or b"\0" in data:
        return None
    try:
        data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    return data


def elf_of(path, cap):
    try:
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                return None
            f.seek(0)
            return f.read(cap)
    except OSError:
        return None


def fill(out_path, sources, size):
    """Concatenates (label, paths, reader, share) sources into out_path, each
    source up to share * size bytes in its own order, the last taking up
    what the others lacked. Returns what came from where."""
    parts, used = [], []
    remaining = size
    for i, (label, paths, reader, share) in enumerate(sources):
        budget = remaining if i == len(sources) - 1 else min(remaining, int(share * size))
        got, files = 0, []
        for p in paths:
            if got >= budget:
                break
            data = reader(p)
            if not data:
                continue
            data = data[: budget - got]
            parts.append(data)
            files.append(p)
            got += len(data)
        used.append((label, got, files))
        remaining -= got
    blob = b"".join(parts)
    if len(blob) < size:
        log(f"  warning: only {len(blob)} bytes of real files found for {os.path.basename(out_path)}")
    with open(out_path + ".tmp", "wb") as f:
        f.write(blob)
    os.replace(out_path + ".tmp", out_path)
    with open(out_path + ".sources", "w") as f:
        for label, got, files in used:
            f.write(f"# {label}: {got} bytes from {len(files)} files\n")
            f.writelines(p + "\n" for p in files)
    return used


def make_datasets(datadir, datagen):
    os.makedirs(datadir, exist_ok=True)
    made = []

    def want(name):
        path = os.path.join(datadir, name)
        made.append(path)
        if os.path.exists(path) and os.path.getsize(path) > 0:
            return None
        log(f"making {path}")
        return path

    path = want("text")
    if path:
        docs = regular_files(["/usr/share/doc"], lambda p: True)
        headers = regular_files(["/usr/include"], lambda p: True)
        # A quarter documentation, the rest headers (more if docs run short).
        for label, got, files in fill(path, [("/usr/share/doc", docs, text_of, 0.25),
                                             ("/usr/include", headers, text_of, 0.75)], DATASET_BYTES):
            log(f"  {label}: {got} bytes from {len(files)} files")

    path = want("binary")
    if path:
        def is_lib(p):
            return ".so" in os.path.basename(p)
        bins = regular_files(["/usr/bin"], lambda p: True)
        libs = regular_files(["/usr/lib/x86_64-linux-gnu"], is_lib)
        # At most 4 MiB of any one file, so that no single library dominates.
        cap = 4 * MIB
        for label, got, files in fill(path, [("/usr/bin", bins, lambda p: elf_of(p, cap), 0.5),
                                             ("/usr/lib/x86_64-linux-gnu *.so*", libs, lambda p: elf_of(p, cap), 0.5)],
                                      DATASET_BYTES):
            log(f"  {label}: {got} bytes from {len(files)} ELF files")

    # Two of the shapes the tests and the fuzz targets' seeds are made of.
    for name, shape, seed in (("random", "todos_os_valores", 1), ("skewed", "inclinado", 2)):
        path = want(name)
        if path:
            subprocess.run([datagen, shape, str(DATASET_BYTES), str(seed), path], check=True)
    return made


# ---------------------------------------------------------------------------
# Tools


ZSTD_ONE_THREAD = "zstd -1, 1 thread"
ZSTD_ONE_THREAD_ARGS = "zstd -1 --single-thread --no-asyncio / zstd -d --no-asyncio"


def zstd_has_no_asyncio():
    r = subprocess.run(["zstd", "--no-asyncio", "-q", "-c", "-"], input=b"", capture_output=True)
    return r.returncode == 0


def tag_of(tool):
    """A file-name-safe form of a tool's name."""
    return "".join(ch if ch.isalnum() else "_" for ch in tool)


def tools(zempra):
    """(name, compress argv, decompress argv, output via stdout?) of every tool
    found; the names of those missing."""
    found, missing = [], []
    found.append(("zempra", lambda i, o: [zempra, "c", i, o], lambda i, o: [zempra, "d", i, o], False))
    if shutil.which("zstd"):
        found.append(("zstd -1 -T1", lambda i, o: ["zstd", "-1", "-T1", "-q", "-f", i, "-o", o],
                      lambda i, o: ["zstd", "-d", "-q", "-f", i, "-o", o], False))
        # With -T1 zstd compresses in a worker thread, and its command line
        # reads and writes in another one unless told not to: this row is zstd
        # in one thread, like zempra (see ZSTD_ONE_THREAD).
        if zstd_has_no_asyncio():
            found.append((ZSTD_ONE_THREAD,
                          lambda i, o: ["zstd", "-1", "--single-thread", "--no-asyncio", "-q", "-f", i, "-o", o],
                          lambda i, o: ["zstd", "-d", "--no-asyncio", "-q", "-f", i, "-o", o], False))
    else:
        missing.append("zstd")
    if shutil.which("pigz"):
        found.append(("pigz -H -p 1", lambda i, o: ["pigz", "-H", "-p", "1", "-c", i],
                      lambda i, o: ["pigz", "-d", "-p", "1", "-c", i], True))
    else:
        missing.append("pigz")
    if shutil.which("gzip"):
        found.append(("gzip -1", lambda i, o: ["gzip", "-1", "-c", i], lambda i, o: ["gzip", "-d", "-c", i], True))
    else:
        missing.append("gzip")
    return found, missing


def pinned(pin, argv):
    """argv run on CPU `pin` when given. The pinned command is zempra_runstat,
    whose children inherit the CPU: the times hold no start of taskset."""
    return argv if pin is None else ["taskset", "-c", str(pin)] + argv


def run_once(runstat, argv, out_path, to_stdout, pin, replacing=False):
    """Runs argv through zempra_runstat, its output going to out_path. Returns
    (seconds, max RSS in KiB, CPU seconds). Unless `replacing`, the output file
    is removed first, outside the timing, so that the tool creates a new file;
    when `replacing`, the output must exist. What the tool prints goes to
    out_path + ".log", shown if it fails."""
    if replacing:
        if not os.path.exists(out_path):
            fail(f"{out_path} should exist for a replacing run")
    elif os.path.exists(out_path):
        os.unlink(out_path)
    wrapper = pinned(pin, [runstat] + (["-o", out_path] if to_stdout else []) + ["--"] + argv)
    return runstat_line(wrapper, out_path + ".log", " ".join(argv))


def runstat_line(wrapper, logpath, what):
    """Runs a zempra_runstat command line and returns its (seconds, max RSS in
    KiB, CPU seconds); fails the benchmark, showing what the command printed
    (kept in logpath), when the command failed."""
    with open(logpath, "wb") as logf:
        r = subprocess.run(wrapper, stdout=subprocess.PIPE, stderr=logf, check=False)
    fields = r.stdout.split()
    if r.returncode != 0 or len(fields) != 4 or int(fields[0]) != 0:
        with open(logpath, "rb") as f:
            said = f.read().decode(errors="replace").strip()
        status = fields[0].decode() if fields else f"runstat {r.returncode}"
        fail(f"{what} exited with {status}: {said}")
    os.unlink(logpath)
    return float(fields[1]), int(fields[2]), float(fields[3])


def entropy_bound(datagen, path):
    out = subprocess.run([datagen, "entropy", path], check=True, capture_output=True, text=True).stdout.split()
    return int(out[0]), float(out[1]), float(out[2])


def warm(path):
    with open(path, "rb") as f:
        while f.read(8 * MIB):
            pass


def zstd_in_memory(path, pin):
    """zstd's own in-memory benchmark at level 1, one thread: (compress MB/s,
    decompress MB/s), its MB being 10^6 bytes too; None without zstd. It shows
    how much of zstd's file-to-file time is its command line and I/O."""
    if not shutil.which("zstd"):
        return None
    out = subprocess.run(pinned(pin, ["zstd", "-b1", "-T1", "-i2", path]), capture_output=True, text=True)
    lines = [ln for ln in (out.stdout + out.stderr).replace("\r", "\n").splitlines() if "MB/s," in ln]
    if out.returncode != 0 or not lines:
        return None
    fields = lines[-1].replace(",", " ").split()
    speeds = [float(fields[i - 1]) for i, f in enumerate(fields) if f == "MB/s"]
    return tuple(speeds[:2]) if len(speeds) >= 2 else None


# The timed runs of one tool, by key: c and d onto a new output, cr and dr
# onto the output the run before left (tools that write to standard output
# have no replacing runs: the benchmark itself opens their output).
RUN_KEYS = ("c", "d", "cr", "dr")


def new_runs():
    return {"s": {k: [] for k in RUN_KEYS}, "cpu": {k: [] for k in RUN_KEYS}, "c_rss": 0, "d_rss": 0, "size": None}


def add_run(r, key, secs, rss, cpu):
    r["s"][key].append(secs)
    r["cpu"][key].append(cpu)
    side = key[0] + "_rss"
    r[side] = max(r[side], rss)


def bench_file(path, tool_list, outdir, repeat, pin, datagen, runstat):
    size, bits_per_byte, bound = entropy_bound(datagen, path)
    name = os.path.basename(path)
    warm(path)
    runs = {t[0]: new_runs() for t in tool_list}
    copies = []
    for rep in range(repeat):
        for tname, cargv, dargv, to_stdout in tool_list:
            tag = tag_of(tname)
            comp = os.path.join(outdir, f"{name}.{tag}")
            back = os.path.join(outdir, f"{name}.{tag}.out")
            r = runs[tname]
            for replacing in (False,) if to_stdout else (False, True):
                add_run(r, "cr" if replacing else "c", *run_once(runstat, cargv(path, comp), comp, to_stdout, pin,
                                                                 replacing))
                csize = os.path.getsize(comp)
                if r["size"] is not None and r["size"] != csize:
                    fail(f"{tname} wrote {csize} bytes for {path}, {r['size']} before")
                r["size"] = csize
                add_run(r, "dr" if replacing else "d", *run_once(runstat, dargv(comp, back), back, to_stdout, pin,
                                                                 replacing))
                # zempra's round trip after every run; the peers' once.
                if tname == "zempra" or rep == 0 and not replacing:
                    if not filecmp.cmp(path, back, shallow=False):
                        fail(f"{tname}: decompressed {path} differs from the original (see {back})")
            os.unlink(back)
            os.unlink(comp)
        # The I/O floor: one read and one write pass in 256 KiB calls.
        copy = os.path.join(outdir, f"{name}.copy")
        copies.append(run_once(runstat, ["dd", f"if={path}", f"of={copy}", "bs=256K", "status=none"],
                               copy, False, pin)[0])
        os.unlink(copy)
        log(f"  {name}: run {rep + 1}/{repeat} done")
    results = []
    for tname, *_ in tool_list:
        r = runs[tname]
        results.append({
            "tool": tname,
            "c_best_mbs": size / 1e6 / min(r["s"]["c"]), "c_median_mbs": size / 1e6 / statistics.median(r["s"]["c"]),
            "d_best_mbs": size / 1e6 / min(r["s"]["d"]), "d_median_mbs": size / 1e6 / statistics.median(r["s"]["d"]),
            "c_cpu_s": min(r["cpu"]["c"]), "d_cpu_s": min(r["cpu"]["d"]),
            "c_best_s": min(r["s"]["c"]), "d_best_s": min(r["s"]["d"]),
            **{k + "_s": r["s"][k] for k in RUN_KEYS},
            "size": r["size"], "c_rss_kib": r["c_rss"], "d_rss_kib": r["d_rss"],
        })
    return {"file": path, "name": name, "bytes": size, "entropy_bits_per_byte": bits_per_byte,
            "bound_bytes": bound, "copy_mbs": size / 1e6 / min(copies), "zstd_in_memory_mbs": zstd_in_memory(path, pin),
            "tools": results}


# ---------------------------------------------------------------------------
# Small files: a run's fixed cost (starting the process, building the tables)
# is most of its time there.

SMALL_FILES = 1000
SMALL_BYTES = 1024


def make_small(datadir, source):
    """SMALL_FILES files of SMALL_BYTES cut from the data set `source` at evenly
    spaced offsets, in datadir/small-NAME; made once. Returns their paths."""
    d = os.path.join(datadir, "small-" + os.path.basename(source))
    paths = small_paths(d)
    if all(os.path.isfile(p) and os.path.getsize(p) == SMALL_BYTES for p in paths):
        return paths
    return cut_small(source, d)


def small_paths(d):
    return [os.path.join(d, f"{i:04d}") for i in range(SMALL_FILES)]


def cut_small(source, d):
    """SMALL_FILES files of SMALL_BYTES in d, cut from `source` (at least that
    long) at evenly spaced offsets, overlapping where it is shorter than them
    all. Returns their paths."""
    paths = small_paths(d)
    log(f"making {d}/")
    os.makedirs(d, exist_ok=True)
    step = (os.path.getsize(source) - SMALL_BYTES) // (SMALL_FILES - 1)
    with open(source, "rb") as f:
        for i, p in enumerate(paths):
            f.seek(i * step)
            with open(p, "wb") as g:
                g.write(f.read(SMALL_BYTES))
    return paths


def run_batch(runstat, pairs, argv, listpath, pin, replacing=False):
    """Runs argv once per (input, output) pair, through zempra_runstat --batch.
    Returns (seconds, max RSS in KiB, CPU seconds) of the whole batch. Unless
    `replacing`, the outputs are removed first, outside the timing; when
    `replacing`, they must exist."""
    pairs = list(pairs)
    for _, o in pairs:
        if replacing and not os.path.exists(o):
            fail(f"{o} should exist for a replacing run")
        if not replacing and os.path.exists(o):
            os.unlink(o)
    with open(listpath, "w") as f:
        f.writelines(f"{i}\t{o}\n" for i, o in pairs)
    r = runstat_line(pinned(pin, [runstat, "--batch", listpath, "--"] + argv), listpath + ".log",
                     f"{' '.join(argv)} over {listpath}")
    os.unlink(listpath)
    return r


def bench_small(paths, tool_list, outdir, repeat, pin, runstat):
    """Each tool over every file, one process per file and direction, onto new
    outputs and then replacing them; zempra's round trip checked after every
    run. Tools that write to standard output are left out."""
    name = os.path.basename(os.path.dirname(paths[0]))
    n = len(paths)
    originals = []
    for p in paths:
        with open(p, "rb") as f:
            originals.append(f.read())
    total = sum(len(o) for o in originals)
    file_tools = [t for t in tool_list if not t[3]]
    runs = {t[0]: new_runs() for t in file_tools}
    for rep in range(repeat):
        for tname, cargv, dargv, _ in file_tools:
            work = os.path.join(outdir, f"{name}.{tag_of(tname)}")
            os.makedirs(work, exist_ok=True)
            comp = [os.path.join(work, f"{i:04d}.c") for i in range(n)]
            back = [os.path.join(work, f"{i:04d}.d") for i in range(n)]
            r = runs[tname]
            for replacing in (False, True):
                secs, rss, cpu = run_batch(runstat, zip(paths, comp), cargv("{in}", "{out}"),
                                           os.path.join(work, "c.list"), pin, replacing)
                add_run(r, "cr" if replacing else "c", secs / n, rss, cpu / n)
                csize = sum(os.path.getsize(c) for c in comp)
                if r["size"] is not None and r["size"] != csize:
                    fail(f"{tname} wrote {csize} bytes for {name}, {r['size']} before")
                r["size"] = csize
                secs, rss, cpu = run_batch(runstat, zip(comp, back), dargv("{in}", "{out}"),
                                           os.path.join(work, "d.list"), pin, replacing)
                add_run(r, "dr" if replacing else "d", secs / n, rss, cpu / n)
                if tname == "zempra" or rep == 0 and not replacing:
                    for i, b in enumerate(back):
                        with open(b, "rb") as f:
                            if f.read() != originals[i]:
                                fail(f"{tname}: decompressed {paths[i]} differs from the original (see {b})")
            for p in comp + back:
                os.unlink(p)
            os.rmdir(work)
        log(f"  {name}: run {rep + 1}/{repeat} done")
    results = []
    for tname, *_ in file_tools:
        r = runs[tname]
        results.append({"tool": tname, **{k + "_s": r["s"][k] for k in RUN_KEYS},
                        "c_best_s": min(r["s"]["c"]), "d_best_s": min(r["s"]["d"]),
                        "c_median_s": statistics.median(r["s"]["c"]), "d_median_s": statistics.median(r["s"]["d"]),
                        "cr_best_s": min(r["s"]["cr"]), "dr_best_s": min(r["s"]["dr"]),
                        "c_cpu_s": min(r["cpu"]["c"]), "d_cpu_s": min(r["cpu"]["d"]), "size": r["size"],
                        "c_rss_kib": r["c_rss"], "d_rss_kib": r["d_rss"]})
    return {"name": name, "files": n, "bytes": total, "tools": results}


# ---------------------------------------------------------------------------
# Report


def times(a, b):
    """a / b as "1.23x"; "n/a" for an empty file, where both are 0."""
    return f"{a / b:.2f}x" if b else "n/a"


def paired_ratios(z, peer, key, peer_key=None):
    """peer's time over zempra's, within each run, where the two ran seconds
    apart: less sensitive to load that comes and goes than best against
    best. Above 1, zempra was faster."""
    return [p / t for t, p in zip(z[key + "_s"], peer[(peer_key or key) + "_s"]) if t > 0]


def spread(ratios):
    """The median of the ratios, with the lowest and the highest."""
    if not ratios:
        return "n/a"
    return f"{statistics.median(ratios):.2f}x [{min(ratios):.2f}-{max(ratios):.2f}]"


def paired(z, peer, key, peer_key=None):
    return spread(paired_ratios(z, peer, key, peer_key))


def replacing_cost(z, op):
    """zempra's time replacing an output over its time writing a new one, run
    by run."""
    return spread(paired_ratios(z, z, op, op + "r"))


def pct(part, whole):
    return 100.0 * part / whole if whole else 0.0


def zstds(tools_of):
    return [t for t in tools_of if t["tool"].startswith("zstd")]


def paired_lines(z, tools_of, per_file):
    """The paired ratios of zempra against each zstd, new and replacing."""
    lines = []
    what = " per file" if per_file else ""
    for zs in zstds(tools_of):
        lines.append(f"zempra / {zs['tool']}{what}, paired: compress {paired(z, zs, 'c')} new output, "
                     f"{paired(z, zs, 'cr')} replacing; decompress {paired(z, zs, 'd')} new output, "
                     f"{paired(z, zs, 'dr')} replacing")
    lines.append(f"zempra replacing / zempra new output, time, run by run: compress {replacing_cost(z, 'c')}, "
                 f"decompress {replacing_cost(z, 'd')}")
    return lines


def report(all_results, small_results, missing, repeat, header):
    lines = []
    w = lines.append
    w(header)
    w(f"best of {repeat} runs (median in parentheses), each onto a new output; MB = 10^6 bytes of uncompressed "
      "data; paired: the median of zempra's speed against the peer's within each run, with the lowest and highest "
      "in brackets; replacing: onto the output the run before left; cpu: user + system seconds of the best run; "
      f"{ZSTD_ONE_THREAD}: {ZSTD_ONE_THREAD_ARGS}")
    for ds in all_results:
        n, bound = ds["bytes"], ds["bound_bytes"]
        w("")
        w(f"== {ds['name']}: {n} bytes, order-0 entropy {ds['entropy_bits_per_byte']:.4f} bits/byte, "
          f"bound {bound:.0f} bytes ({pct(bound, n):.2f}%)")
        w(f"{'tool':<28} {'compress MB/s':>18} {'decompress MB/s':>18} {'size':>12} {'ratio':>7} {'size %':>7} "
          f"{'vs bound':>9} {'c RSS':>8} {'d RSS':>8} {'c cpu s':>8} {'d cpu s':>8}")
        for t in ds["tools"]:
            above = pct(t["size"] - bound, bound) if bound else 0.0
            w(f"{t['tool']:<28} {t['c_best_mbs']:>8.0f} ({t['c_median_mbs']:>6.0f}) "
              f"{t['d_best_mbs']:>8.0f} ({t['d_median_mbs']:>6.0f}) {t['size']:>12} "
              f"{n / t['size'] if t['size'] else 0:>6.3f}x {pct(t['size'], n):>6.2f}% {above:>+8.2f}% "
              f"{t['c_rss_kib'] / 1024:>6.1f}MB {t['d_rss_kib'] / 1024:>6.1f}MB {t['c_cpu_s']:>8.3f} {t['d_cpu_s']:>8.3f}")
        for t in ds["tools"]:
            if t["cr_s"]:
                w(f"{t['tool'] + ', replacing':<28} {n / 1e6 / min(t['cr_s']):>8.0f} "
                  f"({n / 1e6 / statistics.median(t['cr_s']):>6.0f}) {n / 1e6 / min(t['dr_s']):>8.0f} "
                  f"({n / 1e6 / statistics.median(t['dr_s']):>6.0f})")
        w(f"{'dd bs=256K':<28} {ds['copy_mbs']:>8.0f}            a plain copy, one read and one write pass: "
          "the I/O floor")
        if ds["zstd_in_memory_mbs"]:
            c, d = ds["zstd_in_memory_mbs"]
            w(f"{'zstd -b1 -T1':<28} {c:>8.0f}          {d:>8.0f}            zstd's own in-memory benchmark, "
              "for comparison with the microbenchmarks")
        z = next(t for t in ds["tools"] if t["tool"] == "zempra")
        lines += paired_lines(z, ds["tools"], False)
    for sm in small_results:
        w("")
        w(f"== {sm['files']} files of {sm['bytes'] // sm['files']} bytes from {sm['name'][len('small-'):]}, "
          "one process per file: milliseconds per file, best (median)")
        w(f"{'tool':<28} {'compress ms':>16} {'decompress ms':>16} {'ratio':>7} {'c RSS':>8} {'d RSS':>8} "
          f"{'c cpu ms':>9} {'d cpu ms':>9}")
        for t in sm["tools"]:
            w(f"{t['tool']:<28} {t['c_best_s'] * 1e3:>7.3f} ({t['c_median_s'] * 1e3:>6.3f}) "
              f"{t['d_best_s'] * 1e3:>7.3f} ({t['d_median_s'] * 1e3:>6.3f}) "
              f"{sm['bytes'] / t['size'] if t['size'] else 0:>6.3f}x "
              f"{t['c_rss_kib'] / 1024:>6.1f}MB {t['d_rss_kib'] / 1024:>6.1f}MB "
              f"{t['c_cpu_s'] * 1e3:>9.3f} {t['d_cpu_s'] * 1e3:>9.3f}")
        for t in sm["tools"]:
            w(f"{t['tool'] + ', replacing':<28} {t['cr_best_s'] * 1e3:>7.3f} "
              f"({statistics.median(t['cr_s']) * 1e3:>6.3f}) {t['dr_best_s'] * 1e3:>7.3f} "
              f"({statistics.median(t['dr_s']) * 1e3:>6.3f})")
        z = next(t for t in sm["tools"] if t["tool"] == "zempra")
        lines += paired_lines(z, sm["tools"], True)
    w("")
    w("missing peers: " + (", ".join(missing) + " (not installed; e.g. apt-get install " + " ".join(missing) + ")"
                           if missing else "none"))
    return "\n".join(lines)


def markdown(all_results, small_results, header):
    out = [header, "", f"{ZSTD_ONE_THREAD}: `{ZSTD_ONE_THREAD_ARGS}`. Every run writes a new output unless it "
           "is marked as replacing, where it runs onto the output the run before left.", "",
           "| data set | tool | compress MB/s | decompress MB/s | ratio | size vs order-0 bound | peak RSS c / d |",
           "| --- | --- | ---: | ---: | ---: | ---: | ---: |"]
    for ds in all_results:
        bound = ds["bound_bytes"]
        for t in ds["tools"]:
            out.append(f"| {ds['name']} | {t['tool']} | {t['c_best_mbs']:.0f} | {t['d_best_mbs']:.0f} | "
                       f"{ds['bytes'] / t['size']:.3f} | {pct(t['size'] - bound, bound):+.2f}% | "
                       f"{t['c_rss_kib'] / 1024:.1f} / {t['d_rss_kib'] / 1024:.1f} MB |")
    ratio_head = ["| data set | peer | compress, new | compress, replacing | decompress, new | "
                  "decompress, replacing |", "| --- | --- | ---: | ---: | ---: | ---: |"]
    out += ["", "zempra's speed against each peer: the median of the ratios within each run, with the lowest and "
            "the highest in brackets.", ""] + ratio_head

    cost = ["", "zempra's time replacing an output over its time writing a new one, run by run (median "
            "[lowest-highest]).", "", "| data set | compress | decompress |", "| --- | ---: | ---: |"]

    def ratio_rows(name, z, tools_of):
        for zs in zstds(tools_of):
            out.append(f"| {name} | {zs['tool']} | {paired(z, zs, 'c')} | {paired(z, zs, 'cr')} | "
                       f"{paired(z, zs, 'd')} | {paired(z, zs, 'dr')} |")
        cost.append(f"| {name} | {replacing_cost(z, 'c')} | {replacing_cost(z, 'd')} |")

    for ds in all_results:
        ratio_rows(ds["name"], next(t for t in ds["tools"] if t["tool"] == "zempra"), ds["tools"])
    if small_results:
        out += ["", "Small files, one process per file: milliseconds per file, best, new output.", "",
                "| files | tool | compress ms | decompress ms | ratio | peak RSS c / d |",
                "| --- | --- | ---: | ---: | ---: | ---: |"]
        for sm in small_results:
            for t in sm["tools"]:
                out.append(f"| {sm['files']} x {sm['bytes'] // sm['files']} B, {sm['name'][len('small-'):]} | "
                           f"{t['tool']} | {t['c_best_s'] * 1e3:.3f} | {t['d_best_s'] * 1e3:.3f} | "
                           f"{sm['bytes'] / t['size']:.3f} | "
                           f"{t['c_rss_kib'] / 1024:.1f} / {t['d_rss_kib'] / 1024:.1f} MB |")
        out += ["", "zempra's speed per small file against each peer, paired as above.", ""] + ratio_head
        for sm in small_results:
            ratio_rows(f"{sm['files']} x {sm['bytes'] // sm['files']} B, {sm['name'][len('small-'):]}",
                       next(t for t in sm["tools"] if t["tool"] == "zempra"), sm["tools"])
    return "\n".join(out + cost) + "\n"


def machine():
    model = platform.processor() or "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores"


# ---------------------------------------------------------------------------
# Profile: where zempra's time goes, from perf's software cpu-clock samples
# (hardware counters are often missing in virtual machines) with call chains,
# so that kernel time is charged to the system call that caused it.

# At 10 kHz with call chains perf itself inflated the kernel's share severalfold
# here; 2 kHz over 5 runs gives stable shares.
PROFILE_HZ = 2000
PROFILE_RUNS = 5

# zempra's functions, each charged to a part by the source file that defines
# it (read from the object files, see source_parts), so that a function the
# code gains later lands in its file's part without a list to keep up; these
# few have parts of their own.
OWN_PARTS = {
    "contaFrequencias": "counting pass (contaFrequencias)",
    "preparaCodigos": "code and pair tables (preparaCodigos)",
}
# Everything of decodifica.cpp is decoding: the table builds as well as the
# loops, the joins and the hand-over.
FILE_PARTS = {
    "codifica.cpp": "coding: tree and pass (codifica.cpp)",
    "decodifica.cpp": "decoding: table builds and loops (decodifica.cpp)",
    "bitstream.cpp": "block reader and writer (bitstream.cpp)",
}
KERNEL_PARTS = [
    ("ksys_read", "read() system calls"),
    ("__x64_sys_read", "read() system calls"),
    ("ksys_write", "write() system calls"),
    ("__x64_sys_write", "write() system calls"),
    ("asm_exc_page_fault", "page faults"),
    ("__x64_sys_exit_group", "process exit"),
    ("__x64_sys_execve", "exec and loading"),
    ("__x64_sys_openat", "open()"),
    ("__x64_sys_close", "close()"),
    ("__x64_sys_mmap", "mmap() and munmap()"),
    ("__x64_sys_munmap", "mmap() and munmap()"),
]
# The C library's own start-up, before main (in a static binary, what the
# dynamic loader would do otherwise): CPU features, tunables, relocations.
STARTUP_SYMBOLS = ("handle_amd", "handle_intel", "init_cpu_features", "init_cacheinfo", "__tunables_init",
                   "_dl_relocate_static_pie", "__libc_setup_tls", "_dl_non_dynamic_init", "_dl_aux_init",
                   "__libc_init_secure", "__libc_start_main", "_dl_start", "get_common_indices",
                   "get_extended_indices", "update_active")


def simple_name(sym):
    """A function's own name, as perf or nm -C shows it: without return type,
    scope, template arguments, parameters or clone suffix."""
    sym = sym.replace("(anonymous namespace)", "")
    for stop in ("<", "(", " [clone", "."):
        if stop in sym:
            sym = sym[:sym.index(stop)]
    return sym.split("::")[-1].split()[-1] if sym.strip() else ""


def source_parts(build):
    """Part of each function defined in zempra's source files, by its simple
    name, from the object files in `build`; empty when they are not there."""
    parts = {}
    objdir = os.path.join(build, "CMakeFiles", "zempra_objetos.dir", "src")
    if not os.path.isdir(objdir) or not shutil.which("nm"):
        return parts
    for obj in sorted(os.listdir(objdir)):
        if not obj.endswith(".cpp.o"):
            continue
        source = obj[: -len(".o")]
        out = subprocess.run(["nm", "-C", "--defined-only", os.path.join(objdir, obj)], capture_output=True,
                             text=True).stdout
        for line in out.splitlines():
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[1] in "TtWw":
                name = simple_name(fields[2])
                part = OWN_PARTS.get(name) or FILE_PARTS.get(source, f"other zempra code ({source})")
                parts.setdefault(name, part)
    return parts


def categorize(frames, parts):
    """frames: (address, symbol) of one sample, leaf first; parts: from
    source_parts."""
    for _, sym in frames:
        for key, part in KERNEL_PARTS:
            if sym == key:
                return part
    addr, sym = frames[0]
    if addr.startswith("ffffffff"):
        return "other kernel"
    name = simple_name(sym)
    if name in OWN_PARTS:
        return OWN_PARTS[name]
    if name in parts:
        return parts[name]
    if any(key in sym for key in STARTUP_SYMBOLS):
        return "C library start-up"
    if "mem" in sym and ("cpy" in sym or "move" in sym or "set" in sym):
        return "memcpy/memmove/memset in user space"
    if sym.startswith("_dl_") or "dl_main" in sym or sym == "[unknown]" and len(frames) > 1:
        return "exec and loading"
    return "other user space: " + sym


def perf_profile(argv, data, parts, comm=None):
    """Samples of argv and its children, by part (see categorize); only those
    of processes named `comm` when given."""
    r = subprocess.run(["perf", "record", "-q", "-g", "-F", str(PROFILE_HZ), "-e", "cpu-clock", "-o", data, "--"]
                       + argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        return None, r.stderr.strip()
    out = subprocess.run(["perf", "script", "-i", data, "-F", "comm,ip,sym"], capture_output=True, text=True).stdout
    counts = {}
    for block in out.split("\n\n"):
        lines = block.splitlines()
        if not lines or comm is not None and lines[0].strip() != comm:
            continue
        frames = []
        for line in lines[1:]:
            fields = line.split(None, 1)
            if fields:
                frames.append((fields[0], fields[1] if len(fields) > 1 else "[unknown]"))
        if frames:
            part = categorize(frames, parts)
            counts[part] = counts.get(part, 0) + 1
    return counts, None


def profile(files, zempra, outdir, parts):
    if not shutil.which("perf"):
        return "== profile: perf is not installed (apt-get install linux-perf); no profile"
    lines = [f"== profile of zempra: perf cpu-clock samples at {PROFILE_HZ} Hz, {PROFILE_RUNS} runs added up "
             "(kernel time charged to its system call)"]
    for path in files:
        name = os.path.basename(path)
        warm(path)
        comp = os.path.join(outdir, f"{name}.prof.z")
        back = os.path.join(outdir, f"{name}.prof.out")
        for op, argv in (("c", [zempra, "c", path, comp]), ("d", [zempra, "d", comp, back])):
            total = {}
            out = comp if op == "c" else back
            for _ in range(PROFILE_RUNS):
                if os.path.exists(out):
                    os.unlink(out)
                counts, err = perf_profile(argv, os.path.join(outdir, "perf.data"), parts)
                if counts is None:
                    return f"== profile: perf record failed here: {err}"
                for k, v in counts.items():
                    total[k] = total.get(k, 0) + v
            n = sum(total.values())
            lines.append(f"-- zempra {op} {name}: {n / PROFILE_RUNS / PROFILE_HZ * 1000:.0f} ms of CPU a run under perf")
            shares(lines, total)
        for p in (comp, back, os.path.join(outdir, "perf.data")):
            if os.path.exists(p):
                os.unlink(p)
    return "\n".join(lines)


def shares(lines, total):
    n = sum(total.values())
    for part, v in sorted(total.items(), key=lambda kv: -kv[1]):
        if 100.0 * v / n >= 0.5:
            lines.append(f"   {100.0 * v / n:5.1f}%  {part}")


def profile_small(paths, zempra, outdir, runstat, parts):
    """Where the fixed cost of a run goes: zempra c, then d, over the small
    files, one process each onto a new output, PROFILE_RUNS times."""
    if not shutil.which("perf"):
        return ""
    name = os.path.basename(os.path.dirname(paths[0]))
    work = os.path.join(outdir, f"{name}.prof")
    os.makedirs(work, exist_ok=True)
    comp = [os.path.join(work, f"{i:04d}.c") for i in range(len(paths))]
    back = [os.path.join(work, f"{i:04d}.d") for i in range(len(paths))]
    listpath = os.path.join(work, "list")
    comm = os.path.basename(zempra)[:15]
    lines = [f"== profile of zempra over {len(paths)} files of {SMALL_BYTES} bytes from {name[len('small-'):]}, "
             f"one process each, {PROFILE_RUNS} times"]
    for op, pairs in (("c", list(zip(paths, comp))), ("d", list(zip(comp, back)))):
        with open(listpath, "w") as f:
            f.writelines(f"{i}\t{o}\n" for i, o in pairs)
        total = {}
        for _ in range(PROFILE_RUNS):
            for _, o in pairs:  # every run onto a new output, as in the timings
                if os.path.exists(o):
                    os.unlink(o)
            counts, err = perf_profile([runstat, "--batch", listpath, "--", zempra, op, "{in}", "{out}"],
                                       os.path.join(outdir, "perf.data"), parts, comm)
            if counts is None:
                return f"== profile: perf record failed here: {err}"
            for k, v in counts.items():
                total[k] = total.get(k, 0) + v
        n = sum(total.values())
        lines.append(f"-- zempra {op}: {n / PROFILE_RUNS / PROFILE_HZ / len(paths) * 1e3:.2f} ms of CPU a run "
                     "under perf")
        shares(lines, total)
    for p in comp + back + [listpath, os.path.join(outdir, "perf.data")]:
        if os.path.exists(p):
            os.unlink(p)
    os.rmdir(work)
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Many files on many cores: the README's commands, one zempra per file, run by
# xargs on every CPU given, against the same commands one at a time.

PARALLEL_C = ("find \"$DIR\" -type f ! -name '*.zpr' -print0 | xargs -0 -r -n 1 -P \"$(nproc)\" sh -c "
              "'zempra c \"$1\" \"$1.zpr\" >/dev/null || { echo \"zempra c failed: $1\" >&2; exit 1; }' sh")
PARALLEL_D = ("find \"$DIR\" -type f -name '*.zpr' -print0 | xargs -0 -r -n 1 -P \"$(nproc)\" sh -c "
              "'zempra d \"$1\" \"${1%.zpr}\" >/dev/null || { echo \"zempra d failed: $1\" >&2; exit 1; }' sh")


def run_parallel(command, work, cpus, serial, zempra):
    """Seconds the command took over `work` on `cpus`, with -P 1 instead of
    -P "$(nproc)" when `serial`."""
    if serial:
        command = command.replace('-P "$(nproc)"', "-P 1")
    env = dict(os.environ, DIR=work, PATH=os.path.dirname(os.path.abspath(zempra)) + os.pathsep + os.environ["PATH"])
    t0 = time.monotonic()
    r = subprocess.run(["taskset", "-c", cpus, "bash", "-c", command], env=env, capture_output=True, text=True)
    secs = time.monotonic() - t0
    if r.returncode != 0:
        fail(f"{command} exited with {r.returncode}: {r.stderr.strip()}")
    return secs


def bench_parallel(sets, cpus, zempra, outdir, repeat):
    """For each (label, files) set: the README's c and d commands over a copy
    of the files, all at once and one at a time, in alternating order; the
    round trip checked after each, and that nothing else is left."""
    ncpus = int(subprocess.run(["taskset", "-c", cpus, "nproc"], capture_output=True, text=True, check=True).stdout)
    lines = [f"== many files: the README's commands on CPUs {cpus} ({ncpus} CPUs), -P {ncpus} against -P 1, "
             f"{repeat} pairs; speed-up: the median of the paired ratios [lowest-highest]"]
    work = os.path.join(outdir, "parallel")
    for label, files in sets:
        secs = {(op, serial): [] for op in "cd" for serial in (True, False)}
        for rep in range(repeat):
            for serial in (True, False) if rep % 2 == 0 else (False, True):
                shutil.rmtree(work, ignore_errors=True)
                os.makedirs(work)
                # Names with a space, a newline, quotes and a leading dash,
                # which the commands must take as they are.
                copies = [os.path.join(work, f"-{i:04d} \n'\"") for i in range(len(files))]
                for f, c in zip(files, copies):
                    shutil.copyfile(f, c)
                os.sync()
                secs[("c", serial)].append(run_parallel(PARALLEL_C, work, cpus, serial, zempra))
                for c in copies:
                    os.unlink(c)
                os.sync()
                secs[("d", serial)].append(run_parallel(PARALLEL_D, work, cpus, serial, zempra))
                for f, c in zip(files, copies):
                    if not filecmp.cmp(f, c, shallow=False):
                        fail(f"many files: {c!r} differs from {f}")
                if len(os.listdir(work)) != 2 * len(files):
                    fail(f"many files: {work} holds {len(os.listdir(work))} files, not {2 * len(files)}")
            log(f"  many files, {label}: run {rep + 1}/{repeat} done")
        for op, name in (("c", "compress"), ("d", "decompress")):
            one, many = secs[(op, True)], secs[(op, False)]
            lines.append(f"{label} {name}: -P 1 {statistics.median(one):.3f} s, -P {ncpus} "
                         f"{statistics.median(many):.3f} s (medians); speed-up "
                         f"{spread([a / b for a, b in zip(one, many)])}")
    shutil.rmtree(work, ignore_errors=True)
    return "\n".join(lines)


# ---------------------------------------------------------------------------
# Microbenchmarks


def micro(binary, text, outdir, repetitions):
    out_json = os.path.join(outdir, "micro.json")
    env = dict(os.environ)
    if text:
        env["ZEMPRA_MICRO_TEXT"] = text
    # Its console report (machine, caches, per-run times) goes to micro.log.
    logpath = os.path.join(outdir, "micro.log")
    with open(logpath, "wb") as logf:
        r = subprocess.run([binary, f"--benchmark_repetitions={repetitions}", "--benchmark_out_format=json",
                            f"--benchmark_out={out_json}", "--benchmark_format=console"],
                           env=env, stdout=logf, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        with open(logpath, "rb") as f:
            sys.stderr.write(f.read().decode(errors="replace"))
        fail(f"{binary} exited with {r.returncode}")
    with open(out_json) as f:
        data = json.load(f)
    best = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            fail(f"microbenchmark {b['name']}: {b.get('error_message')}")
        if b.get("run_type") != "iteration":
            continue
        name = b.get("run_name", b["name"])
        best[name] = max(best.get(name, 0.0), b["bytes_per_second"])
    lines = [f"== microbenchmarks, in memory, 16 MiB buffers, best of {repetitions} (MB/s = 10^6 bytes/s; "
             f"details in {logpath})",
             f"{'benchmark':<11} {'data':<8} {'fast MB/s':>10} {'plain MB/s':>11} {'speedup':>8}"]
    # EncodeBytes: the coder without its pair table, as small inputs get it.
    for op, plain_op in (("Count", "CountPlain"), ("Encode", "EncodePlain"), ("EncodeBytes", "EncodePlain"),
                         ("Decode", "DecodePlain")):
        for data_name in ("text", "random", "skewed"):
            fast = best.get(f"{op}/{data_name}")
            plain = best.get(f"{plain_op}/{data_name}")
            if fast is None:
                continue
            sp = f"{fast / plain:>7.1f}x" if plain else ""
            lines.append(f"{op:<11} {data_name:<8} {fast / 1e6:>10.0f} {plain / 1e6 if plain else 0:>11.0f} {sp}")
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--zempra", required=True)
    ap.add_argument("--datagen", required=True)
    ap.add_argument("--runstat", required=True)
    ap.add_argument("--micro", help="zempra_micro binary; run the microbenchmarks after the files")
    ap.add_argument("--no-timings", action="store_true", help="skip the file-to-file timings")
    ap.add_argument("--profile", action="store_true", help="profile zempra c and d with perf after the timings")
    ap.add_argument("--micro-repetitions", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--pin", type=int, help="run every command on this CPU (taskset)")
    ap.add_argument("--parallel", metavar="CPUS", help="only the many-files measurement, on these CPUs (taskset -c)")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()

    datadir = os.path.join(a.build, "data")
    outdir = os.path.join(a.build, "out")
    os.makedirs(outdir, exist_ok=True)
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    rev = subprocess.run(["git", "describe", "--always", "--dirty"], capture_output=True, text=True).stdout.strip()
    header = (f"zempra benchmark, {stamp}, {machine()}, source {rev or 'unknown'}, "
              f"load average {os.getloadavg()[0]:.2f} at start")

    for path in a.files:
        if not os.path.isfile(path):
            fail(f"no such file: {path}")
    files = a.files or make_datasets(datadir, a.datagen)
    text = None if a.files else os.path.join(datadir, "text")
    if (a.pin is not None or a.parallel) and not shutil.which("taskset"):
        fail("--pin and --parallel need taskset (util-linux)")
    if a.parallel:
        sets = []
        if not a.files:
            sets.append((f"{SMALL_FILES} x {SMALL_BYTES} B from text",
                         make_small(datadir, os.path.join(datadir, "text"))))
        else:
            # Cut from the first FILE that is long enough, afresh: the FILEs
            # may not be what they were at the last run.
            source = next((f for f in files if os.path.getsize(f) >= SMALL_BYTES), None)
            if source is None:
                log(f"no FILE has {SMALL_BYTES} bytes: no small files")
            else:
                d = os.path.join(outdir, "small-from-file")
                shutil.rmtree(d, ignore_errors=True)
                sets.append((f"{SMALL_FILES} x {SMALL_BYTES} B from {os.path.basename(source)}",
                             cut_small(source, d)))
        sets.append((f"{len(files)} x 64 MiB" if not a.files else f"{len(files)} file{'s' if len(files) > 1 else ''}",
                     files))
        result = bench_parallel(sets, a.parallel, a.zempra, outdir, a.repeat)
        print(header + "\n\n" + result, flush=True)
        with open(os.path.join(a.build, "parallel.txt"), "w") as f:
            f.write(header + "\n\n" + result + "\n")
        return

    if not a.no_timings:
        # The smallest peak RSS a command can show here: zempra_runstat's own.
        floor = run_once(a.runstat, ["true"], os.path.join(outdir, "true"), False, None)[1]
        header += f", peak RSS floor {floor / 1024:.1f} MB (what 'true' shows)"
        tool_list, missing = tools(a.zempra)
        if missing:
            log("missing peers: " + ", ".join(missing))
        all_results = []
        for path in files:
            log(f"benchmarking {path}")
            all_results.append(bench_file(path, tool_list, outdir, a.repeat, a.pin, a.datagen, a.runstat))
        small_results = []
        if not a.files:
            for source in ("text", "binary"):
                paths = make_small(datadir, os.path.join(datadir, source))
                log(f"benchmarking {len(paths)} files of {SMALL_BYTES} bytes from {source}")
                small_results.append(bench_small(paths, tool_list, outdir, a.repeat, a.pin, a.runstat))
        text_report = report(all_results, small_results, missing, a.repeat, header)
        print(text_report, flush=True)
        with open(os.path.join(a.build, "results.txt"), "w") as f:
            f.write(text_report + "\n")
        with open(os.path.join(a.build, "results.md"), "w") as f:
            f.write(markdown(all_results, small_results, header))
        with open(os.path.join(a.build, "results.json"), "w") as f:
            json.dump({"header": header, "repeat": a.repeat, "missing": missing, "results": all_results,
                       "small_files": small_results}, f, indent=1)
        log(f"written: {a.build}/results.txt, results.md, results.json")

    if a.profile:
        log("profiling zempra")
        print("", flush=True)
        parts = source_parts(a.build)
        print(profile(files, a.zempra, outdir, parts), flush=True)
        if not a.files:
            small = profile_small(make_small(datadir, os.path.join(datadir, "text")), a.zempra, outdir, a.runstat,
                                  parts)
            if small:
                print("", flush=True)
                print(small, flush=True)

    if a.micro:
        log("running the microbenchmarks")
        print("", flush=True)
        print(micro(a.micro, text, a.build, a.micro_repetitions), flush=True)


if __name__ == "__main__":
    main()
