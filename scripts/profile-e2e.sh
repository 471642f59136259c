#!/usr/bin/env bash
# Per-request profile of end-to-end rows, each side apart, over each figure's measured part only
# (the harness's --profile 1 marks it): instructions and allocations from callgrind, system calls
# from perf stat, context switches and CPU time from the processes' own usage. One harness run
# per row and figure and tool, so that each server serves one row; prints one markdown table per
# transport.
# Usage: scripts/profile-e2e.sh [--rows 2,3,4] [--figures pipelined,extended,pushes,latency]
#                               [--transports tcp] [harness options, e.g. --io-threads 1]
# The callgrind run takes smaller counts (PROFILE_CALLGRIND_ARGS, default below) and, unless the
# environment sets QorTransportBusyPollUs, I/O threads that do not poll: instructions of work,
# not of waiting. docs/benchmarks.md says more.
set -euo pipefail
rows=2,3,4
figures=pipelined,extended,pushes,latency
transports=tcp
extra=()
while (($# > 0)); do
  case "$1" in
    --rows | --figures | --transports)
      (($# >= 2)) || { echo "$0: $1 needs a value" >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2
      ;;
    *) extra+=("$1"); shift ;;
  esac
done
callgrind_args=${PROFILE_CALLGRIND_ARGS:---rounds 2000 --stream 20000 --big-rounds 10 --idle 200 --seconds 2}
for tool in perf valgrind python3; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is needed (scripts/deps.sh does not install it)" >&2; exit 2; }
done
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target e2e_bench -j 4 >/dev/null
bench=$PWD/build/default/bench/e2e/e2e_bench
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
events=raw_syscalls:sys_enter,syscalls:sys_enter_*  # all calls, and each by name
set -f  # the events' * is perf's, not a file name pattern

# perf stat for one side: its events start disabled and follow the harness's marks.
perf_side() {  # name
  echo "env QOR_E2E_PERF_CTL=$out/$1.ctl QOR_E2E_PERF_ACK=$out/$1.ack perf stat -x , -o $out/$1.perf -e $events" \
    "--control fifo:$out/$1.ctl,$out/$1.ack -D -1 --"
}

IFS=, read -r -a row_list <<<"$rows"
IFS=, read -r -a figure_list <<<"$figures"
IFS=, read -r -a transport_list <<<"$transports"
for t in "${transport_list[@]}"; do
  for row in "${row_list[@]}"; do
    for figure in "${figure_list[@]}"; do
      dir=$out/$t.$row.$figure
      mkdir -p "$dir/cg"
      rm -f "$out"/{client,server}.{ctl,ack,perf}
      mkfifo "$out/client.ctl" "$out/client.ack" "$out/server.ctl" "$out/server.ack"
      common=(--runs 1 --rows "$row" --figures "$figure" --transports "$t" --profile 1)
      # CPU time and context switches as the library runs, without a tool.
      timeout --kill-after=10 900 "$bench" "${common[@]}" "${extra[@]}" >"$dir/usage.md" 2>"$dir/usage.err" ||
        { cat "$dir/usage.err" >&2; exit 1; }
      # The system calls. The client's perf counts its children too: the server's own perf is taken
      # off below.
      # shellcheck disable=SC2046
      timeout --kill-after=10 900 $(perf_side client) "$bench" "${common[@]}" --server-prefix "$(perf_side server)" \
        "${extra[@]}" >"$dir/perf.md" 2>"$dir/perf.err" || { cat "$dir/perf.err" >&2; exit 1; }
      cp "$out/client.perf" "$dir/client.perf"
      cp "$out/server.perf" "$dir/server.perf"
      # shellcheck disable=SC2086
      QorTransportBusyPollUs=${QorTransportBusyPollUs:-0} timeout --kill-after=10 1800 \
        valgrind --tool=callgrind --callgrind-out-file="$dir/cg/client.%p" "$bench" "${common[@]}" $callgrind_args \
        --server-prefix "valgrind --tool=callgrind --callgrind-out-file=$dir/cg/server.%p" "${extra[@]}" \
        >"$dir/callgrind.md" 2>"$dir/callgrind.err" || { tail -20 "$dir/callgrind.err" >&2; exit 1; }
    done
  done
done

python3 - "$out" "$events" <<'EOF'
import glob, os, re, sys

out = sys.argv[1]
ALL_CALLS = sys.argv[2].split(",")[0]
ALLOCATORS = {"malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign",
              "__libc_malloc", "__libc_calloc", "__libc_realloc", "__libc_memalign"}

def usage(path):
    """The harness's profile table: (row name, requests, [client cpu, server cpu, 4 switch counts])."""
    lines = open(path).read().splitlines()
    for i, line in enumerate(lines):
        if line.startswith("| row | figure | requests |"):
            cells = [c.strip() for c in lines[i + 2].strip("|").split("|")]
            return cells[0], float(cells[2]), [float(c) for c in cells[3:]]
    raise SystemExit(f"no profile table in {path}")

def perf_counts(path):
    """Every counted event of one perf stat: its name (a system call's without the prefix) -> count."""
    counts = {}
    for line in open(path):
        parts = line.strip().split(",")
        if len(parts) > 2 and parts[0].replace(".", "").isdigit():
            counts[parts[2].replace("syscalls:sys_enter_", "")] = float(parts[0])
    return counts

def top_calls(counts, requests, n=3):
    named = sorted(((v, k) for k, v in counts.items() if k != ALL_CALLS and v > 0), reverse=True)[:n]
    return ", ".join(f"{k} {v / requests:.4f}" for v, k in named) or "-"

def callgrind(pattern):
    """Instructions and allocator calls over the numbered dumps (the marked parts) of one side."""
    instructions = allocations = 0
    dumps = [f for f in glob.glob(pattern) if re.search(r"\.\d+\.\d+$", f)]
    for path in dumps:
        names, callee = {}, None
        for line in open(path, errors="replace"):
            if line.startswith("summary:"):
                instructions += int(line.split()[1])
            elif line.startswith(("fn=", "cfn=")):
                m = re.match(r"c?fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
                if m:
                    if m.group(2) is not None:
                        names[m.group(1)] = m.group(2)
                    name = names.get(m.group(1), "")
                else:
                    name = line.split("=", 1)[1].strip()
                callee = name if line.startswith("cfn=") else None
            elif line.startswith("calls=") and callee is not None:
                if callee.split("'")[0] in ALLOCATORS:
                    allocations += int(line[6:].split()[0])
    return instructions, allocations, len(dumps)

tables = {}
for d in sorted(glob.glob(os.path.join(out, "*.*.*"))):
    if not os.path.isdir(d):
        continue
    t, row, figure = os.path.basename(d).split(".", 2)
    name, requests, used = usage(os.path.join(d, "usage.md"))
    _, cg_requests, _ = usage(os.path.join(d, "callgrind.md"))
    _, perf_requests, _ = usage(os.path.join(d, "perf.md"))
    server_calls = perf_counts(os.path.join(d, "server.perf"))
    both = perf_counts(os.path.join(d, "client.perf"))
    # perf's own calls make a difference below zero possible where the client made next to none.
    client_calls = {k: max(0.0, v - server_calls.get(k, 0)) for k, v in both.items()}
    sides = []
    for side, calls, cpu, voluntary, involuntary in (("client", client_calls, used[0], used[2], used[3]),
                                                     ("server", server_calls, used[1], used[4], used[5])):
        ir, allocs, dumps = callgrind(os.path.join(d, "cg", side + ".*"))
        sides.append((side, ir / cg_requests if dumps else float("nan"), allocs / cg_requests if dumps else float("nan"),
                      calls.get(ALL_CALLS, float("nan")) / perf_requests, top_calls(calls, perf_requests), voluntary,
                      involuntary, cpu))
    tables.setdefault(t, []).append((int(row), name, figure, requests, cg_requests, perf_requests, sides))

for t, entries in tables.items():
    entries.sort(key=lambda e: (e[0], e[2]))
    label = "TCP loopback" if t == "tcp" else "local socket"
    print(f"\n### {label}: per request of each side, over each figure's measured part\n")
    print("| row | figure | side | instructions | allocations | system calls | the most frequent | "
          "voluntary switches | involuntary switches | CPU us |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row, name, figure, requests, cg_requests, perf_requests, sides in entries:
        for side, ir, allocs, calls, top, voluntary, involuntary, cpu in sides:
            print(f"| {row}. {name} | {figure} | {side} | {ir:,.0f} | {allocs:.2f} | {calls:.3f} | {top} | "
                  f"{voluntary:.4f} | {involuntary:.4f} | {cpu:.3f} |")
    print("\nRequests: messages of a stream for extended responses and pushes, the measured round "
          "trips (after the warm-up) for latency. One run each, in the order above: instructions and "
          f"allocations under callgrind over {', '.join(f'{e[4]:.0f}' for e in entries)} requests; system calls "
          f"under perf over {', '.join(f'{e[5]:.0f}' for e in entries)}; context switches and CPU time without "
          f"a tool over {', '.join(f'{e[3]:.0f}' for e in entries)}.")
EOF
