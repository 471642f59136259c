"""Round trips of the Python clients beside the C++ client, against one qorrpc serve.

usage: python3 python/bench/roundtrip.py QORRPC [--requests N] [--runs R]

Prints, per client and in-flight count, the median over R runs of requests per second and its
ratio to the C++ client's (qorrpc bench) in the same run.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import time

try:
    import qormarshal
except ImportError:  # not installed: the source tree beside this script
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src"))
    import qormarshal


def python_blocking(address: str, requests: int) -> float:
    with qormarshal.Client(address, timeout=30) as client:
        client.call("add", 1, 2)
        started = time.perf_counter()
        for _ in range(requests):
            client.call("add", 1, 2)
        return requests / (time.perf_counter() - started)


def python_async(address: str, requests: int, in_flight: int) -> float:
    async def run() -> float:
        async with await qormarshal.AsyncClient.connect(address, timeout=30) as client:
            await client.call("add", 1, 2)
            left = requests

            async def worker() -> None:
                nonlocal left
                while left > 0:
                    left -= 1
                    await client.call("add", 1, 2)

            started = time.perf_counter()
            await asyncio.gather(*(worker() for _ in range(in_flight)))
            return requests / (time.perf_counter() - started)

    return asyncio.run(run())


def cpp(qorrpc: str, address: str, requests: int, in_flight: int) -> float:
    out = subprocess.run(
        [qorrpc, "bench", address, "--requests", str(requests), "--in-flight", str(in_flight), "--json"],
        capture_output=True, text=True, timeout=120, check=True,
    ).stdout  # fmt: skip
    return float(json.loads(out)["throughput"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("qorrpc")
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    server = subprocess.Popen(
        [args.qorrpc, "serve", "--port", "0", "--tick-ms", "0"], stdout=subprocess.PIPE, text=True
    )
    try:
        assert server.stdout is not None
        address = server.stdout.readline().strip().removeprefix("listening on ")
        rows: list[tuple[str, int, float, float]] = []
        for in_flight in (1, 128):
            base, mine = [], []
            for _ in range(args.runs):
                base.append(cpp(args.qorrpc, address, args.requests, in_flight))
                if in_flight == 1:
                    mine.append(python_blocking(address, args.requests))
                else:
                    mine.append(python_async(address, args.requests, in_flight))
            name = "Client (blocking)" if in_flight == 1 else "AsyncClient"
            rows.append(("qorrpc bench (C++)", in_flight, statistics.median(base), 1.0))
            rows.append((name, in_flight, statistics.median(mine), statistics.median(mine) / statistics.median(base)))
        print(f"median of {args.runs} runs, {args.requests} requests of add(1, 2) each")
        print(f"{'client':<20} {'in flight':>9} {'requests/s':>12} {'vs C++':>7}")
        for name, in_flight, rate, ratio in rows:
            print(f"{name:<20} {in_flight:>9} {rate:>12.0f} {ratio:>7.2f}")
    finally:
        server.terminate()
        server.wait(10)


if __name__ == "__main__":
    main()
