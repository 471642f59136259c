"""The Python clients against the C++ demo server (qorrpc serve), over TCP and a local socket."""

from __future__ import annotations

import asyncio
import os
import threading
import time
import unittest
from typing import TYPE_CHECKING, Any

import qormarshal as q
from support import Process, demo_server, scratch_dir

# (call, code, message) of every error the demo server answers with.
ERROR_CASES: list[tuple[tuple[Any, ...], int, str]] = [
    (("nosuch",), q.UNKNOWN_REQUEST, "Unknown request"),
    (("note", "x"), q.UNKNOWN_REQUEST, "Handler exists but does not provide a response."),
    (("add", 1), q.PARAMETER_COUNT, "Expected 2 parameters, got 1 , for: add"),
    (("add", 1, "x"), q.ARGUMENT_CONVERSION, "Argument 2 expected convertible to long long found qorcore::UTF8String"),
    (("fail", 7, "boom"), 7, "boom"),
    (("add", 2**63 - 1, 1), 1, "integer overflow"),
]


# The cases run once per transport, in the subclasses only.
if TYPE_CHECKING:
    _Base = unittest.TestCase
else:
    _Base = object


class DemoServerCases(_Base):
    """Cases run once per transport; subclasses start the server."""

    server: Process
    address: str

    def start_server(self) -> None:
        raise NotImplementedError

    def setUp(self) -> None:
        self.start_server()

    def test_requests_and_every_error_reply(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            self.assertEqual(client.call("add", 2, 3), 5)
            value = {"a": [1, 2.5, None, True], "t": "é\u0000\u2028"}
            self.assertEqual(client.call("echo", value), value)
            for call, code, message in ERROR_CASES:
                with self.subTest(call=call):
                    with self.assertRaises(q.RemoteError) as caught:
                        client.call(*call)
                    self.assertEqual((caught.exception.code, caught.exception.message), (code, message))
                    self.assertIn(f'"method":"{call[0]}"', caught.exception.original_request or "")

    def test_notification_reaches_the_server(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            client.notify("note", "from python")
            self.assertEqual(self.server.wait_for_line("note: "), "from python")
            client.notify("nosuch", 1)  # never answered, also not with an error
            self.assertEqual(client.call("add", 1, 1), 2)

    def test_stream_until_enough_then_completed(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            with client.stream("countdown", 3, 5) as responses:
                self.assertEqual([next(responses) for _ in range(4)], [3, 2, 1, 0])
            with client.stream("countdown", 100, 1) as responses:
                self.assertEqual(next(responses), 100)
            # Completed: the rest of that countdown is dropped, calls go on.
            self.assertEqual(client.call("add", 1, 2), 3)

    def test_stream_errors(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            with client.stream("countdown", "x", 1) as responses:
                with self.assertRaises(q.RemoteError) as caught:
                    next(responses)
                self.assertEqual(caught.exception.code, q.ARGUMENT_CONVERSION)
                self.assertIsNone(caught.exception.original_request)
            with client.stream("countdown", -1, 1) as responses:
                with self.assertRaises(q.RemoteError) as caught:
                    next(responses)
                self.assertEqual(caught.exception.code, 1)
            # An unknown method answers nothing at all: the idle deadline ends the wait.
            with client.stream("nosuch", timeout=0.3) as responses:
                with self.assertRaises(q.CallTimeoutError):
                    next(responses)

    def test_pushes_from_the_start_of_the_session(self) -> None:
        welcomed = threading.Event()
        ticks: list[int] = []
        seen = threading.Condition()

        def tick(t: dict[str, object]) -> None:
            with seen:
                ticks.append(int(t["seq"]))  # type: ignore[call-overload]
                seen.notify_all()

        handlers = {"welcome": lambda w: welcomed.set(), "tick": tick}
        with q.Client(self.address, push_handlers=handlers) as client:
            self.assertTrue(welcomed.wait(10))
            with seen:
                self.assertTrue(seen.wait_for(lambda: len(ticks) >= 2, 10))
            self.assertEqual(ticks, sorted(ticks))
            client.remove_push_handler("tick")

    def test_deadline(self) -> None:
        with q.Client(self.address, timeout=0.2) as client:
            started = time.monotonic()
            with self.assertRaises(q.CallTimeoutError) as caught:
                client.call("sleep", 5000)
            self.assertIsInstance(caught.exception, TimeoutError)
            self.assertEqual(caught.exception.code, q.TIMEOUT)
            self.assertLess(time.monotonic() - started, 4)
            self.assertEqual(client.call("sleep", 10, timeout=10), {"slept": 10})

    def test_server_gone_fails_what_waits(self) -> None:
        client = q.Client(self.address, timeout=10)
        self.addCleanup(client.close)
        results: list[BaseException] = []

        def wait() -> None:
            try:
                client.call("sleep", 60000)
            except BaseException as e:
                results.append(e)

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.2)
        self.server.kill()
        waiter.join(10)
        self.assertFalse(waiter.is_alive())
        self.assertIsInstance(results[0], q.ConnectionTerminatedError)
        self.assertEqual(results[0].code, q.CONNECTION_TERMINATED)  # type: ignore[attr-defined]
        with self.assertRaises(q.ConnectionTerminatedError):
            client.call("add", 1, 2)

    def test_async_client(self) -> None:
        async def main() -> None:
            welcomed = asyncio.Event()

            async def welcome(w: dict[str, object]) -> None:
                welcomed.set()

            async with await q.AsyncClient.connect(self.address, timeout=10, push_handlers={"welcome": welcome}) as c:
                await asyncio.wait_for(welcomed.wait(), 10)
                results = await asyncio.gather(*(c.call("add", i, i) for i in range(50)))
                self.assertEqual(results, [2 * i for i in range(50)])
                with self.assertRaises(q.RemoteError) as caught:
                    await c.call("nosuch")
                self.assertEqual(caught.exception.code, q.UNKNOWN_REQUEST)
                with self.assertRaises(q.CallTimeoutError):
                    await c.call("sleep", 5000, timeout=0.1)
                await c.notify("note", "async")
                got = []
                async with c.stream("countdown", 2, 1) as s:
                    async for value in s:
                        got.append(value)
                        if value == 0:
                            break
                self.assertEqual(got, [2, 1, 0])

        asyncio.run(main())
        self.assertEqual(self.server.wait_for_line("note: "), "async")


class TCPDemoServerTest(DemoServerCases, unittest.TestCase):
    def start_server(self) -> None:
        self.server, self.address = demo_server(self, "--tick-ms", "50")


class LocalDemoServerTest(DemoServerCases, unittest.TestCase):
    def start_server(self) -> None:
        path = os.path.join(scratch_dir(self), "demo.sock")
        self.server, self.address = demo_server(self, "--socket", path, "--tick-ms", "50")


if __name__ == "__main__":
    unittest.main()
