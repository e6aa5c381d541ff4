#!/usr/bin/env bash
# Load figures of the gateway frame beside a Beast hello-world built the same
# way: 10 s, 64 connections, 2 client threads, loopback. Needs wrk and h2load
# and a release build (./scripts/build).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/release/bench"
token="kv-$(printf '0%.0s' {1..48})"
duration="${DURATION:-10s}"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

run() {  # name program path [header]
    local name="$1" program="$2" path="$3" header="${4:-}"
    local port; port="$(free_port)"
    "$bin/$program" "$port" & local pid=$!
    sleep 0.5
    echo "== $name: wrk (HTTP/1.1) GET $path"
    wrk -t2 -c64 -d"$duration" --latency ${header:+-H "$header"} "http://127.0.0.1:$port$path" \
        | grep -E 'Requests/sec|^ +(50|99)%'
    if [[ "$program" == gateway_server ]]; then
        echo "== $name: h2load (HTTP/2 prior knowledge) GET $path"
        h2load -t2 -c64 -m1 -D"${duration%s}" ${header:+-H "$header"} "http://127.0.0.1:$port$path" \
            | grep -E 'finished in|requests:|time for request'
    fi
    kill "$pid"; wait "$pid" || true
}

run "hello world" hello_server /
run "gateway" gateway_server /v1/models "x-api-key: $token"
