"""The Python endpoints against hostile and careless peers: each limit the C++ transport has."""

from __future__ import annotations

import asyncio
import logging
import os
import socket
import threading
import time
import unittest
from typing import Any

import qormarshal as q
from support import RawPeer, SilentServer, scratch_dir


def nested(depth: int) -> Any:
    """A list nested ``depth`` levels deep (``depth`` 0: a number)."""
    value: Any = 0
    for _ in range(depth):
        value = [value]
    return value


def depth_of(value: Any) -> int:
    """How deep ``value`` nests lists (each holding at most one element), without recursion."""
    depth = 0
    while isinstance(value, list):
        depth += 1
        value = value[0] if value else None
    return depth


def in_thread(function: Any, limit: float = 20.0) -> Any:
    """function() on a thread of its own, bounded: a call that never returns fails the test
    instead of hanging the suite."""
    outcome: dict[str, Any] = {}

    def run() -> None:
        try:
            outcome["value"] = function()
        except BaseException as e:
            outcome["error"] = e

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(limit)
    if thread.is_alive():
        raise AssertionError(f"still running after {limit} s")
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def wait_until(condition: Any, limit: float = 10.0) -> bool:
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return bool(condition())


class Counter:
    def __init__(self) -> None:
        self.now = 0
        self.most = 0
        self.lock = threading.Lock()

    def enter(self) -> None:
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)

    def leave(self) -> None:
        with self.lock:
            self.now -= 1


class HostileServerTest(unittest.TestCase):
    """The Python clients against servers that do not read, answer slowly or not at all."""

    def test_a_send_that_blocks_is_timed_out(self) -> None:
        server = SilentServer(self)  # accepts, never reads
        big = "x" * (32 << 20)
        with q.Client(server.address, timeout=1) as client:
            started = time.monotonic()
            with self.assertRaises(q.CallTimeoutError):
                in_thread(lambda: client.call("echo", big))
            self.assertLess(time.monotonic() - started, 10)
            with self.assertRaises(q.CallTimeoutError):
                in_thread(lambda: client.notify("note", big))

        async def over_asyncio() -> None:
            async with await q.AsyncClient.connect(server.address, timeout=1) as client:
                with self.assertRaises(q.CallTimeoutError):
                    await asyncio.wait_for(client.call("echo", big), 20)
                # What is queued for a server that does not read is bounded too.
                client.max_queued_bytes = 1 << 20
                with self.assertRaises(q.SendQueueFullError):
                    await asyncio.wait_for(client.call("echo", "y" * 1000), 20)

        asyncio.run(over_asyncio())

    def test_connect_failures_name_the_address_and_the_reason(self) -> None:
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        probe.close()  # nothing listens there now
        missing = os.path.join(scratch_dir(self), "nosuch.sock")
        silent = SilentServer(self)  # accepts, never answers a TLS handshake
        cases = [
            (f"127.0.0.1:{port}", {}, q.ConnectFailedError, ConnectionRefusedError, f"cannot connect to 127.0.0.1:{port}: connection refused"),
            (f"unix:{missing}", {}, q.ConnectFailedError, FileNotFoundError, f"cannot connect to {missing}: no such socket file"),
            (silent.address, {"ssl": True, "connect_timeout": 0.3}, q.ConnectTimeoutError, None, f"cannot connect to {silent.address}: no connection within 300 ms"),
        ]  # fmt: skip
        for address, options, error, cause, message in cases:
            with self.subTest(address):
                with self.assertRaises(error) as caught:
                    in_thread(lambda: q.Client(address, **options))
                self.assertIsInstance(caught.exception, ConnectionError)
                self.assertEqual((caught.exception.message, caught.exception.code), (message, q.CONNECTION_TERMINATED))
                if cause is not None:
                    self.assertIsInstance(caught.exception.__cause__, cause)

                async def over_asyncio() -> None:
                    await q.AsyncClient.connect(address, **options)

                with self.assertRaises(error):
                    asyncio.run(over_asyncio())

    def test_a_frame_that_never_completes_ends_the_connection(self) -> None:
        def half_a_frame(conn: socket.socket, stop: threading.Event) -> None:
            conn.recv(1 << 16)
            conn.sendall((1000).to_bytes(4, "big") + b'{"id":')  # and nothing more
            stop.wait(20)

        server = SilentServer(self, half_a_frame)
        with q.Client(server.address, timeout=10, frame_timeout=0.3) as client:
            started = time.monotonic()
            with self.assertRaises(q.ConnectionTerminatedError) as caught:
                in_thread(lambda: client.call("add", 1, 2))
            self.assertLess(time.monotonic() - started, 5)
            self.assertIn("frame_timeout, as QorTransportFrameTimeoutMs", str(caught.exception))

    def test_deep_answers_are_read_up_to_the_limit(self) -> None:
        # The answer {"id":..,"result":V} nests one level more than V.
        def answer_with(depth: int) -> Any:
            def serve(conn: socket.socket, stop: threading.Event) -> None:
                length = int.from_bytes(conn.recv(4), "big")
                request = conn.recv(length)
                id_ = int(request.split(b'"id":')[1].split(b",")[0])
                body = (b'{"id":%d,"result":' % id_) + b"[" * (depth - 1) + b"]" * (depth - 1) + b"}\0"
                conn.sendall(len(body).to_bytes(4, "big") + body)
                stop.wait(20)

            return serve

        for depth, ok in ((1000, True), (1024, True), (1025, False)):
            with self.subTest(depth=depth):
                server = SilentServer(self, answer_with(depth))
                with q.Client(server.address, timeout=2) as client:
                    if ok:
                        self.assertEqual(depth_of(client.call("echo", 1)), depth - 1)
                    else:
                        with self.assertRaises(q.CallTimeoutError):  # dropped, as the C++ client does
                            client.call("echo", 1)


class LimitsServer:
    """A Python server for the limits tests, its handlers counting what runs."""

    def __init__(self, test: unittest.TestCase, **options: Any) -> None:
        self.server = q.Server("127.0.0.1:0", **options)
        self.running = Counter()
        server = self.server

        @server.request("sleep")
        async def sleep(ms: int) -> int:
            self.running.enter()
            try:
                await asyncio.sleep(ms / 1000)
            finally:
                self.running.leave()
            return ms

        @server.request("echo")
        def echo(value: Any) -> Any:
            return value

        @server.request("refuse")
        def refuse(code: int, message: str) -> None:
            raise q.RemoteError(code, message)

        @server.request("refuse_later")
        async def refuse_later(code: int, message: str) -> None:
            raise q.RemoteError(code, message)

        @server.request("deep")
        def deep(depth: int) -> Any:
            return nested(depth)

        @server.request("blob")
        def blob(size: int) -> str:
            return "b" * size

        @server.request("exit")
        def exit_() -> None:
            raise SystemExit(3)

        @server.request("interrupt")
        def interrupt() -> None:
            raise KeyboardInterrupt

        @server.request("exit_later")
        async def exit_later() -> None:
            await asyncio.sleep(0)
            raise SystemExit(4)

        @server.request("cancelled")
        async def cancelled() -> None:
            raise asyncio.CancelledError

        @server.extended_request("values")
        def values(responder: q.ExtendedResponder, bad: bool) -> Any:
            yield 1
            yield object() if bad else 2

        server.start()
        test.addCleanup(server.close)
        self.address = server.address


class HostilePeerTest(unittest.TestCase):
    """The Python server against clients that send too much, too slowly, or what it cannot answer."""

    def test_unanswered_requests_pause_reading_and_die_with_their_session(self) -> None:
        box = LimitsServer(self)
        peer = RawPeer(self, box.address)
        for i in range(2000):
            peer.send_json({"id": i, "method": "sleep", "params": [200]})
        answered = {peer.read_reply()["id"] for _ in range(2000)}
        self.assertEqual(answered, set(range(2000)))  # nothing dropped: reading resumed
        self.assertEqual(box.running.most, q.server.DEFAULT_MAX_UNANSWERED)

        peer = RawPeer(self, box.address)
        for i in range(1500):
            peer.send_json({"id": i, "method": "sleep", "params": [60000]})
        self.assertTrue(wait_until(lambda: box.running.now == 1024))
        peer.sock.close()
        self.assertTrue(wait_until(lambda: box.running.now == 0, 5), box.running.now)

    def test_a_handler_raising_system_exit_ends_only_its_call(self) -> None:
        box = LimitsServer(self)
        with q.Client(box.address, timeout=10) as client:
            for method, text in (
                ("exit", "SystemExit: 3"),
                ("interrupt", "KeyboardInterrupt: "),
                ("exit_later", "SystemExit: 4"),
                ("cancelled", "CancelledError: "),
            ):
                with self.subTest(method):
                    with self.assertLogs("qormarshal.server", logging.ERROR):
                        with self.assertRaises(q.RemoteError) as caught:
                            client.call(method)
                    self.assertEqual(caught.exception.code, q.HANDLER_EXCEPTION)
                    self.assertEqual(caught.exception.message, f"Got Python exception '{text}'")
            self.assertEqual(client.call("echo", "still serving"), "still serving")

    def test_legal_depths_are_served_and_deeper_refused(self) -> None:
        box = LimitsServer(self)
        with q.Client(box.address, timeout=10) as client:
            # {"id":..,"method":..,"params":[V]} nests V two levels deeper: 1024 levels in all.
            for depth in (998, 1022):
                self.assertEqual(depth_of(client.call("echo", nested(depth))), depth)
            with self.assertRaises(ValueError):
                client.call("echo", nested(1023))  # refused before sending: the server would drop it
            self.assertEqual(client.call("echo", 1), 1)

        async def over_asyncio() -> Any:
            async with await q.AsyncClient.connect(box.address, timeout=10) as client:
                return await client.call("echo", nested(1000))

        self.assertEqual(depth_of(asyncio.run(over_asyncio())), 1000)
        peer = RawPeer(self, box.address)
        peer.send_body(b'{"id":1,"method":"echo","params":' + b"[" * 1024 + b"]" * 1024 + b"}\0")  # 1025 levels
        peer.send_json({"id": 2, "method": "echo", "params": [2]})
        self.assertEqual(peer.read_reply(), {"id": 2, "result": 2})  # the first was dropped

    def test_answers_that_cannot_be_encoded_become_error_replies(self) -> None:
        box = LimitsServer(self, max_message_bytes=4096)
        peer = RawPeer(self, box.address)
        cases = [
            (b'{"id":1,"method":"refuse","params":[1,"\\ud800"]}', "text that is not valid Unicode"),
            (b'{"id":2,"method":"refuse_later","params":[1,"\\udfff"]}', "text that is not valid Unicode"),
            (b'{"id":3,"method":"echo","params":["\\ud83d"]}', "text that is not valid Unicode"),
            (b'{"id":4,"method":"deep","params":[5000]}', "nested deeper than 1024 levels"),
            (b'{"id":5,"method":"blob","params":[5000]}', "bytes exceeds max_message_bytes (4096, as QorTransportMaxMessageBytes)"),
        ]
        for body, reason in cases:
            with self.subTest(body=body):
                peer.send_body(body + b"\0")
                reply = peer.read_reply()
                self.assertEqual(reply["id"], int(body.split(b":")[1].split(b",")[0]))
                self.assertEqual(reply["error"]["code"], q.HANDLER_EXCEPTION)
                self.assertIn(reason, reply["error"]["message"])
                self.assertEqual(reply["error"]["originalRequest"], body.decode() + "\0")  # as received, as in C++
        # An extended response that cannot be sent becomes an extended error response.
        with self.assertLogs("qormarshal.server", logging.ERROR):
            peer.send_json({"method": "values", "params": [True], "xid": 10})
            self.assertEqual(peer.read_reply(), {"result": 1, "xid": 10})
            error = peer.read_reply()
            peer.send_json({"id": 11, "method": "echo", "params": [11]})
            self.assertEqual(peer.read_reply(), {"id": 11, "result": 11})  # the report is written by now
        self.assertEqual((error["xid"], error["error"]["code"]), (10, q.HANDLER_EXCEPTION))
        self.assertIn("is not JSON serializable", error["error"]["message"])

    def test_a_session_that_does_not_read_is_aborted(self) -> None:
        box = LimitsServer(self, max_queued_bytes=1 << 20)
        peer = RawPeer(self, box.address)
        peer.send_json({"id": 0, "method": "echo", "params": [0]})
        self.assertEqual(peer.read_reply(), {"id": 0, "result": 0})  # the session is up; from now on it does not read
        with self.assertLogs("qormarshal.server", logging.WARNING) as logs:
            for i in range(200):
                peer.send_json({"id": i, "method": "blob", "params": [256 << 10]})
            self.assertTrue(wait_until(lambda: not box.server.sessions, 10))
        self.assertIn("max_queued_bytes", "\n".join(logs.output))
        self.assertTrue(peer.closed_within(10))

        # An answer larger than the limit still goes when nothing else waits.
        with q.Client(box.address, timeout=10) as client:
            self.assertEqual(len(client.call("blob", 2 << 20)), 2 << 20)

    def test_slow_and_endless_frames_are_closed(self) -> None:
        box = LimitsServer(self, frame_timeout=0.3, max_partial_bytes=1 << 20)
        def trickle(peer: RawPeer) -> None:
            try:
                for byte in (100).to_bytes(4, "big") + b'{"id":1,"method":"echo","params":[1]':
                    peer.sock.sendall(bytes([byte]))
                    time.sleep(0.1)
            except OSError:
                pass  # closed while trickling, as it should be

        cases: dict[str, Any] = {
            "header then silence": lambda p: p.sock.sendall((64 << 20).to_bytes(4, "big") + b"{"),
            "a trickle": trickle,
        }
        for name, send in cases.items():
            with self.subTest(name):
                peer = RawPeer(self, box.address)
                with self.assertLogs("qormarshal.server", logging.WARNING) as logs:
                    started = time.monotonic()
                    send(peer)
                    self.assertTrue(peer.closed_within(5))
                self.assertIn("frame_timeout, as QorTransportFrameTimeoutMs", "\n".join(logs.output))
                self.assertLess(time.monotonic() - started, 4)

        # Partial messages of all sessions share one budget: the second large one is refused.
        first, second = RawPeer(self, box.address), RawPeer(self, box.address)
        with self.assertLogs("qormarshal.server", logging.WARNING) as logs:
            first.sock.sendall((900 << 10).to_bytes(4, "big") + b" " * (600 << 10))
            time.sleep(0.1)
            second.sock.sendall((900 << 10).to_bytes(4, "big") + b" " * (600 << 10))
            self.assertTrue(second.closed_within(5))
        self.assertIn("max_partial_bytes, as QorTransportMaxPartialBytes", "\n".join(logs.output))
        self.assertTrue(first.closed_within(2))  # the frame timeout, not the budget

        # A session idle between frames is never closed.
        with q.Client(box.address, timeout=10) as client:
            time.sleep(0.6)
            self.assertEqual(client.call("echo", 1), 1)

    def test_a_message_of_too_many_nodes_is_refused_before_it_is_built(self) -> None:
        box = LimitsServer(self, max_message_nodes=100_000)
        peer = RawPeer(self, box.address)
        with self.assertLogs("qormarshal.server", logging.WARNING) as logs:
            peer.send_body(b'{"id":1,"method":"echo","params":[[' + b",".join([b"[]"] * 200_000) + b"]]}\0")
            peer.send_body(b'{"id":2,"method":"echo","params":["' + b"[]," * 200_000 + b'"]}\0')  # long, few nodes
            self.assertEqual(peer.read_reply()["id"], 2)  # the first was dropped; the session goes on
        self.assertIn("more than 100000 nodes (max_message_nodes, as QorMarshalMaxMessageNodes): 200008 in", logs.output[0])

    def test_repeated_reports_are_rate_limited(self) -> None:
        box = LimitsServer(self)
        peer = RawPeer(self, box.address)
        with self.assertLogs("qormarshal.server", logging.WARNING) as logs:
            for _ in range(1000):
                peer.send_body(b"[1]\0")  # not an object: dropped, reported
            peer.send_json({"id": 1, "method": "echo", "params": [1]})
            self.assertEqual(peer.read_reply(), {"id": 1, "result": 1})
            time.sleep(1.1)
            peer.send_body(b"[2]\0")
            peer.send_json({"id": 2, "method": "echo", "params": [2]})
            self.assertEqual(peer.read_reply(), {"id": 2, "result": 2})
        dropped = [line for line in logs.output if "dropped a message" in line]
        self.assertLess(len(dropped), 50)  # 5 a second (with room for a slow machine), not 1,001
        self.assertRegex(dropped[-1], r"\(\d+ more reports from here were held back\)")


if __name__ == "__main__":
    unittest.main()
