#!/usr/bin/env bash
# Cycles per pixel of each row kernel's main loop by LLVM's scheduling models
# (llvm-mca-14), beside libyuv's loops for the same job, printed as Markdown
# tables: x86 (x86-64 and x86 libraries) and ARM (arm64-v8a, armeabi-v7a).
#
#   scripts/kernel-cycles.sh            # build, measure, print the tables
#   scripts/kernel-cycles.sh --check    # the same, then exit 1 if a target is missed
#
# It builds the Android libraries with cross/android-<abi>.cmake in folders of
# its own (BRENVIK_CYCLES_DIR, default build-cycles/), finds every kernel by
# its symbol (<method>_row_<isa>, the libraries are not stripped), takes the
# kernel's main loop from the disassembly and hands it to llvm-mca for each
# modelled core. libyuv's loops come from Debian's libraries: x86-64 from
# libyuv-dev, arm64 from libyuv0:arm64, unpacked into the same folder.
#
# Targets (--check): every loop of ours takes no more cycles per pixel than
# libyuv's counterpart on every core, the frame's copy span at most 1.10x
# libyuv's copy row, NEON sepia at most 4.0 on cortex-a55.
#
# A model gives cycles for a loop whose data is in the L1 cache, on a core at
# a fixed clock: it knows nothing of memory bandwidth, caches, page faults,
# thermal limits or which core the scheduler picks.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    -h | --help)
      sed -n '2,22p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    *)
      echo "kernel-cycles.sh: unknown argument '$arg' (--check, --help)" >&2
      exit 2
      ;;
  esac
done

work=${BRENVIK_CYCLES_DIR:-build-cycles}
jobs=${BRENVIK_JOBS:-8}
mkdir -p "$work"
work=$(cd "$work" && pwd)

# apt-get as root, through sudo -n otherwise; 99 when neither can be had.
as_root() {
  if [ "$(id -u)" = 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    sudo -n "$@"
  else
    return 99
  fi
}

# The tools and libyuv's x86-64 loops: the kernel-cycles group of the
# project's package list (stdout is for the tables).
source "$(dirname "$0")/packages.sh"
brenvik_install kernel-cycles >&2 || exit 1
yuv_x86=$(ls /usr/lib/x86_64-linux-gnu/libyuv.so.0* | head -1)

# libyuv0:arm64, unpacked (not installed) into the cache folder.
yuv_arm64_root=$work/libyuv-arm64
yuv_arm64=$(ls "$yuv_arm64_root"/usr/lib/aarch64-linux-gnu/libyuv.so.0.* 2>/dev/null | head -1 || true)
if [ -z "$yuv_arm64" ]; then
  added=0
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    if ! as_root dpkg --add-architecture arm64; then
      echo "kernel-cycles.sh: libyuv's arm64 loops are not cached in $yuv_arm64_root and fetching" >&2
      echo "them needs root: dpkg --add-architecture arm64; apt-get update" >&2
      echo "(then apt-get download libyuv0:arm64 and dpkg-deb -x it there)" >&2
      exit 1
    fi
    added=1
  fi
  if [ $added = 1 ] || ! apt-cache show libyuv0:arm64 >/dev/null 2>&1; then
    as_root apt-get update -q >&2 || {
      echo "kernel-cycles.sh: apt-get update failed (needs root for libyuv0:arm64)" >&2
      exit 1
    }
  fi
  rm -rf "$work/deb" && mkdir -p "$work/deb"
  chmod a+rwx "$work/deb"  # apt downloads as its own user where it can
  (cd "$work/deb" && apt-get download libyuv0:arm64 >&2)
  dpkg-deb -x "$work"/deb/libyuv0_*_arm64.deb "$yuv_arm64_root"
  rm -rf "$work/deb"
  # Leave the machine's architectures as they were; the unpacked copy stays.
  if [ $added = 1 ]; then as_root dpkg --remove-architecture arm64 || true; fi
  yuv_arm64=$(ls "$yuv_arm64_root"/usr/lib/aarch64-linux-gnu/libyuv.so.0.* | head -1)
fi

# Each library twice: as shipped, and without the compiler's own vectorizers
# (through -mllvm: a later -O2 turns -fno-vectorize back off).
# In the second the only vector loops are the kernels' intrinsic loops, which
# tells them apart from the portable tails the compiler vectorized in the
# first (those run on fewer pixels than a step, and may store more a pass).
# The loops measured are the shipped library's.
libs=()
for abi in x86_64 x86 arm64-v8a armeabi-v7a; do
  for kind in shipped plain; do
    build=$work/android-$abi-$kind
    flags=()
    [ $kind = plain ] && flags=(-DCMAKE_CXX_FLAGS="-mllvm -vectorize-loops=false -mllvm -vectorize-slp=false -Wno-unused-command-line-argument")
    echo "kernel-cycles.sh: building libbrenvik.so for $abi ($kind) in $build" >&2
    cmake -S . -B "$build" --no-warn-unused-cli -DCMAKE_TOOLCHAIN_FILE="cross/android-$abi.cmake" \
      -DCMAKE_BUILD_TYPE=Release "${flags[@]}" >/dev/null
    cmake --build "$build" -j "$jobs" --target brenvik >/dev/null
  done
  libs+=("$abi=$work/android-$abi-shipped/lib/libbrenvik.so=$work/android-$abi-plain/lib/libbrenvik.so")
done

exec python3 - "$check" "$yuv_x86" "$yuv_arm64" "${libs[@]}" <<'PYTHON'
import collections
import functools
import re
import subprocess
import sys

check = sys.argv[1] == "1"
yuv_x86, yuv_arm64 = sys.argv[2], sys.argv[3]
libs = {a.split("=")[0]: tuple(a.split("=")[1:]) for a in sys.argv[4:]}

# The cores LLVM 14 models, by ABI. armeabi-v7a: cortex-a9 (the model LLVM
# also uses for cortex-a12, -a15, -a17 and krait), swift and cortex-a57 (also
# cortex-a72's); cortex-a7, -a8 and -a53 have no model for llvm-mca there.
X86_CORES = ["silvermont", "btver2", "haswell", "skylake", "znver1", "znver3"]
AVX2_CORES = {"haswell", "skylake", "znver1", "znver3"}
ABIS = {
    "x86_64": dict(triple="x86_64-linux-gnu", cores=X86_CORES, yuv=yuv_x86),
    "x86": dict(triple="i686-linux-gnu", cores=X86_CORES, yuv=yuv_x86),
    "arm64-v8a": dict(triple="aarch64", cores=["cortex-a55", "cortex-a57", "apple-a13"],
                      yuv=yuv_arm64),
    "armeabi-v7a": dict(triple="armv7a", cores=["cortex-a9", "swift", "cortex-a57"],
                        mattr="+neon", yuv=None),
}
METHOD_LABEL = {"grises": "gray", "sepia": "sepia", "marco": "frame copy span"}
# libyuv's loop for each method and instruction set, best first where several
# may exist (Debian's x86-64 build has no AVX2 sepia or gray row).
YUV = {
    ("grises", "x86"): ["ARGBGrayRow_AVX2", "ARGBGrayRow_SSSE3"],
    ("sepia", "x86"): ["ARGBSepiaRow_AVX2", "ARGBSepiaRow_SSSE3"],
    ("marco", "x86"): ["CopyRow_SSE2"],
    ("marco", "x86-avx"): ["CopyRow_AVX", "CopyRow_SSE2"],
    ("grises", "arm"): ["ARGBGrayRow_NEON"],
    ("sepia", "arm"): ["ARGBSepiaRow_NEON"],
    ("marco", "arm"): ["CopyRow_NEON"],
}
KERNEL = re.compile(r"^_ZN7brenvik\d+(grises|sepia|marco)_row_([a-z0-9]+)E")
ISA_ORDER = ["sse2", "ssse3", "sse41", "sse4", "avx", "avx2", "avx512", "neon"]


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


@functools.lru_cache(maxsize=None)
def symbols(lib):
    names = set()
    # Debian's libraries keep only their dynamic symbols.
    for table in ([], ["-D"]):
        for line in run("llvm-nm-14", "--defined-only", *table, lib).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tTwW":
                names.add(parts[2])
    return names


def disassemble(lib, sym):
    out = run("llvm-objdump-14", "-d", "--no-show-raw-insn", "--disassemble-symbols=" + sym, lib)
    code = []
    for line in out.splitlines():
        m = re.match(r"\s*([0-9a-f]+):\s+(\S.*)$", line)
        if m:
            code.append((int(m.group(1), 16), m.group(2).strip()))
    if not code:
        raise SystemExit(f"kernel-cycles.sh: {sym} not found in {lib}")
    return code


def mnemonic(text):
    return text.split()[0].lower()


def clean(text, arch):
    """The instruction without objdump's comments."""
    text = re.sub(r"\s*<[^>]*>", "", text)
    if arch == "x86":
        text = text.split(" # ")[0]
    else:
        text = re.split(r"\s(//|@|;)\s", text)[0]
    return text.strip()


def branch_target(text, arch):
    m = mnemonic(text)
    if arch == "x86":
        is_branch = m.startswith("j")
    elif arch == "arm64":
        is_branch = m in ("b", "cbz", "cbnz", "tbz", "tbnz") or m.startswith("b.")
    else:
        is_branch = re.fullmatch(r"b(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.w|\.n)?",
                                 m) is not None
    if not is_branch:
        return None
    t = re.search(r"\b0x([0-9a-f]+)\b", text)
    return int(t.group(1), 16) if t else None


VREG_ARM64 = re.compile(r"\b[vq]\d+\b")


def written_register(text, arch):
    """The register an ARM instruction writes first (its first operand)."""
    m = mnemonic(text)
    if arch == "x86" or m.startswith(("st", "vst", "b", "cmp", "tst", "cb", "tb")):
        return None
    ops = text[len(m):].strip()
    first = re.match(r"(\w+)", ops)
    return first.group(1) if first else None


def frame_pointer(code, arch):
    """Whether an x86 function keeps its frame pointer (mov %esp, %ebp);
    without one, %ebp is a register like any other (the i686 build uses it
    for the destination of loops, not only for the frame)."""
    return arch == "x86" and any(re.match(r"movl?q?\s+%[re]sp,\s*%[re]bp$", clean(t, arch))
                                 for _, t in code)


def spill_flags(body, arch, fp=True):
    """For each instruction of a loop, whether a store through it goes to the
    stack frame (a spill, not output): its base is the stack pointer or a
    register last set from it (on x86, the frame pointer where the function
    keeps one). Twice round the loop, so that a pointer set at the bottom is
    known at the top."""
    if arch == "x86":
        base = r"\((%rsp|%esp|%rbp|%ebp)\b" if fp else r"\((%rsp|%esp)\b"
        return [bool(re.search(base, t)) for t in body]
    stack, flags = {"sp"}, []
    for turn in range(2):
        flags = []
        for text in body:
            m = mnemonic(text)
            ops = text[len(m):].strip()
            if m.startswith("vstm"):
                base = re.match(r"(\w+)", ops)
            else:
                base = re.search(r"\[(\w+)", ops)
            flags.append(bool(base) and base.group(1) in stack and "st" in m)
            reg = written_register(text, arch)
            if reg:
                if re.match(r"(add|sub|mov)(\.w)?$", m) and re.search(r",\s*sp\b", ops):
                    stack.add(reg)
                else:
                    stack.discard(reg)
    return flags


def store_bytes(text, arch):
    """Vector bytes one instruction stores (0 for anything else)."""
    m = mnemonic(text)
    ops = text[len(m):].strip()
    if arch == "x86":
        if not (m.startswith("mov") or m.startswith("vmov")) or not ops.endswith(")"):
            return 0
        src = ops.split(",")[0].strip()
        if src.startswith("%ymm"):
            return 32
        if src.startswith("%xmm"):
            if m in ("movq", "vmovq", "movlps", "vmovlps", "movhps", "vmovhps", "movsd", "vmovsd"):
                return 8
            if m in ("movd", "vmovd", "movss", "vmovss"):
                return 4
            return 16
        if src.startswith("%zmm"):
            return 64
        return 0
    if arch == "arm64":
        if re.fullmatch(r"st[1-4]", m):
            regs = re.search(r"\{([^}]*)\}", ops).group(1)
            lanes = re.findall(r"v\d+\.(\d+)([bhsd])", regs)
            size = {"b": 1, "h": 2, "s": 4, "d": 8}
            return sum(int(n) * size[s] for n, s in lanes)
        if m in ("stp", "stnp", "str", "stur"):
            regs = [r for r in ops.split("[")[0].split(",") if r.strip()]
            width = {"q": 16, "d": 8, "s": 4}
            first = regs[0].strip()[0]
            return width.get(first, 0) * len(regs) if first in width else 0
        return 0
    # armv7: d registers only in objdump's output
    if re.fullmatch(r"vst[1-4](\.\d+)?", m) or m.startswith("vstm") or m == "vpush":
        regs = re.search(r"\{([^}]*)\}", ops)
        return 8 * len(re.findall(r"\bd\d+\b", regs.group(1))) if regs else 0
    if m.startswith("vstr"):
        return 8 if re.match(r"d\d+", ops) else 0
    return 0


def is_vector_arithmetic(text, arch):
    """A vector instruction that is not a plain load, store or move."""
    m = mnemonic(text)
    ops = text[len(m):]
    if arch == "x86":
        if "%xmm" not in ops and "%ymm" not in ops and "%zmm" not in ops:
            return False
        return not (re.match(r"v?mov", m) or m.startswith("prefetch"))
    if arch == "arm64":
        if not VREG_ARM64.search(ops):
            return False
        return not re.fullmatch(r"(ld|st)[1-4]|ldp|stp|ldnp|stnp|ldr|str|ldur|stur|mov|prfm", m)
    if not re.search(r"\b[dq]\d+\b", ops):
        return False
    return not re.match(r"v(ld|st)|vmov|vpush|vpop", m)


def loops(code, arch):
    """Innermost loops: (start index, end index) of each backward branch's range."""
    index = {a: i for i, (a, _) in enumerate(code)}
    found = []
    for i, (addr, text) in enumerate(code):
        t = branch_target(text, arch)
        if t is not None and t <= addr and t in index:
            found.append((index[t], i))
    return [(s, e) for s, e in found
            if not any((s2, e2) != (s, e) and s <= s2 and e2 <= e for s2, e2 in found)]


def mnemonics(body):
    return collections.Counter(mnemonic(t) for t in body)


def shape(text, arch):
    """An instruction without its registers, index scale and branch target,
    and with x86's integer and float vector moves as one: what stays is the
    operation and the displacements it addresses, which tell the kernel's loop
    from a vectorized tail doing the same operations at other offsets."""
    t = clean(text, arch)
    if branch_target(text, arch) is not None:
        return mnemonic(text)
    if arch == "x86":
        t = re.sub(r"^v?mov(dqu|ups|upd)\b", "movu", t)
        t = re.sub(r"^v?mov(dqa|aps|apd)\b", "mova", t)
        t = re.sub(r"%[xyz]mm\d+", "V", t)
        t = re.sub(r"%[a-z]+\d*[a-z]*", "R", t)
        return re.sub(r",\s*\d+\)", ")", t)
    return re.sub(r"\b([vqdsxwrbh])\d+\b", r"\1", t)


def shapes(body, arch):
    return collections.Counter(shape(t, arch) for t in body)


def like(a, b):
    """Share of instructions two loops have in common."""
    return sum((a & b).values()) / max(sum(a.values()), sum(b.values()), 1)


def vector_loops(code, arch, copy_only):
    """(body, vector bytes stored a pass) of each innermost loop that stores
    vectors; for the frame only those doing no vector arithmetic (the copy
    spans, not the black ones)."""
    found = []
    fp = frame_pointer(code, arch)
    for s, e in loops(code, arch):
        body = [t for _, t in code[s:e + 1]]
        spills = spill_flags(body, arch, fp)
        stored = sum(store_bytes(t, arch) for t, spill in zip(body, spills) if not spill)
        if stored == 0:
            continue
        if copy_only and any(is_vector_arithmetic(t, arch) for t in body):
            continue
        found.append((body, stored))
    return found


def main_loop(code, arch, copy_only, plain_code):
    """The kernel's main loop: in the build without the compiler's
    vectorizers, the loop storing the most vector bytes a pass (the first on a
    tie); then in the shipped build the loop most like it among those storing
    the same bytes or, where the shipped build unrolled it further, a multiple
    of them (the reference's instructions counted that many times over).
    Alike by operation and addressing first, by operation alone on a tie."""
    reference = vector_loops(plain_code, arch, copy_only) if plain_code else []
    candidates = vector_loops(code, arch, copy_only)
    if not reference:
        return max(candidates, key=lambda c: c[1], default=None)
    ref_body, ref_stored = max(reference, key=lambda c: c[1])
    same = [c for c in candidates if c[1] == ref_stored]
    if not same:
        same = [c for c in candidates if c[1] % ref_stored == 0]
    if not same:
        return None

    def score(c):
        times = c[1] // ref_stored
        ref_shapes, ref_mnemonics = shapes(ref_body, arch), mnemonics(ref_body)
        for _ in range(times - 1):
            ref_shapes += shapes(ref_body, arch)
            ref_mnemonics += mnemonics(ref_body)
        return (like(shapes(c[0], arch), ref_shapes), like(mnemonics(c[0]), ref_mnemonics))

    return max(same, key=score)


def mca(body, arch, triple, cpu, mattr=None):
    lines = [".Lloop:"]
    for text in body:
        t = clean(text, arch)
        if branch_target(text, arch) is not None:
            t = re.sub(r"0x[0-9a-f]+", ".Lloop", t)
        lines.append("  " + t)
    totals = []
    # Cycles of 1000 more passes: the steady state, without the start-up.
    for iterations in (1000, 2000):
        cmd = ["llvm-mca-14", "-mtriple=" + triple, "-mcpu=" + cpu, f"-iterations={iterations}"]
        if mattr:
            cmd.append("-mattr=" + mattr)
        out = subprocess.run(cmd, input="\n".join(lines) + "\n", capture_output=True, text=True)
        m = re.search(r"Total Cycles:\s+(\d+)", out.stdout)
        if out.returncode != 0 or not m:
            # Some models lack instructions (cortex-a9: vldmia of eight registers).
            why = re.search(r"note: instruction:\s*(.*)", out.stderr)
            unmodelled.add(f"{cpu}: {why.group(1).strip() if why else out.stderr.strip()}")
            return None
        totals.append(int(m.group(1)))
    return (totals[1] - totals[0]) / 1000.0


def arch_of(abi):
    return "x86" if abi.startswith("x86") else ("arm64" if abi == "arm64-v8a" else "arm32")


def measure(lib, sym, abi, method, cores, plain_lib=None):
    arch = arch_of(abi)
    code = disassemble(lib, sym)
    plain = disassemble(plain_lib, sym) if plain_lib else None
    found = main_loop(code, arch, method == "marco", plain)
    if found is None:
        raise SystemExit(f"kernel-cycles.sh: no vector loop found in {sym} ({lib})")
    body, stored = found
    pixels = stored / 4
    info = ABIS[abi]
    triple = info["triple"]
    # armeabi-v7a code is Thumb-2 unless built otherwise: 2-byte steps show it.
    if arch == "arm32" and any(b - a == 2 for (a, _), (b, _) in zip(code, code[1:])):
        triple = "thumbv7a"
    cycles = {c: mca(body, arch, triple, c, info.get("mattr")) for c in cores}
    return {c: v / pixels for c, v in cycles.items() if v is not None}, pixels


unmodelled = set()
failures = []
tables = {"x86": [], "arm": []}
yuv_cache = {}
for abi, (lib, plain_lib) in libs.items():
    info = ABIS[abi]
    arch = arch_of(abi)
    family = "x86" if arch == "x86" else "arm"
    kernels = {}
    for name in symbols(lib):
        m = KERNEL.match(name)
        if m:
            kernels[(m.group(1), m.group(2))] = name
    if not kernels:
        tables[family].append((abi, None))
        continue
    for method in ("grises", "sepia", "marco"):
        isas = sorted((i for meth, i in kernels if meth == method),
                      key=lambda i: (ISA_ORDER.index(i) if i in ISA_ORDER else 99, i))
        for isa in isas:
            cores = [c for c in info["cores"] if not isa.startswith("avx") or c in AVX2_CORES]
            ours, pixels = measure(lib, kernels[(method, isa)], abi, method, cores, plain_lib)
            theirs, yuv_name = {}, None
            yuv_lib = info["yuv"]
            if yuv_lib:
                yuv_family = "arm" if family == "arm" else (
                    "x86-avx" if isa.startswith("avx") else "x86")
                present = symbols(yuv_lib) if yuv_lib not in yuv_cache else yuv_cache[yuv_lib]
                yuv_cache[yuv_lib] = present
                choices = YUV.get((method, yuv_family)) or YUV[(method, "x86")]
                yuv_name = next((s for s in choices if s in present), None)
                if yuv_name:
                    yuv_abi = "x86_64" if family == "x86" else abi
                    theirs, _ = measure(yuv_lib, yuv_name, yuv_abi, method, cores)
            for c in cores:
                if c not in ours:
                    failures.append(f"{abi} {method} {isa} on {c}: not modelled")
                    continue
                limit = theirs.get(c)
                if limit is not None and method == "marco":
                    limit *= 1.10
                where = f"{abi} {method} {isa} on {c}: {ours[c]:.3f}"
                if limit is not None and ours[c] > limit + 1e-9:
                    failures.append(f"{where}, above {yuv_name}'s {theirs[c]:.3f}"
                                    + (" x 1.10" if method == "marco" else ""))
                if isa == "neon" and method == "sepia" and c == "cortex-a55" and ours[c] > 4.0:
                    failures.append(f"{where}, above 4.0")
            tables[family].append((abi, dict(method=method, isa=isa, ours=ours, theirs=theirs,
                                             yuv=yuv_name, pixels=pixels, cores=cores)))


def print_table(family, abis):
    for abi in abis:
        rows = [r for a, r in tables[family] if a == abi]
        if not rows:
            continue
        cores = ABIS[abi]["cores"]
        print(f"**{abi}** (`libbrenvik.so` of this tree"
              + (", libyuv from Debian's x86-64 `libyuv-dev`)" if family == "x86" and abi == "x86_64"
                 else ", against the x86-64 loops of Debian's `libyuv-dev`)" if family == "x86"
                 else ", libyuv from Debian's `libyuv0:arm64`)" if abi == "arm64-v8a"
                 else "; Debian's armhf libyuv has no NEON loops to compare)"))
        print()
        if rows == [None]:
            print(f"No vector kernels in this library (portable code only).")
            print()
            continue
        print("| loop, cycles per pixel | pixels a pass | " + " | ".join(cores) + " |")
        print("|---|---|" + "---|" * len(cores))
        for r in rows:
            label = f"{METHOD_LABEL[r['method']]} {r['isa'].upper()} (ours)"
            if r["yuv"]:
                label += f" / {r['yuv']}"
            cells = []
            for c in cores:
                if c not in r["ours"]:
                    cells.append("–")
                    continue
                cell = f"{r['ours'][c]:.2f}"
                theirs = r["theirs"].get(c)
                limit = None if theirs is None else theirs * (1.10 if r["method"] == "marco" else 1)
                if limit is not None and r["ours"][c] > limit + 1e-9:
                    cell = f"**{cell}**"
                if theirs is not None:
                    cell += f" / {theirs:.2f}"
                cells.append(cell)
            print(f"| {label} | {r['pixels']:g} | " + " | ".join(cells) + " |")
        print()


print("#### x86\n")
print_table("x86", ["x86_64", "x86"])
print("#### ARM\n")
print_table("arm", ["arm64-v8a", "armeabi-v7a"])
print("Bold: slower than libyuv's loop (the copy span: more than 1.10x).")
for u in sorted(unmodelled):
    print(f"Not modelled (–): {u}.")
if failures:
    print("\nTargets missed:", file=sys.stderr)
    for f in failures:
        print("  " + f, file=sys.stderr)
    if check:
        sys.exit(1)
elif check:
    print("\nEvery target met.", file=sys.stderr)
PYTHON
