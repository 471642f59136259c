"""Framing, parsing and classification, against the examples of the wire format."""

import asyncio
import json
import unittest

from qormarshal import wire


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
        }
        for body, expected in cases.items():
            self.assertEqual(wire.decode(body), expected, body[:40])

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


class AddressTest(unittest.TestCase):
    def test_addresses(self) -> None:
        good: dict[wire.AddressLike, wire.Address] = {
            "127.0.0.1:80": wire.Address("127.0.0.1", 80),
            "[::1]:443": wire.Address("::1", 443),
            "./rpc.sock": wire.Address(path="./rpc.sock"),
            ("localhost", 5): wire.Address("localhost", 5),
        }
        for text, address in good.items():
            self.assertEqual(wire.parse_address(text), address)
        for bad in ("localhost", ":80", "::1:80", "host:0", "host:x", "[::1]80"):
            with self.assertRaises(ValueError, msg=bad):
                wire.parse_address(bad)


if __name__ == "__main__":
    unittest.main()
