"""Processes and certificates for the tests: the C++ qorrpc tool, and openssl."""

from __future__ import annotations

import json
import logging
import os
import queue
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import dataclass
from typing import Any

# The package's reports would go to stderr through Python's last-resort handler; the tests read
# them with assertLogs where they matter (test_process checks the default in a child).
logging.getLogger("qormarshal").addHandler(logging.NullHandler())

START_TIMEOUT = 15.0
RUN_TIMEOUT = 30.0


def qorrpc_path() -> str:
    path = os.environ.get("QORRPC") or shutil.which("qorrpc")
    if not path:
        raise unittest.SkipTest("no qorrpc: set QORRPC to the built tool")
    return path


def scratch_dir(test: unittest.TestCase) -> str:
    path = tempfile.mkdtemp(prefix="qormarshal-py-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


class Process:
    """A child whose standard output is read line by line; killed and reaped at cleanup."""

    def __init__(self, test: unittest.TestCase, args: list[str]) -> None:
        self.args = args
        self.proc = subprocess.Popen(
            args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
        )
        self._lines: queue.Queue[str | None] = queue.Queue()
        self.err: list[str] = []
        self._readers = [
            threading.Thread(target=self._read_out, daemon=True),
            threading.Thread(target=self._read_err, daemon=True),
        ]
        for t in self._readers:
            t.start()
        test.addCleanup(self.stop)

    def _read_out(self) -> None:
        assert self.proc.stdout is not None
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _read_err(self) -> None:
        assert self.proc.stderr is not None
        for line in self.proc.stderr:
            self.err.append(line.rstrip("\n"))

    def wait_for_line(self, prefix: str, timeout: float = START_TIMEOUT) -> str:
        """The rest of the first line starting with prefix; lines before it are skipped."""
        deadline = time.monotonic() + timeout
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self._lines.get(timeout=left)
            except queue.Empty:
                break
            if line is None:
                raise AssertionError(f"{self.args[:2]} ended before {prefix!r}: {self.err}")
            if line.startswith(prefix):
                return line[len(prefix) :]
        raise AssertionError(f"no line {prefix!r} from {self.args[:2]} within {timeout} s: {self.err}")

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        for t in self._readers:
            t.join(10)
        for pipe in (self.proc.stdout, self.proc.stderr):
            if pipe is not None:
                pipe.close()

    def kill(self) -> None:
        self.proc.kill()
        self.proc.wait(10)


def demo_server(test: unittest.TestCase, *extra: str) -> tuple[Process, str]:
    """``qorrpc serve`` on a free loopback port (or the --socket given) and its address."""
    args = [qorrpc_path(), "serve", *extra]
    if "--socket" not in extra:
        args += ["--port", "0"]
    server = Process(test, args)
    return server, server.wait_for_line("listening on ")


@dataclass
class Run:
    code: int
    out: str
    err: str


def qorrpc(*args: str, timeout: float = RUN_TIMEOUT) -> Run:
    """Runs one qorrpc client command to its end (bounded)."""
    done = subprocess.run(
        [qorrpc_path(), *args, "--timeout", "10s"] if args[0] in ("call", "stream") else [qorrpc_path(), *args],
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    return Run(done.returncode, done.stdout, done.stderr)


# ---------------------------------------------------------------- certificates


class Certificates:
    """A CA, a second CA, and certificates signed by the first, made with the openssl command."""

    def __init__(self, directory: str) -> None:
        if not shutil.which("openssl"):
            raise unittest.SkipTest("no openssl command")
        self.dir = directory
        self.ca = self._ca("ca")
        self.other_ca = self._ca("other-ca")
        self.server = self._leaf("server", "localhost", "DNS:localhost,IP:127.0.0.1", self.ca)
        self.client = self._leaf("client", "python-client", None, self.ca)
        self.rogue_client = self._leaf("rogue", "rogue-client", None, self.other_ca)
        self.expired = self._leaf("expired", "localhost", "DNS:localhost,IP:127.0.0.1", self.ca, expired=True)

    def _path(self, name: str) -> str:
        return os.path.join(self.dir, name)

    def _openssl(self, *args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)

    def _ca(self, name: str) -> tuple[str, str]:
        cert, key = self._path(f"{name}.pem"), self._path(f"{name}.key")
        self._openssl(
            "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", cert, "-days", "2", "-subj", f"/CN=test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        )  # fmt: skip
        return cert, key

    def _leaf(
        self, name: str, cn: str, san: str | None, ca: tuple[str, str], expired: bool = False
    ) -> tuple[str, str]:
        cert, key, csr, ext = (self._path(f"{name}{s}") for s in (".pem", ".key", ".csr", ".ext"))
        self._openssl(
            "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", key, "-out", csr, "-subj", f"/CN={cn}",
        )  # fmt: skip
        with open(ext, "w") as f:
            f.write("basicConstraints=CA:FALSE\n")
            if san:
                f.write(f"subjectAltName={san}\n")
        # A validity that ended a day before it began: expired from the start.
        validity = ["-days", "-1"] if expired else ["-days", "2"]
        self._openssl(
            "x509", "-req", "-in", csr, "-CA", ca[0], "-CAkey", ca[1], "-CAcreateserial",
            "-out", cert, "-extfile", ext, *validity,
        )  # fmt: skip
        return cert, key

    def server_context(self, require_client_cert: bool = False, cert: tuple[str, str] | None = None) -> ssl.SSLContext:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(*(cert or self.server))
        if require_client_cert:
            ctx.verify_mode = ssl.CERT_REQUIRED
            ctx.load_verify_locations(self.ca[0])
        return ctx

    def client_context(self, ca: str | None = None, cert: tuple[str, str] | None = None) -> ssl.SSLContext:
        ctx = ssl.create_default_context(cafile=ca or self.ca[0])
        if cert:
            ctx.load_cert_chain(*cert)
        return ctx


def subject_cn(peer_certificate: dict[str, Any] | None) -> str | None:
    if not peer_certificate:
        return None
    for rdn in peer_certificate.get("subject", ()):
        for key, value in rdn:
            if key == "commonName":
                return str(value)
    return None


# ---------------------------------------------------------------- raw peers


class RawPeer:
    """A blocking socket that speaks frames by hand, as a hostile or careless peer would."""

    def __init__(self, test: unittest.TestCase, address: str, timeout: float = 10.0) -> None:
        if "/" in address:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.settimeout(timeout)
            self.sock.connect(address)
        else:
            host, port = address.rsplit(":", 1)
            self.sock = socket.create_connection((host.strip("[]"), int(port)), timeout=timeout)
        test.addCleanup(self.sock.close)

    def send_body(self, body: bytes) -> None:
        self.sock.sendall(len(body).to_bytes(4, "big") + body)

    def send_json(self, message: dict[str, Any]) -> None:
        self.send_body(json.dumps(message, separators=(",", ":")).encode() + b"\0")

    def read_exactly(self, n: int) -> bytes:
        data = bytearray()
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise EOFError(f"the connection ended after {len(data)} of {n} bytes")
            data += chunk
        return bytes(data)

    def read_json(self) -> Any:
        length = int.from_bytes(self.read_exactly(4), "big")
        return json.loads(self.read_exactly(length).rstrip(b"\0"))

    def read_reply(self, key: str = "id") -> Any:
        """The next message that is not a push."""
        while "push" in (message := self.read_json()):
            pass
        return message

    def closed_within(self, seconds: float) -> bool:
        """Whether the peer closes (or resets) the connection within ``seconds``; data is skipped."""
        deadline = time.monotonic() + seconds
        try:
            while (left := deadline - time.monotonic()) > 0:
                self.sock.settimeout(left)
                if not self.sock.recv(1 << 16):
                    return True
        except (ConnectionResetError, BrokenPipeError):
            return True
        except TimeoutError:
            return False
        return False


class SilentServer:
    """A TCP listener that accepts and then does only what ``serve(conn)`` does (by default:
    never reads); its own thread, stopped at cleanup."""

    def __init__(self, test: unittest.TestCase, serve: Any = None, rcvbuf: int = 4096) -> None:
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.listener.settimeout(0.2)
        self.address = f"127.0.0.1:{self.listener.getsockname()[1]}"
        self._serve = serve
        self._stop = threading.Event()
        self._conns: list[socket.socket] = []
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        test.addCleanup(self.stop)

    def _run(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            self._conns.append(conn)
            if self._serve is not None:
                try:
                    self._serve(conn, self._stop)
                except OSError:
                    pass

    def stop(self) -> None:
        self._stop.set()
        self._thread.join(10)
        self.listener.close()
        for conn in self._conns:
            conn.close()
