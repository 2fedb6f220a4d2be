#!/usr/bin/env python3
"""What a request costs through the Python client (clients/python), against
the sidecar on the in-memory stand-in: one at a time (a round trip each),
and in bursts of growing size (pipelined), so that a cost that grows with
the number of requests in flight shows as a growing time per request.

    bench/python_client.py [BUILD_DIR]      (default: build/default)
"""

from __future__ import annotations

import asyncio
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "clients", "python", "src"))

from sidecar_client import SidecarClient  # noqa: E402
from sidecar_client.aio import AsyncSidecarClient  # noqa: E402

BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "default")
SIDECAR = os.path.join(BUILD, "sidecar_on_substitute")
if not os.path.exists(SIDECAR):
    SIDECAR = os.path.join(BUILD, "sidecar")
ROUND_TRIPS = 2000
BURSTS = (1000, 4000, 16000)


def per_request(seconds: float, count: int) -> str:
    return f"{seconds / count * 1e6:7.1f} us"


def synchronous() -> None:
    with SidecarClient.start(SIDECAR, request_timeout=None) as client:
        start = time.perf_counter()
        for _ in range(ROUND_TRIPS):
            client.hello()
        print(f"sync    one at a time       {per_request(time.perf_counter() - start, ROUND_TRIPS)}")
        with ThreadPoolExecutor(32) as pool:
            for count in BURSTS:
                start = time.perf_counter()
                list(pool.map(lambda _: client.hello(), range(count)))
                print(f"sync    {count:6d} from 32 threads {per_request(time.perf_counter() - start, count)}")


async def asynchronous() -> None:
    async with await AsyncSidecarClient.start(SIDECAR, request_timeout=None) as client:
        start = time.perf_counter()
        for _ in range(ROUND_TRIPS):
            await client.hello()
        print(f"asyncio one at a time       {per_request(time.perf_counter() - start, ROUND_TRIPS)}")
        for count in BURSTS:
            start = time.perf_counter()
            await asyncio.gather(*(client.hello() for _ in range(count)))
            print(f"asyncio {count:6d} gathered        {per_request(time.perf_counter() - start, count)}")


if __name__ == "__main__":
    print(f"{SIDECAR}, Python {sys.version.split()[0]}, per request:")
    synchronous()
    asyncio.run(asynchronous())
