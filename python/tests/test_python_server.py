"""The Python Server, called by the C++ client (qorrpc) and by the Python clients."""

from __future__ import annotations

import asyncio
import json
import os
import queue
import select
import socket
import threading
import time
import unittest
import warnings
from collections.abc import AsyncIterator, Iterator
from typing import TYPE_CHECKING, Any

import qormarshal as q
from support import Process, qorrpc, qorrpc_path, scratch_dir


def make_server(address: str, **options: Any) -> tuple[q.Server, queue.Queue[str]]:
    server = q.Server(address, discovery=True, **options)
    notes: queue.Queue[str] = queue.Queue()

    @server.request("add")
    def add(a: int, b: int) -> int:
        return a + b

    @server.request("echo")
    def echo(value: Any) -> Any:
        return value

    @server.request("scale", description="x times times")
    def scale(x: float, times: int = 2) -> float:
        return x * times

    @server.request("boom")
    def boom() -> None:
        raise ValueError("no luck")

    @server.request("refuse")
    def refuse(code: int, message: str) -> None:
        raise q.RemoteError(code, message)

    @server.request("slow")
    async def slow(ms: int) -> dict[str, int]:
        await asyncio.sleep(ms / 1000)
        return {"slept": ms}

    @server.request("whoami", with_session=True)
    def whoami(session: q.Session) -> int:
        return session.id

    @server.notification("note")
    def note(text: str) -> None:
        notes.put(text)

    @server.extended_request("countdown")
    def countdown(responder: q.ExtendedResponder, n: int) -> Iterator[int]:
        """n, n - 1, ..., 0

        (A docstring's first line is the description.)
        """
        yield from range(n, -1, -1)

    @server.extended_request("ticker")
    async def ticker(responder: q.ExtendedResponder, n: int, ms: int) -> AsyncIterator[int]:
        for i in range(n):
            yield i
            await asyncio.sleep(ms / 1000)
        raise q.RemoteError(5, "ticker ran out")

    @server.extended_request("threaded")
    def threaded(responder: q.ExtendedResponder, n: int) -> None:
        threading.Thread(target=lambda: [responder.send(i) for i in range(n)]).start()

    @server.on_session_start
    def welcome(session: q.Session) -> None:
        session.push("welcome", {"session": session.id})

    server.start()
    return server, notes


# (qorrpc arguments, exit status, standard output or the start of standard error)
CPP_CLIENT_CASES = [
    (["call", "add", "2", "3"], 0, "5"),
    (["call", "scale", "1.5"], 0, "3.0"),
    (["call", "scale", "2", "3"], 0, "6"),
    (["call", "echo", '{"a":[1,null,"\\u0000"]}', "--compact"], 0, '{"a":[1,null,"\\u0000"]}'),
    (["call", "slow", "20", "--compact"], 0, '{"slept":20}'),
    (["call", "nosuch"], 1, "qorrpc: error -10002: Unknown request\n  original request: {\"id\":"),
    (["call", "note", "x"], 1, "qorrpc: error -10002: Handler exists but does not provide a response."),
    (["call", "add", "1"], 1, "qorrpc: error -10003: Expected 2 parameters, got 1 , for: add"),
    (["call", "scale"], 1, "qorrpc: error -10003: Expected 1 to 2 parameters, got 0 , for: scale"),
    (["call", "add", "1", "x"], 1, "qorrpc: error -10004: Argument 2 expected convertible to integer found string"),
    (["call", "add", "1", "true"], 1, "qorrpc: error -10004: Argument 2 expected convertible to integer found boolean"),
    (["call", "boom"], 1, "qorrpc: error -10000: Got Python exception 'ValueError: no luck'"),
    (["call", "refuse", "42", "nope"], 1, "qorrpc: error 42: nope"),
    (["stream", "countdown", "3", "--count", "4"], 0, "3\n2\n1\n0"),
    (["stream", "ticker", "2", "1"], 1, "qorrpc: error 5: ticker ran out"),
    (["stream", "threaded", "3", "--count", "3"], 0, "0\n1\n2"),
    (["stream", "countdown", "x"], 1, "qorrpc: error -10004: Argument 1 expected convertible to integer found string"),
]


# The cases run once per transport, in the subclasses only.
if TYPE_CHECKING:
    _Base = unittest.TestCase
else:
    _Base = object


class PythonServerCases(_Base):
    address: str

    def listen_address(self) -> str:
        raise NotImplementedError

    def setUp(self) -> None:
        self.server, self.notes = make_server(self.listen_address())
        self.addCleanup(self.server.close)
        self.address = self.server.address

    def test_cpp_client_every_kind_and_error(self) -> None:
        qorrpc_path()
        for args, code, expected in CPP_CLIENT_CASES:
            with self.subTest(args=args):
                run = qorrpc(args[0], self.address, *args[1:])
                self.assertEqual(run.code, code, run.err)
                if code == 0:
                    self.assertEqual(run.out.strip(), expected)
                else:
                    self.assertTrue(run.err.startswith(expected), run.err)

    def test_cpp_client_notification_and_pushes(self) -> None:
        run = qorrpc("notify", self.address, "note", "hello")
        self.assertEqual(run.code, 0, run.err)
        self.assertEqual(self.notes.get(timeout=10), "hello")
        run = qorrpc("notify", self.address, "note", "1", "2")  # wrong count: dropped, never answered
        self.assertEqual(run.code, 0, run.err)

        listener = Process(self, [qorrpc_path(), "listen", self.address, "tick", "welcome", "--count", "3", "--timeout", "10s"])
        deadline = time.monotonic() + 10
        while not self.server.sessions and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertEqual(self.server.push("tick", {"seq": 1}), 1)
        self.server.sessions[0].push("tick", {"seq": 2})
        self.assertEqual(listener.proc.wait(10), 0, listener.err)
        lines = [listener.wait_for_line(""), listener.wait_for_line(""), listener.wait_for_line("")]
        self.assertTrue(lines[0].startswith("welcome "), lines)
        self.assertEqual([json.loads(line.split(" ", 1)[1]) for line in lines[1:]], [[{"seq": 1}], [{"seq": 2}]])
        self.assertTrue(self.notes.empty())

    def test_python_clients(self) -> None:
        pushes: queue.Queue[Any] = queue.Queue()
        with q.Client(self.address, timeout=10, push_handlers={"welcome": pushes.put, "tick": pushes.put}) as client:
            session_id = pushes.get(timeout=10)["session"]
            self.assertEqual(client.call("whoami"), session_id)
            self.assertEqual(client.call("echo", None), None)
            with self.assertRaises(q.RemoteError) as caught:
                client.call("boom")
            self.assertEqual(caught.exception.code, q.HANDLER_EXCEPTION)
            self.assertEqual(caught.exception.original_request, f'{{"id":{_last_id(caught.exception)},"method":"boom","params":[]}}')
            with client.stream("ticker", 3, 1) as responses:
                self.assertEqual([next(responses) for _ in range(3)], [0, 1, 2])
                with self.assertRaises(q.RemoteError):
                    next(responses)
            client.notify("note", "python")
            self.assertEqual(self.notes.get(timeout=10), "python")
            self.server.push("tick", 7)
            self.assertEqual(pushes.get(timeout=10), 7)

            @client.on_push("reentrant")
            def reentrant() -> None:
                try:
                    client.call("add", 1, 1)
                except RuntimeError as e:
                    pushes.put(e)

            self.server.push("reentrant")
            self.assertIsInstance(pushes.get(timeout=10), RuntimeError)
            self.assertEqual(client.call("add", 1, 1), 2)

        async def concurrent() -> list[Any]:
            async with await q.AsyncClient.connect(self.address, timeout=10) as c:
                # The slow requests wait together on the server's loop, not one after the other.
                return await asyncio.gather(*(c.call("slow", 200) for _ in range(20)))

        started = time.monotonic()
        self.assertEqual(asyncio.run(concurrent()), [{"slept": 200}] * 20)
        self.assertLess(time.monotonic() - started, 3)

    def test_discovery_from_annotations_and_names(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            methods = {entry["method"]: entry for entry in client.call(q.DISCOVERY_METHOD)}
        self.assertEqual(list(methods), sorted(methods))
        self.assertEqual(
            methods["scale"],
            {"method": "scale", "kind": "request", "paramCount": 2, "params": ["number", "integer"],
             "paramNames": ["x", "times"], "result": "number", "description": "x times times"},
        )  # fmt: skip
        self.assertEqual(methods["countdown"]["kind"], "extendedRequest")
        self.assertEqual((methods["countdown"]["paramNames"], methods["countdown"]["description"]), (["n"], "n, n - 1, ..., 0"))
        self.assertEqual((methods["note"]["kind"], methods["note"]["params"]), ("notification", ["string"]))
        self.assertEqual((methods["echo"]["params"], methods["whoami"]["paramCount"]), (["any"], 0))
        self.assertEqual((methods["slow"]["result"], methods["boom"]["result"]), ("object", "null"))
        self.assertNotIn("result", methods["countdown"])
        self.assertEqual(methods[q.DISCOVERY_METHOD]["paramCount"], 0)
        run = qorrpc("methods", self.address)
        self.assertEqual(run.code, 0, run.err)
        rows = {line.split()[0]: line for line in run.out.splitlines()[1:]}
        self.assertRegex(rows["scale"], r"^scale\s+request\s+2\s+number, integer\s+x times times$")
        self.assertRegex(rows["add"], r"^add\s+request\s+2\s+integer, integer")
        run = qorrpc("methods", self.address, "scale")  # one method: its parameters by name
        self.assertEqual(run.code, 0, run.err)
        self.assertRegex(run.out, r"1\. x\s+number\n\s+2\. times\s+integer\nresult\s+number\n")
        run = qorrpc("stream", self.address, "add", "1", "2")  # the wrong command: told at once
        self.assertEqual(run.code, 2, run.err)
        self.assertIn("use qorrpc call", run.err)

    def test_finite_streams_are_collected(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            self.assertEqual(client.collect("countdown", 5, count=3), [5, 4, 3])
            self.assertEqual(client.collect("countdown", 5, until=2), [5, 4, 3])
            self.assertEqual(client.collect("countdown", 3, quiet=0.3), [3, 2, 1, 0])
            with client.stream("ticker", 3, 1) as responses:
                self.assertEqual(next(responses), 0)
                with self.assertRaises(q.RemoteError) as caught:
                    responses.collect(quiet=5)
                self.assertEqual(caught.exception.collected, [1, 2])  # type: ignore[attr-defined]
            with self.assertRaises(ValueError):
                client.collect("countdown", 3)
            self.assertEqual(client.call("add", 1, 1), 2)

        async def over_asyncio() -> list[Any]:
            async with await q.AsyncClient.connect(self.address, timeout=10) as c:
                return await c.collect("countdown", 2, quiet=0.3)

        self.assertEqual(asyncio.run(over_asyncio()), [2, 1, 0])

    def test_messages_over_the_limit_are_refused_at_the_sender(self) -> None:
        with q.Client(self.address, timeout=10, max_message_bytes=1000) as client:
            with self.assertRaises(q.MessageTooLargeError) as caught:
                client.call("echo", "x" * 1000)
            self.assertRegex(
                str(caught.exception),
                r"^error -10009: a message of \d+ bytes exceeds max_message_bytes \(1000, as QorTransportMaxMessageBytes\)$",
            )
            self.assertEqual((caught.exception.code, caught.exception.limit), (q.MESSAGE_TOO_LARGE, 1000))
            with self.assertRaises(q.MessageTooLargeError):
                client.notify("note", "x" * 1000)
            self.assertEqual(client.call("echo", "fits"), "fits")  # the connection goes on
        self.assertTrue(self.notes.empty())

    @unittest.skipUnless(hasattr(os, "fork"), "no fork()")
    def test_a_client_in_a_forked_child_refuses_instead_of_hanging(self) -> None:
        with q.Client(self.address, timeout=10) as client:
            self.assertEqual(client.call("add", 1, 2), 3)
            read_end, write_end = os.pipe()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
                pid = os.fork()
            if pid == 0:  # the child: report and leave at once, whatever happens
                try:
                    try:
                        client.call("add", 1, 2)
                        report = b"returned"
                    except RuntimeError as e:
                        report = str(e).encode()
                    os.write(write_end, report)
                finally:
                    os._exit(0)
            os.close(write_end)
            try:
                ready, _, _ = select.select([read_end], [], [], 10)
                report = os.read(read_end, 1000) if ready else b"no answer within 10 s"
            finally:
                os.close(read_end)
                if not ready:
                    os.kill(pid, 9)
                os.waitpid(pid, 0)
            self.assertEqual(report, b"a client cannot be used in a child process made by fork(): connect anew there")
            self.assertEqual(client.call("add", 2, 2), 4)  # the parent's goes on

    def test_session_refused_and_closed(self) -> None:
        @self.server.on_session_start
        def refuse(session: q.Session) -> bool:
            return False

        with self.assertRaises(q.ConnectionTerminatedError):
            with q.Client(self.address, timeout=10) as client:
                client.call("add", 1, 2)


def _last_id(error: q.RemoteError) -> int:
    return int(json.loads(error.original_request or "{}")["id"])


class TCPPythonServerTest(PythonServerCases, unittest.TestCase):
    def listen_address(self) -> str:
        return "127.0.0.1:0"


class LocalPythonServerTest(PythonServerCases, unittest.TestCase):
    def listen_address(self) -> str:
        return os.path.join(scratch_dir(self), "py.sock")


class ServerLimitsTest(unittest.TestCase):
    def test_local_socket_in_use_is_refused_and_a_stale_one_reused(self) -> None:
        path = os.path.join(scratch_dir(self), "s.sock")
        server, _ = make_server(path)
        self.addCleanup(server.close)
        with self.assertRaises(OSError):
            make_server(path)
        with q.Client(path, timeout=10) as client:
            self.assertEqual(client.call("add", 1, 2), 3)  # the first server still has it
        server.close()
        stale = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        stale.bind(path)  # a socket file nobody listens on, as a killed server leaves it
        stale.close()
        again, _ = make_server(path)
        self.addCleanup(again.close)
        with q.Client(path, timeout=10) as client:
            self.assertEqual(client.call("add", 2, 2), 4)
        with open(os.path.join(os.path.dirname(path), "file"), "w") as f:
            f.write("x")
        with self.assertRaises(FileExistsError):
            make_server(f.name)

    def test_stream_that_outgrows_its_buffer_fails_instead_of_growing(self) -> None:
        server, _ = make_server("127.0.0.1:0")
        self.addCleanup(server.close)
        with q.Client(server.address, timeout=10, stream_buffer=5) as client:
            with client.stream("countdown", 50) as responses:
                # Answered in order on one connection: the whole countdown came before this.
                self.assertEqual(client.call("add", 1, 1), 2)
                with self.assertRaises(q.StreamOverflowError):
                    next(responses)
                with self.assertRaises(StopIteration):
                    next(responses)
            with client.stream("countdown", 4) as responses:
                self.assertEqual(client.call("add", 1, 1), 2)
                self.assertEqual([next(responses) for _ in range(5)], [4, 3, 2, 1, 0])

    def test_oversized_frame_closes_the_session_and_bad_calls_are_dropped(self) -> None:
        server, _ = make_server("127.0.0.1:0", max_message_bytes=64)
        self.addCleanup(server.close)
        with q.Client(server.address, timeout=10) as client:
            self.assertEqual(client.call("add", 1, 2), 3)
            with self.assertRaises(q.ConnectionTerminatedError):
                client.call("echo", "x" * 100)

        async def raw() -> list[bytes]:
            host, port = server.address.rsplit(":", 1)
            reader, writer = await asyncio.open_connection(host, int(port))
            for body in (b'{"id":1.0,"method":"add","params":[1,2]}', b'{"id":2,"method":"add","params":{}}', b"[1]", b"{"):
                writer.write(len(body).to_bytes(4, "big") + body)
            writer.write(q.wire.encode(q.wire.request("add", [2, 2], 3)))
            got: list[bytes] = []
            while len(got) < 2:
                got.append(await asyncio.wait_for(q.wire.read_body(reader, 1 << 20), 10))
            writer.close()
            return got

        welcome, answer = asyncio.run(raw())
        self.assertEqual(q.wire.decode(welcome)["method"], "welcome")  # type: ignore[index]
        self.assertEqual(answer, b'{"id":3,"result":4}\x00')


if __name__ == "__main__":
    unittest.main()
