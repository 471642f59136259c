"""Framing, parsing and classification, against the examples of the wire format."""

import asyncio
import json
import ssl
import unittest
from typing import Any

import qormarshal
from qormarshal import aio, framing, wire


class FakeTransport:
    def __init__(self) -> None:
        self.closed = False
        self.aborted = False
        self.reading = True

    def is_closing(self) -> bool:
        return self.closed or self.aborted

    def close(self) -> None:
        self.closed = True

    def abort(self) -> None:
        self.aborted = True

    def pause_reading(self) -> None:
        self.reading = False

    def resume_reading(self) -> None:
        self.reading = True

    def get_write_buffer_size(self) -> int:
        return 0


def feed(data: bytes, step: int, **limits: Any) -> tuple[list[bytes], framing.FramedProtocol]:
    """The bodies a protocol delivers from data arriving ``step`` bytes at a time."""

    async def run() -> tuple[list[bytes], framing.FramedProtocol]:
        options = {"max_message_bytes": 1 << 20, "frame_timeout": None, "budget": None} | limits
        protocol = framing.FramedProtocol(**options)
        protocol.connection_made(FakeTransport())  # type: ignore[arg-type]
        bodies: list[bytes] = []
        protocol.attach(bodies.append, lambda reason: None)
        for i in range(0, len(data), step):
            protocol.data_received(data[i : i + step])
        return bodies, protocol

    return asyncio.run(run())


def _walk(value: Any) -> int:
    if isinstance(value, dict):
        return 1 + sum(1 + _walk(v) for v in value.values())
    if isinstance(value, list):
        return 1 + sum(_walk(v) for v in value)
    return 1


def _nested(depth: int) -> Any:
    value: Any = 0
    for _ in range(depth):
        value = [value]
    return value


class FramingTest(unittest.TestCase):
    def test_request_frame_is_big_endian_length_then_text_then_nul(self) -> None:
        frame = wire.encode(wire.request("add", [1, 2], 2))
        text = b'{"id":2,"method":"add","params":[1,2]}'
        self.assertEqual(frame, b"\x00\x00\x00\x27" + text + b"\x00")

    def test_keys_are_written_in_byte_order(self) -> None:
        for message in (
            wire.request("m", [], 3),
            wire.notification("m", []),
            wire.extended_request("m", [], 4),
            wire.push("m", [{"z": 1, "a": 2}]),
            {"error": wire.error_object(-1, "x", "r"), "id": 1},
        ):
            body = wire.encode(message)[4:-1].decode()
            keys = list(json.loads(body))
            self.assertEqual(keys, sorted(keys), body)

    def test_bodies_are_read_across_split_chunks_and_bounded(self) -> None:
        async def read_all(data: bytes, limit: int) -> list[bytes | str]:
            reader = asyncio.StreamReader()
            for i in range(0, len(data), 3):
                reader.feed_data(data[i : i + 3])
            reader.feed_eof()
            out: list[bytes | str] = []
            try:
                while True:
                    out.append(await wire.read_body(reader, limit))
            except asyncio.IncompleteReadError:
                out.append("end")
            except wire.FrameTooLarge:
                out.append("too large")
            return out

        frames = wire.encode(wire.notification("a", ["é\u0000"])) + wire.encode(wire.request("b", [], 9))
        bodies = asyncio.run(read_all(frames, 1 << 20))
        self.assertEqual(bodies[-1], "end")
        self.assertEqual([wire.decode(b) for b in bodies[:-1] if isinstance(b, bytes)], [wire.notification("a", ["é\u0000"]), wire.request("b", [], 9)])
        # The limit counts the NUL; a larger frame is refused from its header alone.
        self.assertEqual(asyncio.run(read_all(b"\x00\x00\x00\x03{}\x00", 3)), [b"{}\x00", "end"])
        self.assertEqual(asyncio.run(read_all(b"\x00\x00\x00\x04", 3)), ["too large"])

    def test_the_protocol_cuts_frames_however_they_arrive(self) -> None:
        frames = [wire.encode(wire.notification("a", ["é\u0000" * n])) for n in (0, 1, 30000)]
        data = b"".join(frames)
        for step in (1, 3, 4, 5, 4096, len(data)):
            with self.subTest(step=step):
                bodies, _ = feed(data, step)
                self.assertEqual(bodies, [f[4:] for f in frames])
        # A frame over the limit ends the connection from its header alone.
        bodies, protocol = feed(frames[0] + b"\x00\x10\x00\x01", 2, max_message_bytes=1 << 20)
        self.assertEqual(len(bodies), 1)
        self.assertTrue(protocol.transport.aborted)  # type: ignore[union-attr]
        self.assertIn("exceeds the limit of 1048576 bytes (max_message_bytes", protocol.limit_reason or "")

    def test_nothing_is_delivered_once_the_connection_is_closing(self) -> None:
        async def run() -> list[bytes]:
            protocol = framing.FramedProtocol(max_message_bytes=1 << 20, frame_timeout=None, budget=None)
            transport = FakeTransport()
            protocol.connection_made(transport)  # type: ignore[arg-type]
            bodies: list[bytes] = []

            def on_message(body: bytes) -> None:
                bodies.append(body)
                transport.closed = True  # the answer's write failed, as to a peer that reset

            protocol.attach(on_message, lambda reason: None)
            protocol.data_received(b"".join(wire.encode(wire.request("m", [], i)) for i in range(3)))
            return bodies

        self.assertEqual(len(asyncio.run(run())), 1)

    def test_partial_messages_are_charged_as_they_arrive(self) -> None:
        budget = framing.PartialBudget(200_000)
        body = b"x" * 300_000
        _, protocol = feed(len(body).to_bytes(4, "big") + body[:150_000], 10_000, budget=budget)
        self.assertEqual(budget.used, 150_004)
        self.assertIsNone(protocol.limit_reason)
        _, other = feed(len(body).to_bytes(4, "big") + body[:100_000], 10_000, budget=budget)
        self.assertIn("max_partial_bytes", other.limit_reason or "")
        self.assertEqual(budget.used, 150_004)  # the refused one holds nothing
        protocol.connection_lost(None)
        self.assertEqual(budget.used, 0)

    def test_encoding_refuses_what_cannot_be_sent(self) -> None:
        size = len(wire.encode(wire.notification("m", ["x" * 10]))) - 4  # the NUL included
        self.assertEqual(len(wire.encode(wire.notification("m", ["x" * 10]), size)), 4 + size)
        with self.assertRaises(qormarshal.MessageTooLargeError) as caught:
            wire.encode(wire.notification("m", ["x" * 11]), size)
        self.assertEqual(
            str(caught.exception),
            f"error -10009: a message of {size + 1} bytes exceeds max_message_bytes ({size}, as QorTransportMaxMessageBytes)",
        )
        for bad, reason in (
            (["\ud800"], "text that is not valid Unicode"),
            ([float("nan")], "Out of range float values are not JSON compliant"),
            ([_nested(1023)], "nested deeper than 1024 levels"),
            ([_nested(5000)], "nested deeper than 1024 levels"),
        ):
            with self.subTest(reason=reason):
                with self.assertRaisesRegex(ValueError, reason):
                    wire.encode(wire.notification("m", bad))
        with self.assertRaises(TypeError):
            wire.encode(wire.notification("m", [object()]))
        # The message nests one level more than its params array: 1024 in all.
        self.assertIsNotNone(wire.decode(wire.encode(wire.notification("m", [_nested(1022)]))[4:]))

    def test_decode_accepts_objects_only(self) -> None:
        cases = {
            b'{"id":1,"result":2}\x00': {"id": 1, "result": 2},
            b'{"id":1,"result":2}': {"id": 1, "result": 2},  # the NUL is optional on receipt
            b"[1]\x00": None,
            b'{"a":NaN}\x00': None,
            b'{"a":1} x\x00': None,
            b'{"a":"\xff"}\x00': None,
            b"{\x00": None,
            b"[" * 2000 + b"]" * 2000: None,
            b'{"a":' + b"[" * 1023 + b"]" * 1023 + b"}": "1024 levels",
            b'{"a":' + b"[" * 1024 + b"]" * 1024 + b"}": None,
            b'{"a":' + b"[" * 100000 + b"]" * 100000 + b"}": None,
        }
        for body, expected in cases.items():
            if expected == "1024 levels":
                decoded = wire.decode(body)
                self.assertTrue(decoded is not None and wire.within_nesting(decoded), body[:40])
            else:
                self.assertEqual(wire.decode(body), expected, body[:40])

    def test_nodes_are_counted_without_building_them(self) -> None:
        # Every value and every key counts one, as the C++ parser counts them.
        for text, nodes in (
            ('{}', 1),
            ('{"a":1}', 3),
            ('{"a":[1,-2.5e+3,true,false,null,"x"],"b":{"c":{}}}', 13),
            ('{"a,b:[{":"\\"[{,:","e":[[],[],{}]}', 8),
            ('{"s":"' + "\\u0041\\n" * 10 + '"}', 3),
        ):
            with self.subTest(text=text):
                self.assertEqual(wire.count_nodes(text), nodes)
                self.assertEqual(wire.count_nodes(text), _walk(json.loads(text)))
        body = ('{"a":[' + ",".join(["[]"] * 600) + "]}").encode()
        self.assertEqual(
            wire.decode_text(body, max_nodes=500),
            f"more than 500 nodes (max_message_nodes, as QorMarshalMaxMessageNodes): 603 in {len(body)} bytes",
        )
        self.assertIsInstance(wire.decode_text(body, max_nodes=603), tuple)
        self.assertIsInstance(wire.decode_text(body, max_nodes=0), tuple)  # no bound
        # A long text of few values is never counted against the bound it cannot reach.
        self.assertIsInstance(wire.decode_text(b'{"s":"' + b"[]," * 10000 + b'"}', max_nodes=10), tuple)

    def test_integers_of_the_wire(self) -> None:
        for value, ok in ((2, True), (-(2**63), True), (2**64 - 1, True), (2**64, False), (1.0, False), (True, False), ("2", False)):
            self.assertEqual(wire.is_integer(value), ok, value)


class ClassificationTest(unittest.TestCase):
    def test_only_the_presence_of_keys_decides(self) -> None:
        client = {
            '{"id":1,"push":true,"result":0}': "response",
            '{"xid":1,"push":true}': "extended_response",
            '{"push":false,"method":"m","params":[]}': "push",
            '{"method":"m","params":[]}': "rejected",
        }
        for text, kind in client.items():
            self.assertEqual(wire.client_kind(json.loads(text)), kind, text)
        server = {
            '{"id":1,"xid":2,"method":"m","params":[]}': "request",
            '{"xid":2,"method":"m","params":[]}': "extended_request",
            '{"method":"m","params":[]}': "notification",
        }
        for text, kind in server.items():
            self.assertEqual(wire.server_kind(json.loads(text)), kind, text)

    def test_outcome_of_a_response(self) -> None:
        ok = wire.read_outcome({"id": 1, "result": None, "error": {"code": 1, "message": "x"}})
        self.assertTrue(ok.ok)
        err = wire.read_outcome({"id": 3, "error": {"code": -10002, "message": "Unknown request", "originalRequest": "{}\u0000"}})
        self.assertEqual((err.ok, err.code, err.message, err.original_request), (False, -10002, "Unknown request", "{}"))
        neither = wire.read_outcome({"id": 4})
        self.assertEqual((neither.ok, neither.code), (False, -10000))


class TLSAlertTest(unittest.TestCase):
    def test_alerts_are_named_as_a_refusal_of_our_certificate(self) -> None:
        def alert(reason: str) -> ssl.SSLError:
            error = ssl.SSLError(1, f"[SSL: {reason}] alert")
            error.reason = reason  # type: ignore[misc]
            return error

        cases = {
            "TLSV13_ALERT_CERTIFICATE_REQUIRED": "the server refused our certificate: certificate required "
            "(give client_tls_context certfile= and keyfile=)",
            "TLSV1_ALERT_UNKNOWN_CA": "the server refused our certificate: unknown CA",
            "SSLV3_ALERT_BAD_CERTIFICATE": "the server refused our certificate: bad certificate",
            "TLSV1_ALERT_PROTOCOL_VERSION": "TLS handshake failed: the server sent the alert 'protocol version'",
            "WRONG_VERSION_NUMBER": "the server does not speak TLS (TLS handshake failed: wrong version number)",
        }
        for reason, text in cases.items():
            with self.subTest(reason):
                self.assertEqual(aio._failure(alert(reason)), text)


class AddressTest(unittest.TestCase):
    def test_the_forms_qorrpc_reads(self) -> None:
        good: dict[wire.AddressLike, wire.Address] = {
            "127.0.0.1:80": wire.Address("127.0.0.1", 80),
            "tcp://127.0.0.1:80": wire.Address("127.0.0.1", 80),
            "tcp://localhost:80/": wire.Address("localhost", 80),
            "[::1]:443": wire.Address("::1", 443),
            "tcp://[::1]:443": wire.Address("::1", 443),
            "./rpc.sock": wire.Address(path="./rpc.sock"),
            "/run/app/rpc.sock": wire.Address(path="/run/app/rpc.sock"),
            "unix:rpc.sock": wire.Address(path="rpc.sock"),
            "unix:/run/rpc.sock": wire.Address(path="/run/rpc.sock"),
            "unix:///run/rpc.sock": wire.Address(path="/run/rpc.sock"),
            ("localhost", 5): wire.Address("localhost", 5),
        }
        for text, address in good.items():
            self.assertEqual(wire.parse_address(text), address)
        self.assertEqual(wire.parse_address("127.0.0.1:0", listening=True), wire.Address("127.0.0.1", 0))

    def test_errors_name_the_address(self) -> None:
        bad = {
            "localhost": "bad address 'localhost': expected HOST:PORT or tcp://HOST:PORT; a local socket is named "
            "unix:PATH or by a path containing '/' (unix:localhost or ./localhost for one in this directory)",
            ":80": "bad address ':80': the host is missing",
            "::1:80": "bad address '::1:80': write IPv6 hosts in brackets, as [::1]:PORT",
            "host:0": "bad address 'host:0': the port must be a number from 1 to 65535",
            "host:x": "bad address 'host:x': the port must be a number from 1 to 65535",
            "host:٣": "bad address 'host:٣': the port must be a number from 1 to 65535",
            "[::1]80": "bad address '[::1]80': expected [IPV6]:PORT",
            "tcp://host": "bad address 'tcp://host': expected tcp://HOST:PORT",
            "unix:": "bad address 'unix:': the socket path after 'unix:' is missing",
            "http://host:80": "bad address 'http://host:80': unknown scheme 'http://' (use tcp://HOST:PORT, HOST:PORT or unix:PATH)",
        }
        for text, message in bad.items():
            with self.subTest(text):
                with self.assertRaises(ValueError) as caught:
                    wire.parse_address(text)
                self.assertEqual(str(caught.exception), message)
        with self.assertRaises(ValueError):
            wire.parse_address(("host", 0))


if __name__ == "__main__":
    unittest.main()
