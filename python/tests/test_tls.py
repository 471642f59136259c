"""TLS between the Python client and the Python server, with certificates made at test time."""

from __future__ import annotations

import asyncio
import os
import shutil
import ssl
import tempfile
import unittest
from typing import Any

import qormarshal as q
from support import Certificates, scratch_dir, subject_cn
from test_python_server import make_server


class TLSTest(unittest.TestCase):
    certs: Certificates
    _dir: str

    @classmethod
    def setUpClass(cls) -> None:
        cls._dir = tempfile.mkdtemp(prefix="qormarshal-tls-")
        cls.certs = Certificates(cls._dir)

    @classmethod
    def tearDownClass(cls) -> None:
        shutil.rmtree(cls._dir, True)

    def serve(self, address: str = "127.0.0.1:0", **context: object) -> q.Server:
        server, _ = make_server(address, ssl=self.certs.server_context(**context), handshake_timeout=5)  # type: ignore[arg-type]
        self.addCleanup(server.close)
        return server

    def test_calls_over_tls_on_tcp_and_local_socket(self) -> None:
        local = os.path.join(scratch_dir(self), "tls.sock")
        for address, hostname in (("127.0.0.1:0", None), ("127.0.0.1:0", "localhost"), (local, "localhost")):
            with self.subTest(address=address):
                server = self.serve(address)
                with q.Client(server.address, ssl=self.certs.client_context(), server_hostname=hostname, timeout=10) as c:
                    self.assertEqual(c.call("add", 2, 3), 5)
                    with self.assertRaises(q.RemoteError) as caught:
                        c.call("nosuch")
                    self.assertEqual(caught.exception.code, q.UNKNOWN_REQUEST)
                    with c.stream("countdown", 2) as s:
                        self.assertEqual([next(s) for _ in range(3)], [2, 1, 0])

    def test_mutual_tls_gives_the_peer_subject(self) -> None:
        server = self.serve(require_client_cert=True)
        seen: list[str | None] = []

        @server.request("subject", with_session=True)
        def subject(session: q.Session) -> str | None:
            return subject_cn(session.peer_certificate)

        @server.on_session_start
        def record(session: q.Session) -> None:
            seen.append(subject_cn(session.peer_certificate))

        ctx = self.certs.client_context(cert=self.certs.client)
        with q.Client(server.address, ssl=ctx, timeout=10) as c:
            self.assertEqual(c.call("subject"), "python-client")
        self.assertEqual(seen, ["python-client"])

        async def over_asyncio() -> object:
            async with await q.AsyncClient.connect(server.address, ssl=ctx, timeout=10) as c:
                return await c.call("add", 20, 22)

        self.assertEqual(asyncio.run(over_asyncio()), 42)

    def test_the_default_context_checks_subject_alternative_names_only(self) -> None:
        cn_only = self.certs._leaf("cn-only", "localhost", None, self.certs.ca)  # no subjectAltName
        server = self.serve(cert=cn_only)
        address = f"localhost:{server.port}"
        loose = self.certs.client_context()  # Python's own default falls back to the subject's CN
        with q.Client(address, ssl=loose, timeout=10) as c:
            self.assertEqual(c.call("add", 1, 2), 3)
        with self.assertRaises(q.ConnectFailedError) as caught:
            q.Client(address, ssl=q.client_tls_context(self.certs.ca[0]), connect_timeout=5).close()
        self.assertIn("certificate verify failed: Hostname mismatch", str(caught.exception))
        # The same context with a certificate that names the host in its alternative names.
        good = self.serve()
        with q.Client(f"localhost:{good.port}", ssl=q.client_tls_context(self.certs.ca[0]), timeout=10) as c:
            self.assertEqual(c.call("add", 1, 2), 3)
        # ssl=True: that context with the system's CAs, which do not know this test's CA.
        with self.assertRaises(q.ConnectFailedError) as caught:
            q.Client(good.address, ssl=True, connect_timeout=5).close()
        self.assertIn("certificate verify failed", str(caught.exception))

    def test_refusals_are_clean_and_bounded(self) -> None:
        plain, _ = make_server("127.0.0.1:0")
        self.addCleanup(plain.close)
        tls = self.serve()
        mutual = self.serve(require_client_cert=True)
        expired = self.serve(cert=self.certs.expired)
        certs = self.certs
        cases: list[tuple[str, str, ssl.SSLContext, str | None, Any]] = [
            ("wrong CA", tls.address, certs.client_context(ca=certs.other_ca[0]), None, "certificate verify failed: unable to get local issuer"),
            ("expired", expired.address, certs.client_context(), None, "certificate verify failed: certificate has expired"),
            ("wrong host name", tls.address, certs.client_context(), "elsewhere", "certificate verify failed: Hostname mismatch"),
            ("TLS client, plain server", plain.address, certs.client_context(), None, ""),
        ]  # fmt: skip
        for name, address, ctx, hostname, reason in cases:
            with self.subTest(name):
                with self.assertRaises(q.ConnectFailedError) as caught:
                    q.Client(address, ssl=ctx, server_hostname=hostname, connect_timeout=5).close()
                self.assertIn(f"cannot connect to {address}: ", str(caught.exception))
                self.assertIn(reason, str(caught.exception))

        # Refused by the server: the handshake fails there, the client sees the connection end.
        for name, address, ctx in (
            ("no client certificate", mutual.address, certs.client_context()),
            ("client certificate of another CA", mutual.address, certs.client_context(cert=certs.rogue_client)),
        ):
            with self.subTest(name):
                with self.assertRaises((ssl.SSLError, ConnectionError)):
                    with q.Client(address, ssl=ctx, connect_timeout=5, timeout=5) as c:
                        c.call("add", 1, 2)

        with self.subTest("plain client, TLS server"):
            with self.assertRaises(q.ConnectionTerminatedError):
                with q.Client(tls.address, timeout=10) as c:
                    c.call("add", 1, 2)
        self.assertEqual(mutual.sessions, [])


if __name__ == "__main__":
    unittest.main()
