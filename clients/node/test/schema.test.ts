// docs/protocol.schema.json against the real output of sidecar and
// sidecar-sim: the end-to-end transcript of the C++ tests, played to both,
// and lines the schema must refuse.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, it } from "node:test";

import { REPOSITORY, SIDECAR, SIDECAR_SIM, play, schemaProblem, validateRequest } from "./support.js";

interface Transcript {
  requests: string[];
  replies: string[];
}

function readTranscript(path: string): Transcript {
  const transcript: Transcript = { requests: [], replies: [] };
  for (const line of readFileSync(path, "utf8").split("\n")) {
    if (line.startsWith("> ")) transcript.requests.push(line.slice(2));
    if (line.startsWith("< ")) transcript.replies.push(line.slice(2));
  }
  return transcript;
}

const TRANSCRIPT = readTranscript(join(REPOSITORY, "tests/e2e/cases/protocol.txt"));

describe("the schema", () => {
  it("holds for every line of the transcript, from sidecar and sidecar-sim alike", async () => {
    assert.ok(TRANSCRIPT.replies.length > 30);
    const directory = mkdtempSync(join(tmpdir(), "sidecar-schema-"));
    try {
      const scenario = join(directory, "empty.json");
      writeFileSync(scenario, "{}");
      for (const [executable, args] of [
        [SIDECAR, []],
        [SIDECAR_SIM, [scenario]],
      ] as const) {
        const { lines, code } = await play(executable, [...args], TRANSCRIPT.requests);
        assert.equal(code, 0);
        assert.deepEqual(lines, TRANSCRIPT.replies, executable);
        assert.deepEqual(lines.map(schemaProblem).filter(Boolean), [], executable);
      }
    } finally {
      rmSync(directory, { recursive: true, force: true });
    }
  });

  it("refuses lines that are not the protocol's", () => {
    const refused = [
      `{"id":1,"ok":true,"result":{"x":1}}`,
      `{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"macos","protocol":2}}`,
      `{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"sometimes"},"platform":"macos","protocol":1}}`,
      `{"id":1,"ok":true,"result":{"window":{"height":1.0,"width":1.0,"x":0.0}}}`,
      `{"id":1,"ok":true}`,
      `{"id":1,"ok":false,"result":{}}`,
      `{"error":{"code":"bad_request","message":"Not a request: expected value at line 1 column 1"},"id":1,"ok":false}`,
      `{"error":{"code":"bad_request","message":"Not a request: expected value"},"id":null,"ok":false}`,
      `{"error":{"code":"oops","message":"x"},"id":1,"ok":false}`,
      `{"error":{"code":"bad_request","message":"something else"},"id":1,"ok":false}`,
      `{"active":false,"apps":[],"event":"mic.activity","id":1}`,
      `{"active":true,"apps":[{"appId":"a","name":"b","pid":-1}],"event":"mic.activity"}`,
      `{"active":true,"apps":[{"appId":"a","pid":1}],"event":"mic.activity"}`,
      `{"active":"yes","apps":[],"event":"mic.activity"}`,
      `{"event":"other"}`,
      `{"error":{"code":"bad_request","message":"Request dropped: out of memory"},"id":3,"ok":false}`,
      `{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"win32","protocol":1}}`,
    ];
    for (const line of refused) assert.ok(schemaProblem(line), line);
    const accepted = [
      `{"error":{"code":"bad_request","message":"Request dropped: out of memory"},"id":null,"ok":false}`,
      `{"error":{"code":"unsupported","message":"PipeWire wouldn't report changes in microphone use"},"id":1,"ok":false}`,
      `{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"linux","protocol":1}}`,
      `{"error":{"code":"unsupported","message":"Windows wouldn't report changes in microphone use"},"id":1,"ok":false}`,
      `{"id":1,"ok":true,"result":{"capabilities":{"micActivity":"per_app"},"platform":"windows","protocol":1}}`,
      `{"id":1,"ok":true,"result":{"window":{"height":null,"width":1.5e+300,"x":-0.0,"y":0.0}}}`,
    ];
    for (const line of accepted) assert.equal(schemaProblem(line), undefined, line);
  });

  it("describes the requests hosts write", () => {
    const accepted = [
      { id: 1, method: "hello" },
      [7, "hello"],
      [7, "app.window", { pid: 1 }],
      { id: "a", method: "app.window", params: { pid: 4294967295 } },
    ];
    for (const request of accepted) assert.ok(validateRequest(request), JSON.stringify(request));
    for (const request of [{ id: 1 }, [1], [1, "hello", {}, 2], { method: "hello" }, { id: 1, method: "nope" }]) {
      assert.ok(!validateRequest(request), JSON.stringify(request));
    }
  });
});
