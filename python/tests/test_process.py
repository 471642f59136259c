"""What a program using the package sees at its edges: its standard error, its exit."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import unittest

from support import RUN_TIMEOUT, demo_server

import qormarshal

# The children import the package the tests import (the source tree's, or the one installed).
PACKAGE_PARENT = os.path.dirname(os.path.dirname(os.path.abspath(qormarshal.__file__)))


def run_python(code: str) -> subprocess.CompletedProcess[str]:
    """A fresh interpreter running ``code`` with the package importable, logging left unconfigured."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (PACKAGE_PARENT, env.get("PYTHONPATH")) if p)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=RUN_TIMEOUT, env=env, stdin=subprocess.DEVNULL,
    )  # fmt: skip


class ProcessTest(unittest.TestCase):
    def test_handler_failures_reach_stderr_with_their_traceback(self) -> None:
        done = run_python(
            """
            import threading, qormarshal as q
            server = q.Server("127.0.0.1:0")

            @server.request("boom")
            def boom() -> None:
                raise ValueError("no luck")

            server.start()
            pushed = threading.Event()

            def tick(n):
                try:
                    raise KeyError("in the push handler")
                finally:
                    pushed.set()

            with q.Client(server.address, timeout=10, push_handlers={"tick": tick}) as client:
                try:
                    client.call("boom")
                except q.RemoteError as e:
                    print("answered", e.code)
                server.push("tick", 1)
                assert pushed.wait(10)
            server.close()
            """
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "answered -10000")
        self.assertIn("request handler for 'boom' failed\nTraceback (most recent call last):", done.stderr)
        self.assertIn("ValueError: no luck", done.stderr)
        self.assertIn("push handler for 'tick' failed\nTraceback (most recent call last):", done.stderr)
        self.assertIn("KeyError: 'in the push handler'", done.stderr)

    def test_no_pending_task_is_destroyed_at_exit(self) -> None:
        _, other = demo_server(self, "--tick-ms", "0")  # still serving at exit
        done = run_python(
            """
            import asyncio, qormarshal as q
            server = q.Server("127.0.0.1:0").start()
            lost = q.Client(server.address, timeout=10)
            kept = q.Client("OTHER", timeout=10)  # left open, its connection alive
            print(kept.call("add", 1, 2))
            server.close()  # the first client's connection is lost
            try:
                lost.call("add", 1, 2)
            except q.ConnectionTerminatedError:
                print("lost")
            """.replace("OTHER", other)
        )
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["3", "lost"])
        self.assertNotIn("Task was destroyed", done.stderr)
        self.assertNotIn("Traceback", done.stderr)


if __name__ == "__main__":
    unittest.main()
