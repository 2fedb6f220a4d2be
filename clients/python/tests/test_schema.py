"""docs/protocol.schema.json against the real output of sidecar and
sidecar-sim (the end-to-end transcript of the C++ tests, played to both),
lines it must refuse, and the validator these tests check lines with."""

from __future__ import annotations

import os
import tempfile
import unittest

from .support import REPOSITORY, SCHEMA, SIDECAR, SIDECAR_SIM, SchemaError, Validator, play, schema_problem


def read_transcript() -> "tuple[list[str], list[str]]":
    requests, replies = [], []
    with open(os.path.join(REPOSITORY, "tests", "e2e", "cases", "protocol.txt"), encoding="utf-8") as file:
        for line in file.read().split("\n"):
            if line.startswith("> "):
                requests.append(line[2:])
            if line.startswith("< "):
                replies.append(line[2:])
    return requests, replies


class SchemaTest(unittest.TestCase):
    def test_every_line_of_the_transcript_conforms_from_sidecar_and_sidecar_sim(self) -> None:
        requests, replies = read_transcript()
        self.assertGreater(len(replies), 30)
        with tempfile.TemporaryDirectory() as directory:
            scenario = os.path.join(directory, "empty.json")
            with open(scenario, "w") as file:
                file.write("{}")
            runs: "list[tuple[str, list[str]]]" = [(SIDECAR, []), (SIDECAR_SIM, [scenario])]
            for executable, args in runs:
                lines, code = play(executable, args, requests)
                self.assertEqual(code, 0)
                self.assertEqual(lines, replies, executable)
                self.assertEqual([p for p in map(schema_problem, lines) if p], [], executable)

    def test_refuses_lines_that_are_not_the_protocols(self) -> None:
        refused = [
            '{"id":1,"ok":true,"result":{"x":1}}',
            '{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":2}}',
            '{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":true}}',
            '{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"sometimes"},"platform":"macos","protocol":1}}',
            '{"id":1,"ok":true,"result":{"window":{"height":1.0,"width":1.0,"x":0.0}}}',
            '{"id":1,"ok":true,"result":{"window":{"height":"1","width":1.0,"x":0.0,"y":0.0}}}',
            '{"id":1,"ok":true}',
            '{"id":1,"ok":1,"result":{}}',
            '{"id":1,"ok":false,"result":{}}',
            '{"error":{"code":"bad_request","message":"Not a request: expected value at line 1 column 1"},"id":1,"ok":false}',
            '{"error":{"code":"bad_request","message":"Not a request: expected value"},"id":null,"ok":false}',
            '{"error":{"code":"bad_request","message":"Not a request: expected value at line 1 column 1\\n"},"id":null,"ok":false}',
            '{"error":{"code":"oops","message":"x"},"id":1,"ok":false}',
            '{"error":{"code":"bad_request","message":"something else"},"id":1,"ok":false}',
            '{"error":{"code":"unsupported","message":""},"id":1,"ok":false}',
            '{"active":false,"apps":[],"event":"mic.activity","id":1}',
            '{"active":true,"apps":[{"appId":"a","name":"b","pid":-1}],"event":"mic.activity"}',
            '{"active":true,"apps":[{"appId":"a","name":"b","pid":4294967296}],"event":"mic.activity"}',
            '{"active":true,"apps":[{"appId":"a","name":"b","pid":1.5}],"event":"mic.activity"}',
            '{"active":true,"apps":[{"appId":"a","pid":1}],"event":"mic.activity"}',
            '{"active":"yes","apps":[],"event":"mic.activity"}',
            '{"event":"other"}',
            '{"error":{"code":"bad_request","message":"Request dropped: out of memory"},"id":3,"ok":false}',
            "[1]",
        ]
        for line in refused:
            self.assertIsNotNone(schema_problem(line), line)
        accepted = [
            '{"error":{"code":"bad_request","message":"Request dropped: out of memory"},"id":null,"ok":false}',
            '{"error":{"code":"unsupported","message":"PipeWire wouldn\'t report changes in microphone use"},"id":1,"ok":false}',
            '{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"linux","protocol":1}}',
            '{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":1.0}}',
            '{"id":1,"ok":true,"result":{"window":{"height":null,"width":1.5e+300,"x":-0.0,"y":0.0}}}',
            '{"active":true,"apps":[{"appId":"a","name":"b","pid":4294967295}],"event":"mic.activity"}',
        ]
        for line in accepted:
            self.assertIsNone(schema_problem(line), line)

    def test_describes_the_requests_hosts_write(self) -> None:
        for request in ['{"id":1,"method":"hello"}', '[7,"hello"]', '[7,"app.window",{"pid":1}]',
                        '{"id":"a","method":"app.window","params":{"pid":4294967295}}']:
            self.assertIsNone(schema_problem(request, "request"), request)
        for request in ['{"id":1}', "[1]", '[1,"hello",{},2]', '{"method":"hello"}', '{"id":1,"method":"nope"}']:
            self.assertIsNotNone(schema_problem(request, "request"), request)

    def test_the_validator_knows_every_keyword_of_the_schema_and_no_other(self) -> None:
        # Every definition is reachable and checked without an unknown keyword.
        validator = Validator(SCHEMA)
        for name in SCHEMA["$defs"]:
            validator.problems(None, SCHEMA["$defs"][name])
        with self.assertRaises(SchemaError):
            Validator({"type": "string", "format": "email"}).problems("x", {"type": "string", "format": "email"})


if __name__ == "__main__":
    unittest.main()
