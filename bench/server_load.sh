#!/usr/bin/env bash
# Load figures of the gateway frame (GET /v1/models with the token) beside a
# Beast hello-world built the same way: wrk over HTTP/1.1, 64 connections,
# 2 client threads, loopback; ROUNDS alternating runs of DURATION each, the
# medians printed (a shared machine is noisy). Then h2load over HTTP/2 for
# the gateway alone. Needs wrk, h2load and ./scripts/build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/release/bench"
token="kv-$(printf '0%.0s' {1..48})"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-3}"
results="$(mktemp)"
trap 'rm -f "$results"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# One wrk run; appends "name rps p50_us p99_us cpu_us_per_request".
measure() {
    local name="$1" program="$2" path="$3"
    local port; port="$(free_port)"
    "$bin/$program" "$port" & local pid=$!
    sleep 0.5
    local t0; t0="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    local out; out="$(wrk -t2 -c64 -d"$duration" --latency -H "x-api-key: $token" "http://127.0.0.1:$port$path")"
    local t1; t1="$(awk '{print $14 + $15}' "/proc/$pid/stat")"
    kill "$pid"; wait "$pid" || true
    python3 - "$name" "$t0" "$t1" "$(getconf CLK_TCK)" >>"$results" <<PY
import re, sys
out = """$out"""
name, t0, t1, hz = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
def us(s):
    v, unit = re.match(r"([\d.]+)(us|ms|s)", s).groups()
    return float(v) * {"us": 1, "ms": 1000, "s": 1e6}[unit]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
reqs = int(re.search(r"(\d+) requests in", out).group(1))
p50 = us(re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1))
p99 = us(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
print(name, rps, p50, p99, (t1 - t0) / hz * 1e6 / reqs)
PY
}

for ((i = 0; i < rounds; i++)); do
    measure hello hello_server /
    measure gateway gateway_server /v1/models
done

python3 - "$results" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *vals = line.split()
    rows.setdefault(name, []).append([float(v) for v in vals])
print(f"{'server':10} {'runs':>4} {'req/s':>10} {'p50 us':>8} {'p99 us':>8} {'cpu us/req':>10}  (medians)")
for name, vals in rows.items():
    med = [statistics.median(col) for col in zip(*vals)]
    print(f"{name:10} {len(vals):>4} {med[0]:>10.0f} {med[1]:>8.0f} {med[2]:>8.0f} {med[3]:>10.1f}")
PY

port="$(free_port)"
"$bin/gateway_server" "$port" & pid=$!
sleep 0.5
echo "gateway over HTTP/2 (h2load, 64 connections, 1 stream each):"
h2load -t2 -c64 -m1 -D"${duration%s}" -H "x-api-key: $token" "http://127.0.0.1:$port/v1/models" \
    | grep -E 'finished in|requests:|time for request'
kill "$pid"; wait "$pid" || true
