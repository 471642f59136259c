"""TLS between the Python side and the C++ side: qorrpc serve and qorrpc call, certificates made at test time."""

from __future__ import annotations

import asyncio
import shutil
import ssl
import tempfile
import threading
import unittest

import qormarshal as q
from support import Certificates, Process, demo_server, qorrpc, subject_cn
from test_python_server import make_server


class CertificatesFixture(unittest.TestCase):
    certs: Certificates
    _dir: str

    @classmethod
    def setUpClass(cls) -> None:
        cls._dir = tempfile.mkdtemp(prefix="qormarshal-cpp-tls-")
        try:
            cls.certs = Certificates(cls._dir)
        except BaseException:
            shutil.rmtree(cls._dir, True)
            raise

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls._dir, True)


class PythonClientsCppServerTLSTest(CertificatesFixture):
    def serve(self, *extra: str) -> tuple[Process, str]:
        cert, key = self.certs.server
        return demo_server(self, "--tick-ms", "50", "--tls-cert", cert, "--tls-key", key, *extra)

    def test_call_stream_push_and_error(self) -> None:
        server, address = self.serve()
        ctx = self.certs.client_context()
        for hostname in (None, "localhost"):
            with self.subTest(server_hostname=hostname):
                ticks: list[object] = []
                ticked = threading.Event()

                def tick(t: object) -> None:
                    ticks.append(t)
                    ticked.set()

                with q.Client(address, ssl=ctx, server_hostname=hostname, timeout=10, push_handlers={"tick": tick}) as c:
                    self.assertEqual(c.call("add", 2, 3), 5)
                    value = {"a": [1, 2.5, None, True], "t": "é\u0000"}
                    self.assertEqual(c.call("echo", value), value)
                    with self.assertRaises(q.RemoteError) as caught:
                        c.call("fail", 7, "boom")
                    self.assertEqual((caught.exception.code, caught.exception.message), (7, "boom"))
                    with self.assertRaises(q.RemoteError) as caught:
                        c.call("nosuch")
                    self.assertEqual(caught.exception.code, q.UNKNOWN_REQUEST)
                    with c.stream("countdown", 3, 5) as s:
                        self.assertEqual([next(s) for _ in range(4)], [3, 2, 1, 0])
                    self.assertTrue(ticked.wait(10))
                    c.notify("note", "over tls")
                    self.assertEqual(server.wait_for_line("note: "), "over tls")

        async def over_asyncio() -> None:
            welcomed = asyncio.Event()

            async def welcome(w: object) -> None:
                welcomed.set()

            async with await q.AsyncClient.connect(address, ssl=ctx, timeout=10, push_handlers={"welcome": welcome}) as c:
                await asyncio.wait_for(welcomed.wait(), 10)
                self.assertEqual(await asyncio.gather(*(c.call("add", i, i) for i in range(20))), [2 * i for i in range(20)])
                with self.assertRaises(q.RemoteError) as caught:
                    await c.call("add", 1)
                self.assertEqual(caught.exception.code, q.PARAMETER_COUNT)
                got = []
                async with c.stream("countdown", 2, 1) as s:
                    async for value in s:
                        got.append(value)
                        if value == 0:
                            break
                self.assertEqual(got, [2, 1, 0])

        asyncio.run(over_asyncio())

    def test_refused_handshakes_leave_the_server_serving(self) -> None:
        _, address = self.serve()
        certs = self.certs
        for name, ctx, hostname, reason in (
            ("wrong CA", certs.client_context(ca=certs.other_ca[0]), None, "unable to get local issuer certificate"),
            ("wrong host name", certs.client_context(), "elsewhere", "Hostname mismatch"),
        ):
            with self.subTest(name):
                with self.assertRaises(q.ConnectFailedError) as caught:
                    q.Client(address, ssl=ctx, server_hostname=hostname, connect_timeout=5).close()
                self.assertIsInstance(caught.exception.__cause__, ssl.SSLCertVerificationError)
                self.assertIn(f"cannot connect to {address}: TLS handshake failed: certificate verify failed: {reason}", str(caught.exception))
        with self.subTest("plain client"):
            with self.assertRaises(q.ConnectionTerminatedError) as caught:
                with q.Client(address, connect_timeout=5, timeout=5) as c:
                    c.call("add", 1, 2)
            self.assertIn("the server speaks TLS: connect with ssl=", str(caught.exception))
        with self.subTest("TLS client, plain server"):
            _, plain = demo_server(self, "--tick-ms", "0")
            with self.assertRaises(q.ConnectFailedError) as caught:
                q.Client(plain, ssl=certs.client_context(), connect_timeout=5).close()
            self.assertIn(f"cannot connect to {plain}: the server does not speak TLS", str(caught.exception))
        with q.Client(address, ssl=certs.client_context(), timeout=10) as c:
            self.assertEqual(c.call("add", 1, 2), 3)

    def test_mutual_tls(self) -> None:
        server, address = self.serve("--tls-ca", self.certs.ca[0], "--tls-require-client-cert")
        certs = self.certs
        with_cert = certs.client_context(cert=certs.client)
        with q.Client(address, ssl=with_cert, timeout=10) as c:
            self.assertEqual(c.call("add", 20, 22), 42)
            with c.stream("countdown", 1, 1) as s:
                self.assertEqual([next(s), next(s)], [1, 0])

        async def over_asyncio() -> object:
            async with await q.AsyncClient.connect(address, ssl=with_cert, timeout=10) as c:
                return await c.call("echo", "mutual")

        self.assertEqual(asyncio.run(over_asyncio()), "mutual")

        # The server refuses in its handshake; under TLS 1.3 the client learns it on its first read.
        for name, ctx, reason in (
            ("no client certificate", certs.client_context(), "the server refused our certificate: certificate required"),
            ("client certificate of another CA", certs.client_context(cert=certs.rogue_client), "the server refused our certificate: unknown CA"),
        ):  # fmt: skip
            with self.subTest(name):
                with self.assertRaises(ConnectionError) as caught:
                    with q.Client(address, ssl=ctx, connect_timeout=5, timeout=5) as c:
                        c.call("add", 1, 2)
                self.assertIsInstance(caught.exception, q.QorMarshalError)
                # The alert names the refusal when it arrives before the end of the stream; a
                # request written as the server closes can make the stream end first.
                if "refused" in str(caught.exception):
                    self.assertIn(reason, str(caught.exception))

                async def refused(ctx: ssl.SSLContext = ctx) -> None:
                    async with await q.AsyncClient.connect(address, ssl=ctx, connect_timeout=5, timeout=5) as c:
                        await c.call("add", 1, 2)

                with self.assertRaises((ssl.SSLError, ConnectionError)):
                    asyncio.run(refused())
        with q.Client(address, ssl=with_cert, timeout=10) as c:
            self.assertEqual(c.call("stats"), {"sessions": 1})
        self.assertEqual(server.proc.poll(), None)


class CppClientPythonServerTLSTest(CertificatesFixture):
    def serve(self, require_client_cert: bool = False) -> q.Server:
        server, _ = make_server("127.0.0.1:0", ssl=self.certs.server_context(require_client_cert), handshake_timeout=5)
        self.addCleanup(server.close)
        return server

    def test_cpp_client_over_tls(self) -> None:
        server = self.serve()
        ca = self.certs.ca[0]
        extras: list[list[str]] = [[], ["--tls-server-name", "localhost"]]
        for extra in extras:
            with self.subTest(extra=extra):
                run = qorrpc("call", server.address, "add", "2", "3", "--tls-ca", ca, *extra)
                self.assertEqual((run.code, run.out.strip()), (0, "5"), run.err)
                run = qorrpc("call", server.address, "refuse", "42", "nope", "--tls-ca", ca, *extra)
                self.assertEqual(run.code, 1, run.err)
                self.assertTrue(run.err.startswith("qorrpc: error 42: nope"), run.err)
                run = qorrpc("stream", server.address, "countdown", "2", "--count", "3", "--tls-ca", ca, *extra)
                self.assertEqual((run.code, run.out.split()), (0, ["2", "1", "0"]), run.err)

        for name, args in (
            ("wrong CA", ["--tls-ca", self.certs.other_ca[0]]),
            ("wrong server name", ["--tls-ca", ca, "--tls-server-name", "elsewhere"]),
        ):
            with self.subTest(name):
                run = qorrpc("call", server.address, "add", "1", "2", *args)
                self.assertEqual(run.code, 3, run.err)
                self.assertIn("TLS handshake failed: certificate verify failed", run.err)
        self.assertEqual(server.sessions, [])

    def test_cpp_client_mutual_tls(self) -> None:
        server = self.serve(require_client_cert=True)
        subjects: list[str | None] = []

        @server.request("subject", with_session=True)
        def subject(session: q.Session) -> str | None:
            subjects.append(subject_cn(session.peer_certificate))
            return subjects[-1]

        ca = self.certs.ca[0]
        cert, key = self.certs.client
        run = qorrpc("call", server.address, "subject", "--tls-ca", ca, "--tls-server-name", "localhost",
                     "--tls-cert", cert, "--tls-key", key, "--compact")  # fmt: skip
        self.assertEqual((run.code, run.out.strip()), (0, '"python-client"'), run.err)
        self.assertEqual(subjects, ["python-client"])

        rogue_cert, rogue_key = self.certs.rogue_client
        refusals: list[tuple[str, list[str]]] = [
            ("no client certificate", []),
            ("client certificate of another CA", ["--tls-cert", rogue_cert, "--tls-key", rogue_key]),
        ]
        for name, args in refusals:
            with self.subTest(name):
                run = qorrpc("call", server.address, "add", "1", "2", "--tls-ca", ca, *args)
                self.assertEqual(run.code, 3, run.err)
        self.assertEqual(subjects, ["python-client"])


if __name__ == "__main__":
    unittest.main()
