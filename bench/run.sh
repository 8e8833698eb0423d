#!/usr/bin/env bash
# Measures kv against grep and sed, and against ripgrep on one core (rg -j1)
# and with its threads, on a corpus of real text, in one run:
# the median of several runs of each command (hyperfine), the ratio kv/peer,
# and kv's peak memory on a small and a large file. Not a test; see README.md.
#
#   bench/run.sh [path/to/kv]
#
# Without an argument kv is built in Release mode into build/ first.
# KV_BENCH_MB (default 800) sizes the large file, KV_BENCH_RUNS (default 5)
# the runs per command, KV_BENCH_WORD (default reentrant) the rare word.
# KV_BENCH_REREAD=1 drops the corpus from the page cache once it is written
# and reads it back, so that it lies in the cache as files read from a disk
# do (in larger pages, which a peer that maps files gains from).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
size_mb="${KV_BENCH_MB:-800}"
runs="${KV_BENCH_RUNS:-5}"
word="${KV_BENCH_WORD:-reentrant}"

# The benchmark installs what it measures with, as the build does.
missing=()
for pkg in hyperfine time ripgrep; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2 ||
    { $SUDO apt-get update -qq >&2 && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >&2; }
fi
for tool in hyperfine python3 /usr/bin/time grep sed; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed and could not be installed" >&2; exit 2; }
done

if [ $# -ge 1 ]; then
  kv="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
else
  cmake -S "$repo" -B "$repo/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
  cmake --build "$repo/build" --target kv >/dev/null
  kv="$repo/build/kv"
fi
[ -x "$kv" ] || { echo "bench: no kv binary at $kv" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/kvbench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
# Byte-wise peers: kv compares bytes, so grep runs in the C locale as well.
export LC_ALL=C

echo "== corpus in $work"
find /usr/include -type f -name '*.h' -print0 | sort -z | xargs -0 cat >headers.txt
header_bytes="$(stat -c %s headers.txt)"
target=$((size_mb * 1024 * 1024))
: >big.txt
while [ "$(stat -c %s big.txt)" -lt "$target" ]; do cat headers.txt >>big.txt; done
truncate -s "$target" big.txt
head -c $((100 * 1024 * 1024)) big.txt >t.orig
head -c $((1024 * 1024)) big.txt >small.txt
# 16,000 copies of one find string, and 23 bytes to search with them.
for i in $(seq 16000); do echo 'a.c'; done >same.txt
printf 'abc xyz aXc\nline:: a.c\n' >s23.txt
cp -a /usr/include tree
rm headers.txt
if [ "${KV_BENCH_REREAD:-0}" = 1 ]; then
  sync
  python3 - big.txt t.orig small.txt <<'PY'
import os, sys
for name in sys.argv[1:]:
    fd = os.open(name, os.O_RDONLY)
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    os.close(fd)
PY
  cat big.txt t.orig small.txt >/dev/null
  echo "corpus read back into the page cache (KV_BENCH_REREAD=1)"
fi
printf 'headers %s bytes; big.txt %s MB; t.orig 100 MB; tree %s files\n' \
  "$header_bytes" "$size_mb" "$(find tree -type f | wc -l)"

results="$work/results.txt"
: >"$results"

# bench NAME TARGET KV_COMMAND PEER_COMMAND [PREPARE]
bench() {
  local name="$1" target="$2" kvcmd="$3" peercmd="$4" prepare="${5:-}"
  echo "== $name"
  # grep stops at the first match when its output is /dev/null: use a pipe.
  local args=(--runs "$runs" --warmup 1 -i --output=pipe --style basic --export-json "$work/$name.json")
  # Without a preparation step the commands run without a shell, whose
  # start-up would otherwise be calibrated away from runs of a few ms.
  if [ -n "$prepare" ]; then args+=(--prepare "$prepare"); else args+=(-N); fi
  hyperfine "${args[@]}" -n kv "$kvcmd" -n peer "$peercmd"
  python3 - "$work/$name.json" "$name" "$target" "$kvcmd" "$peercmd" >>"$results" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
kv, peer = (statistics.median(r["times"]) for r in data["results"])
ratio = kv / peer
verdict = "ok" if ratio <= float(sys.argv[3]) else "MISSED"
print(f"{sys.argv[2]:<22} kv {kv:8.3f} s  peer {peer:8.3f} s  kv/peer {ratio:5.2f}"
      f"  (target <= {sys.argv[3]}: {verdict})")
print(f"{'':<22} kv:   {sys.argv[4]}")
print(f"{'':<22} peer: {sys.argv[5]}")
PY
}

bench search-case-sensitive 1.0 \
  "$kv /nkcq big.txt / $word" "grep -F -c $word big.txt"
bench search-any-case 0.5 \
  "$kv /nkq big.txt / $word" "grep -F -i -c $word big.txt"
bench many-files 1.0 \
  "$kv /nkcqr tree/ / $word" "grep -r -F -c $word tree/"
bench replace-in-place 0.5 \
  "$kv /n+q t.txt / struct = STRUCT" "sed -i s/struct/STRUCT/g t.txt" "cp t.orig t.txt"

# Copies of one expression are searched once, as copies of one literal
# string are: the peer is kv with the same strings taken literally.
bench same-expressions 2.0 \
  "$kv '/x+nkqi(same.txt)' s23.txt" "$kv '/nkqi(same.txt)' s23.txt"

# bench_regex NAME TARGET KV_COMMAND GREP_COMMAND RG_COMMAND: an expression
# case, kv against grep -E (the target) and ripgrep in the same session when
# rg is installed.
bench_regex() {
  local name="$1" target="$2" kvcmd="$3" grepcmd="$4" rgcmd="$5"
  echo "== $name"
  local args=(--runs "$runs" --warmup 1 -i --output=pipe --style basic -N --export-json "$work/$name.json")
  local commands=(-n kv "$kvcmd" -n grep "$grepcmd")
  if command -v rg >/dev/null; then commands+=(-n rg "$rgcmd"); fi
  hyperfine "${args[@]}" "${commands[@]}"
  python3 - "$work/$name.json" "$name" "$target" "$kvcmd" "$grepcmd" "$rgcmd" >>"$results" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
times = [statistics.median(r["times"]) for r in data["results"]]
kv, grep = times[0], times[1]
ratio = kv / grep
verdict = "ok" if ratio <= float(sys.argv[3]) else "MISSED"
rg = f"  rg {times[2]:8.3f} s  kv/rg {kv / times[2]:5.2f}" if len(times) > 2 else "  (rg not installed)"
print(f"{sys.argv[2]:<22} kv {kv:8.3f} s  grep {grep:8.3f} s  kv/grep {ratio:5.2f}"
      f"  (target <= {sys.argv[3]}: {verdict}){rg}")
print(f"{'':<22} kv:   {sys.argv[4]}")
print(f"{'':<22} grep: {sys.argv[5]}")
if len(times) > 2:
    print(f"{'':<22} rg:   {sys.argv[6]}")
PY
}

bench_regex regex-literal-start 1.0 \
  "$kv /xnkcq big.txt / pthread_[a-z]+_init" \
  "grep -E -c pthread_[a-z]+_init big.txt" \
  "rg -c pthread_[a-z]+_init big.txt"
bench_regex regex-set-start 2.0 \
  "$kv /xnkcq big.txt / [A-Z_]{4,}_H" \
  "grep -E -c [A-Z_]{4,}_H big.txt" \
  "rg -c [A-Z_]{4,}_H big.txt"
bench_regex regex-email 2.0 \
  "$kv /x+o\$ big.txt / '[\\w\\.]{2,}@[\\w\\.]{4,}' = '\\i\\n'" \
  "grep -oE '[[:alnum:]_.]{2,}@[[:alnum:]_.]{4,}' big.txt" \
  "rg -oa '[[:alnum:]_.]{2,}@[[:alnum:]_.]{4,}' big.txt"

# bench_rg NAME TARGET PEER KV_COMMAND RG_ARGUMENTS [SAME]: kv against
# ripgrep on one core (rg -j1) and with its default threads, in one session.
# PEER (j1 or threads) names the run the target holds for. With SAME (exact,
# or sorted for a listing whose order follows rg's threads) the outputs of kv
# and rg -j1 are compared once, and must be the same bytes.
bench_rg() {
  local name="$1" target="$2" peer="$3" kvcmd="$4" rgargs="$5" same="${6:-}"
  echo "== $name"
  local check="-"
  if [ -n "$same" ]; then
    bash -c "$kvcmd" >"$work/kv.out" 2>/dev/null || true
    bash -c "rg -j1 $rgargs" >"$work/rg.out" 2>/dev/null || true
    if [ "$same" = sorted ]; then
      sort "$work/kv.out" -o "$work/kv.out"
      sort "$work/rg.out" -o "$work/rg.out"
    fi
    if cmp -s "$work/kv.out" "$work/rg.out"; then check="same"; else check="DIFFER"; fi
  fi
  local args=(--runs "$runs" --warmup 1 -i --output=pipe --style basic -N --export-json "$work/$name.json")
  hyperfine "${args[@]}" -n kv "$kvcmd" -n rg-j1 "rg -j1 $rgargs" -n rg "rg $rgargs"
  python3 - "$work/$name.json" "$name" "$target" "$peer" "$check" "$kvcmd" "$rgargs" >>"$results" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
kv, rg1, rg = (statistics.median(r["times"]) for r in data["results"])
name, target, peer, check = sys.argv[2], float(sys.argv[3]), sys.argv[4], sys.argv[5]
ratio = kv / (rg1 if peer == "j1" else rg)
verdict = "ok" if ratio <= target else "MISSED"
print(f"{name:<22} kv {kv:8.3f} s  rg -j1 {rg1:8.3f} s  rg {rg:8.3f} s  kv/rg-j1 {kv / rg1:5.2f}"
      f"  kv/rg {kv / rg:5.2f}  (target kv/{'rg-j1' if peer == 'j1' else 'rg'} <= {target}: {verdict})"
      f"  output {check}")
print(f"{'':<22} kv: {sys.argv[6]}")
print(f"{'':<22} rg: rg [-j1] {sys.argv[7]}")
PY
}

# Ten identifiers of the headers, and a hundred of their words (every 40th of
# those of six or more letters, by frequency), for the many-strings cases.
ten="reentrant pthread_mutex_lock EXPORT_SYMBOL __attribute__ deprecated sizeof uint32_t ENOMEM volatile inline"
tenargs=""
for w in $ten; do tenargs="$tenargs -e $w"; done
head -c $((64 * 1024 * 1024)) big.txt | tr -s ' \t' '\n\n' | grep -E '^[a-z_]{6,}$' | sort | uniq -c |
  sort -k1,1nr -k2 | awk 'NR % 40 == 5 && n < 100 { print $2; ++n }' >w.txt

bench_rg print-lines 1.0 j1 "$kv /oc big.txt / struct" "-F struct big.txt" exact
bench_rg print-rare-lines 1.0 j1 "$kv /oc big.txt / $word" "-F $word big.txt" exact
bench_rg ten-strings 1.0 j1 "$kv /nkcq big.txt / $ten" "-F -c $tenargs big.txt"
bench_rg hundred-strings-any-case 1.0 j1 "$kv '/nkqi(w.txt)' big.txt" "-i -F -c -f w.txt big.txt"
# A thousand strings (the most frequent words of over three letters in the
# first megabyte), any case, over that megabyte.
tr -cs 'A-Za-z_' '\n' <small.txt | awk 'length > 3' | sort | uniq -c | sort -k1,1nr -k2 |
  awk 'NR <= 1000 { print $2 }' >w1000.txt
bench_rg thousand-strings-any-case 1.5 j1 "$kv '/nkqi(w1000.txt)' small.txt" \
  "-i -F -c -f w1000.txt small.txt"
bench_rg email-only-matches 1.0 j1 \
  "$kv /x+o\$ big.txt / '[\\w\\.]{2,}@[\\w\\.]{4,}' = '\\i\\n'" \
  "-oa '[[:alnum:]_.]{2,}@[[:alnum:]_.]{4,}' big.txt" exact
bench_rg file-name-one-file 1.5 j1 "$kv /o^c big.txt / $word" "-l -F $word big.txt" exact
# kv takes a link to a file as a file (and never walks a link to a
# directory); -L makes ripgrep read the same files.
bench_rg file-names-tree 1.0 threads "$kv /o^cr tree/ / $word" "-L -l -F $word tree/" sorted
bench_rg count-tree 1.0 threads "$kv /nkcqr tree/ / $word" "-L -c -F $word tree/"
bench_rg count-tree-any-case 1.0 threads "$kv /nkqr tree/ / $word" "-L -i -c -F $word tree/"

# The codemod: one word replaced in every file of the tree, on a fresh copy
# for each run, with sync before it so that neither side pays for the other's
# dirty pages. kv changes a linked file where the link leads and rg passes
# links over; the files they lead to are in the tree, so the trees must end
# equal.
codemod() {
  local name=replace-tree target=0.5
  echo "== $name"
  local kvcmd="$kv /n+qcr k/ / struct = STRUCT"
  local peercmd="rg -l -0 -F struct s/ | xargs -0 sed -i s/struct/STRUCT/g"
  rm -rf k s && cp -a tree k && cp -a tree s
  bash -c "$kvcmd" >/dev/null 2>&1 || true
  bash -c "$peercmd" >/dev/null 2>&1 || true
  local check=same
  diff -r --no-dereference k s >/dev/null 2>&1 || check=DIFFER
  hyperfine --runs "$runs" --warmup 1 -i --output=pipe --style basic --export-json "$work/$name.json" \
    --prepare "rm -rf k s && cp -a tree k && cp -a tree s && sync" -n kv "$kvcmd" -n peer "$peercmd"
  rm -rf k s
  python3 - "$work/$name.json" "$name" "$target" "$check" "$kvcmd" "$peercmd" >>"$results" <<'PY'
import json, statistics, sys
data = json.load(open(sys.argv[1]))
kv, peer = (statistics.median(r["times"]) for r in data["results"])
ratio = kv / peer
verdict = "ok" if ratio <= float(sys.argv[3]) else "MISSED"
print(f"{sys.argv[2]:<22} kv {kv:8.3f} s  peer {peer:8.3f} s  kv/peer {ratio:5.2f}"
      f"  (target <= {sys.argv[3]}: {verdict})  trees {sys.argv[4]}")
print(f"{'':<22} kv:   {sys.argv[5]}")
print(f"{'':<22} peer: {sys.argv[6]}")
PY
}
codemod

peak() { /usr/bin/time -f %M "$@" >/dev/null 2>"$work/time.txt" || true; tail -1 "$work/time.txt"; }
small_kb="$(peak "$kv" /nkq small.txt / "$word")"
big_kb="$(peak "$kv" /nkq big.txt / "$word")"
diff_kb=$((big_kb - small_kb))
verdict=ok
if [ "${diff_kb#-}" -gt 1024 ]; then verdict=MISSED; fi

echo
echo "== summary (median of $runs runs)"
cat "$results"
printf '%-22s kv 1 MB file %s KB, %s MB file %s KB, difference %s KB  (target <= 1024: %s)\n' \
  peak-memory "$small_kb" "$size_mb" "$big_kb" "$diff_kb" "$verdict"
