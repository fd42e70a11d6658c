#!/usr/bin/env bash
# Cycles per pixel of each row kernel's main loop by LLVM's scheduling models
# (llvm-mca-19), beside libyuv's loops for the same job, printed as Markdown
# tables: x86 (x86-64 and x86 libraries) and ARM (arm64-v8a, armeabi-v7a).
#
#   scripts/kernel-cycles.sh            # build, measure, print the tables
#   scripts/kernel-cycles.sh --check    # the same, then exit 1 if a target is missed
#
# It builds the Android libraries with cross/android-<abi>.cmake in folders of
# its own (BRENVIK_CYCLES_DIR, default build-cycles/), finds every kernel by
# its symbol (<method>_row_<isa>, the libraries are not stripped; streaming
# ones left out), takes the kernel's main loop from the disassembly and hands
# it to llvm-mca for each modelled core that has the kernel's instruction set.
# libyuv's loops come from Debian's libraries: x86-64 from libyuv-dev, arm64
# from libyuv0:arm64, unpacked into the same folder.
#
# Targets (--check), for the kernel each core runs (the library's choice,
# CHOICE below; the others are printed in parentheses): no more cycles per
# pixel than libyuv's counterpart, the frame's copy span at most 1.10x
# libyuv's copy row, NEON sepia at most 4.0 on cortex-a55 and 3.0 on
# cortex-a510. Retired targets (RETIRED: SSE sepia on btver2 and sandybridge,
# the x86 build's AVX2_SPLIT sepia on znver1) stay in the tables, marked.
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
      sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'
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

exec python3 - "$check" "$jobs" "$yuv_x86" "$yuv_arm64" "${libs[@]}" <<'PYTHON'
import collections
import concurrent.futures
import functools
import re
import subprocess
import sys

check = sys.argv[1] == "1"
jobs = int(sys.argv[2])
yuv_x86, yuv_arm64 = sys.argv[3], sys.argv[4]
libs = {a.split("=")[0]: tuple(a.split("=")[1:]) for a in sys.argv[5:]}
LLVM = "19"

# The cores LLVM 19 models, by ABI, each with the features the library's
# choice looks at. Several names share one model: goldmont and tremont use
# silvermont's, gracemont alderlake's (its Golden Cove core, not Gracemont),
# znver5 znver4's (which double-pumps 512-bit work, as Zen 4 does and Zen 5
# does not); cortex-x1 cortex-a57's, apple-a17 apple-a13's. armeabi-v7a:
# cortex-a9 (the model LLVM also uses for cortex-a12, -a15, -a17 and krait),
# swift and cortex-a57 (also cortex-a72's); cortex-a7, -a8, -a53 and -a55
# have no model there. oryon-1's model lacks some instructions (prfm among
# them): left out, named under the tables.
SSSE3 = {"ssse3"}
AVX2 = SSSE3 | {"avx", "avx2"}
AVX512 = AVX2 | {"avx512bw"}
X86_CORES = {
    "silvermont": SSSE3, "goldmont": SSSE3, "tremont": SSSE3, "btver2": SSSE3,
    "sandybridge": SSSE3 | {"avx"}, "haswell": AVX2, "skylake": AVX2, "alderlake": AVX2,
    "gracemont": AVX2, "sapphirerapids": AVX512,
    # Zen 1 splits every 256-bit operation into two 128-bit ones.
    "znver1": AVX2 | {"split256"}, "znver3": AVX2, "znver4": AVX512, "znver5": AVX512,
}
NEON = {"neon"}
ARM64_CORES = {c: NEON for c in ["cortex-a55", "cortex-a510", "cortex-a57", "cortex-x1",
                                 "neoverse-n2", "neoverse-v2", "apple-a13", "apple-a17",
                                 "oryon-1"]}
ARMV7_CORES = {c: NEON for c in ["cortex-a9", "swift", "cortex-a57"]}
MCA_ARGS = {"oryon-1": ["-skip-unsupported-instructions=lack-sched"]}
ABIS = {
    "x86_64": dict(triple="x86_64-linux-gnu", cores=X86_CORES, yuv=yuv_x86),
    "x86": dict(triple="i686-linux-gnu", cores=X86_CORES, yuv=yuv_x86),
    "arm64-v8a": dict(triple="aarch64", cores=ARM64_CORES, yuv=yuv_arm64),
    "armeabi-v7a": dict(triple="armv7a", cores=ARMV7_CORES, mattr="+neon", yuv=None),
}

# What a kernel needs of a core to be modelled there, by the instruction set
# its symbol names (<method>_row_<isa>): the first prefix that matches.
NEEDS = [("avx512", {"avx512bw"}), ("avx2", {"avx2"}), ("avx", {"avx"}), ("sse", SSSE3),
         ("ssse3", SSSE3), ("neon", NEON)]
# Which of a method's kernels a core runs, as native_entry/kernel_choice.cpp
# decides: the first line whose kernel the library has and whose needs the
# core meets. The targets hold for these.
CHOICE = [
    ("avx512", {"avx512bw"}),
    # Shaped for the cores that split 256-bit operations (Zen 1, Zen+).
    ("avx2_split", {"avx2", "split256"}),
    ("avx2", {"avx2"}),
    ("ssse3", SSSE3),
    ("neon", NEON),
]
# Loops whose target is retired, kept in the tables: (ABI or None for every
# ABI, method, instruction set, core) -> why. An exact sepia cannot be ahead
# of libyuv's 7-bit approximate weights with SSE on these cores, nor with the
# x86 build's eight vector registers on Zen 1 (the bounds are in
# docs/performance.md); the x86-64 build meets that target.
RETIRED = {
    (None, "sepia", "ssse3", "btver2"): "exact SSE sepia against libyuv's approximate weights",
    (None, "sepia", "ssse3", "sandybridge"): "exact SSE sepia against libyuv's approximate weights",
    ("x86", "sepia", "avx2_split", "znver1"):
        "x86 build only: with eight vector registers the exact loop spills; best found 1.19 "
        "against libyuv's approximate 1.16",
}
# Cycles per pixel a loop may take at most on a core, beside libyuv's.
LIMITS = {("sepia", "cortex-a55"): 4.0, ("sepia", "cortex-a510"): 3.0}
# The frame's copy span may take this much of libyuv's copy row.
COPY_SLACK = 1.10

# The loops measured: (kernel's method, which of its loops) by name. The
# frame's black span (its side bands, and whole rows in the top and bottom
# ones) moves the bytes of a copy and masks them: set beside libyuv's copy
# row for reference, without a target.
LOOPS = {"grises": ("grises", "all"), "sepia": ("sepia", "all"), "marco": ("marco", "copy"),
         "marco-black": ("marco", "black")}
METHOD_LABEL = {"grises": "gray", "sepia": "sepia", "marco": "frame copy span",
                "marco-black": "frame black span"}
COPY_LOOPS = {"marco", "marco-black"}
UNTARGETED = {"marco-black"}


def misses(loop, ours, theirs, core, yuv_name):
    """How a figure of ours misses its targets (none: met)."""
    found = []
    if theirs is not None:
        slack = COPY_SLACK if loop in COPY_LOOPS else 1.0
        if ours > theirs * slack + 1e-9:
            found.append(f"above {yuv_name}'s {theirs:.3f}"
                         + (f" x {COPY_SLACK:.2f}" if slack != 1.0 else ""))
    limit = LIMITS.get((loop, core))
    if limit is not None and ours > limit + 1e-9:
        found.append(f"above {limit}")
    return found
# libyuv's loop for each method and instruction set, best first where several
# may exist (Debian's x86-64 build has no AVX2 sepia or gray row).
YUV = {
    ("grises", "x86"): ["ARGBGrayRow_AVX2", "ARGBGrayRow_SSSE3"],
    ("sepia", "x86"): ["ARGBSepiaRow_AVX2", "ARGBSepiaRow_SSSE3"],
    ("marco", "x86"): ["CopyRow_SSE2"],
    ("marco", "x86-avx"): ["CopyRow_AVX512BW", "CopyRow_AVX", "CopyRow_SSE2"],
    ("grises", "arm"): ["ARGBGrayRow_NEON"],
    ("sepia", "arm"): ["ARGBSepiaRow_NEON"],
    ("marco", "arm"): ["CopyRow_NEON"],
}
# Every kernel but the streaming-store ones (the same arithmetic; a model
# sees no memory).
KERNEL = re.compile(r"^(grises|sepia|marco)_row_([a-z0-9_]+)$")


def kernel_name(symbol):
    """(method, instruction set) of brenvik::<method>_row_<isa>, or None."""
    m = re.match(r"_ZN7brenvik(\d+)", symbol)
    if not m:
        return None
    name = symbol[m.end():m.end() + int(m.group(1))]
    k = KERNEL.match(name)
    if not k or k.group(2).endswith("_stream"):
        return None
    return k.group(1), k.group(2)
ISA_ORDER = ["sse2", "ssse3", "sse41", "sse4", "avx", "avx2", "avx2_split", "avx512", "neon"]


def isa_rank(isa):
    """Tables list instruction sets oldest first, variants after their base."""
    base = max((i for i in ISA_ORDER if isa.startswith(i)), key=len, default=None)
    return (ISA_ORDER.index(base) if base else len(ISA_ORDER), isa)


def needs(isa):
    found = next((n for prefix, n in NEEDS if isa.startswith(prefix)), None)
    if found is None:
        raise SystemExit(f"kernel-cycles.sh: no entry in NEEDS for the instruction set {isa!r}")
    return found


def runs(core_features, method, isa, available):
    """Whether a core runs this kernel of the method (CHOICE)."""
    for choice, need in CHOICE:
        if choice in available and need <= core_features:
            return choice == isa
    return False


def retired(abi, method, isa, core):
    return RETIRED.get((abi, method, isa, core)) or RETIRED.get((None, method, isa, core))


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


@functools.lru_cache(maxsize=None)
def symbols(lib):
    names = set()
    # Debian's libraries keep only their dynamic symbols.
    for table in ([], ["-D"]):
        for line in run(f"llvm-nm-{LLVM}", "--defined-only", *table, lib).splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tTwW":
                names.add(parts[2])
    return names


def disassemble(lib, sym):
    out = run(f"llvm-objdump-{LLVM}", "-d", "--no-show-raw-insn", "--disassemble-symbols=" + sym, lib)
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
    """A vector instruction that is not a plain load, store or move (on x86,
    putting a half into a vector or taking it out, as a copy read in halves
    does, is a move)."""
    m = mnemonic(text)
    ops = text[len(m):]
    if arch == "x86":
        if "%xmm" not in ops and "%ymm" not in ops and "%zmm" not in ops:
            return False
        return not (re.match(r"v?mov", m) or m.startswith("prefetch")
                    or re.fullmatch(r"v(insert|extract)[if](128|32x4|64x2|32x8|64x4)", m))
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


def vector_loops(code, arch, span):
    """(body, vector bytes stored a pass) of each innermost loop that stores
    vectors; for the frame's copy span only those doing no vector arithmetic,
    for its black span only those doing some (the mask)."""
    found = []
    fp = frame_pointer(code, arch)
    for s, e in loops(code, arch):
        body = [t for _, t in code[s:e + 1]]
        spills = spill_flags(body, arch, fp)
        stored = sum(store_bytes(t, arch) for t, spill in zip(body, spills) if not spill)
        if stored == 0:
            continue
        arithmetic = any(is_vector_arithmetic(t, arch) for t in body)
        if (span == "copy" and arithmetic) or (span == "black" and not arithmetic):
            continue
        found.append((body, stored))
    return found


def main_loop(code, arch, span, plain_code):
    """The kernel's main loop: in the build without the compiler's
    vectorizers, the loop storing the most vector bytes a pass (the first on a
    tie); then in the shipped build the loop most like it among those storing
    the same bytes or, where the shipped build unrolled it further, a multiple
    of them (the reference's instructions counted that many times over).
    Alike by operation and addressing first, by operation alone on a tie."""
    reference = vector_loops(plain_code, arch, span) if plain_code else []
    candidates = vector_loops(code, arch, span)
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
        cmd = [f"llvm-mca-{LLVM}", "-mtriple=" + triple, "-mcpu=" + cpu,
               f"-iterations={iterations}", *MCA_ARGS.get(cpu, [])]
        if mattr:
            cmd.append("-mattr=" + mattr)
        out = subprocess.run(cmd, input="\n".join(lines) + "\n", capture_output=True, text=True)
        m = re.search(r"Total Cycles:\s+(\d+)", out.stdout)
        notes = [n.strip() for n in re.findall(r"note: instruction:\s*(.*)", out.stderr)]
        if out.returncode != 0 or not m:
            # Some models lack instructions (cortex-a9: vldmia of eight registers).
            unmodelled.add(f"{cpu}: {notes[0] if notes else out.stderr.strip()}")
            return None, False
        left_out = {" ".join(n.split()) for n in notes}
        totals.append(int(m.group(1)))
    for n in left_out:
        skipped.add(f"{cpu}: `{n}`")
    # A prefetch is a hint; anything else left out makes the figure partial.
    partial = any(not n.startswith("prfm") for n in left_out)
    return (totals[1] - totals[0]) / 1000.0, partial


def arch_of(abi):
    return "x86" if abi.startswith("x86") else ("arm64" if abi == "arm64-v8a" else "arm32")


@functools.lru_cache(maxsize=None)
def measure(lib, sym, abi, span, cores, plain_lib=None):
    arch = arch_of(abi)
    code = disassemble(lib, sym)
    plain = disassemble(plain_lib, sym) if plain_lib else None
    found = main_loop(code, arch, span, plain)
    if found is None:
        if span == "black":
            return None  # a kernel whose black span is portable code
        raise SystemExit(f"kernel-cycles.sh: no vector loop found in {sym} ({lib})")
    body, stored = found
    pixels = stored / 4
    info = ABIS[abi]
    triple = info["triple"]
    # armeabi-v7a code is Thumb-2 unless built otherwise: 2-byte steps show it.
    if arch == "arm32" and any(b - a == 2 for (a, _), (b, _) in zip(code, code[1:])):
        triple = "thumbv7a"
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        cycles = dict(zip(cores, pool.map(lambda c: mca(body, arch, triple, c, info.get("mattr")),
                                          cores)))
    for c, (_, partial) in cycles.items():
        if partial:
            partly_modelled.add((sym, abi, c))
    return {c: v / pixels for c, (v, _) in cycles.items() if v is not None}, pixels


unmodelled, skipped, partly_modelled = set(), set(), set()
failures, retirements = [], []
tables = {"x86": [], "arm": []}
for abi, (lib, plain_lib) in libs.items():
    info = ABIS[abi]
    arch = arch_of(abi)
    family = "x86" if arch == "x86" else "arm"
    kernels = {}
    for name in symbols(lib):
        k = kernel_name(name)
        if k:
            kernels[k] = name
    if not kernels:
        tables[family].append((abi, None))
        continue
    for loop, (method, span) in LOOPS.items():
        available = {i for meth, i in kernels if meth == method}
        isas = sorted(available, key=isa_rank)
        for isa in isas:
            cores = tuple(c for c, features in info["cores"].items() if needs(isa) <= features)
            found = measure(lib, kernels[(method, isa)], abi, span, cores, plain_lib)
            if found is None:
                continue
            ours, pixels = found
            theirs, yuv_name = {}, None
            yuv_lib = info["yuv"]
            if yuv_lib:
                yuv_family = "arm" if family == "arm" else (
                    "x86-avx" if isa.startswith("avx") else "x86")
                choices = YUV.get((method, yuv_family)) or YUV[(method, "x86")]
                yuv_name = next((s for s in choices if s in symbols(yuv_lib)), None)
                if yuv_name:
                    yuv_abi = "x86_64" if family == "x86" else abi
                    theirs, _ = measure(yuv_lib, yuv_name, yuv_abi, "all", cores)
            status = {}
            for c in cores:
                if not runs(info["cores"][c], method, isa, available):
                    status[c] = "other"
                    continue
                if c not in ours:
                    failures.append(f"{abi} {METHOD_LABEL[loop]} {isa} on {c}: not modelled")
                    continue
                where = f"{abi} {METHOD_LABEL[loop]} {isa} on {c}: {ours[c]:.3f}"
                missed = misses(loop, ours[c], theirs.get(c), c, yuv_name)
                why = retired(abi, loop, isa, c)
                if loop in UNTARGETED:
                    status[c] = "reference"
                elif why:
                    status[c] = "retired"
                    retirements.append(f"{where}" + (f", {', '.join(missed)}" if missed else "")
                                       + f" ({why})")
                elif missed:
                    status[c] = "missed"
                    failures.append(f"{where}, " + ", ".join(missed))
                else:
                    status[c] = "met"
            partial = {c for c in cores if (kernels[(method, isa)], abi, c) in partly_modelled
                       or (yuv_name, "x86_64" if family == "x86" else abi, c) in partly_modelled}
            tables[family].append((abi, dict(method=loop, isa=isa, ours=ours, theirs=theirs,
                                             yuv=yuv_name, pixels=pixels, status=status,
                                             partial=partial)))


def print_table(family, abis):
    for abi in abis:
        rows = [r for a, r in tables[family] if a == abi]
        if not rows:
            continue
        cores = list(ABIS[abi]["cores"])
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
                state = r["status"].get(c)
                if state in ("missed", "retired") and misses(
                        r["method"], r["ours"][c], r["theirs"].get(c), c, r["yuv"]):
                    cell = f"**{cell}**"
                if c in r["theirs"]:
                    cell += f" / {r['theirs'][c]:.2f}"
                if c in r["partial"]:
                    cell += " ‡"
                if state == "retired":
                    cell += " †"
                elif state == "other":
                    cell = f"({cell})"
                cells.append(cell)
            print(f"| {label} | {r['pixels']:g} | " + " | ".join(cells) + " |")
        print()


print("### x86\n")
print_table("x86", ["x86_64", "x86"])
print("### ARM\n")
print_table("arm", ["arm64-v8a", "armeabi-v7a"])
print("In parentheses: a loop the core has but does not run (the library chooses another there). "
      "The frame's black span is for reference, without a target.")
print(f"Bold: a target missed (or a retired one, †): slower than libyuv's loop (the copy span: "
      f"more than {COPY_SLACK:.2f}x), or above "
      + ", ".join(f"{v} on {c} ({METHOD_LABEL[m]})" for (m, c), v in LIMITS.items()) + ".")
if retirements:
    reasons = collections.defaultdict(list)
    for (_, m, i, c), why in RETIRED.items():
        reasons[(why, m, i)].append(c)
    print("†: retired from the targets: " + "; ".join(
        f"{METHOD_LABEL[m]} {i.upper()} on {' and '.join(cores)} ({why})"
        for (why, m, i), cores in reasons.items()) + ".")
for u in sorted(unmodelled):
    print(f"Not modelled (–): {u}.")
if skipped:
    print("Left out by the model, which has no entry for them (‡: a figure that lacks more "
          "than a prefetch): " + "; ".join(sorted(skipped)) + ".")
if retirements:
    print("\nRetired (kept in the tables, not targets):", file=sys.stderr)
    for r in retirements:
        print("  " + r, file=sys.stderr)
if failures:
    print("\nTargets missed:", file=sys.stderr)
    for f in failures:
        print("  " + f, file=sys.stderr)
    if check:
        sys.exit(1)
elif check:
    print("\nEvery target met.", file=sys.stderr)
PYTHON
