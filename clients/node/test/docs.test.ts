// docs/protocol.md tells the truth: every example of its tables of failure
// texts and of returned ids is played to the real sidecar, and the reply
// must be what the table says.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";

import { REPOSITORY, SIDECAR, play } from "./support.js";

const DOC = readFileSync(join(REPOSITORY, "docs/protocol.md"), "utf8");

// The rows of the tables in the section that begins with heading, as cells.
function tableRows(heading: string): string[][] {
  const start = DOC.indexOf(`\n${heading}\n`);
  assert.ok(start >= 0, heading);
  const next = DOC.indexOf("\n#", start + heading.length + 2);
  const section = DOC.slice(start, next < 0 ? undefined : next);
  return section
    .split("\n")
    .filter((line) => line.startsWith("| ") && !line.startsWith("|---"))
    .map((line) => line.slice(2, -2).split(" | "));
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

// A text cell: one or more quoted texts, or a template of quoted parts and
// FOUND.
function textPattern(cell: string): RegExp {
  const tokens = [...cell.matchAll(/"([^"]*)"|FOUND/g)];
  if (cell.includes("FOUND")) {
    return new RegExp(`^${tokens.map((t) => (t[1] === undefined ? ".+" : escapeRegExp(t[1]))).join("")}$`);
  }
  return new RegExp(`^(${tokens.map((t) => escapeRegExp(t[1] as string)).join("|")})$`);
}

interface Example {
  line: string;
  column: number;
  text: RegExp;
}

function failureExamples(): Example[] {
  const examples: Example[] = [];
  for (const [text, , where] of tableRows("### Not a request")) {
    if (text === undefined || where === undefined || !text.startsWith('"')) continue;
    for (const match of where.matchAll(/`([^`]+)` (\d+)/g)) {
      const line = (match[1] as string).replace("<TAB>", "\t");
      examples.push({ line, column: Number(match[2]), text: textPattern(text) });
    }
  }
  return examples;
}

describe("README.md", () => {
  it("shows an exchange that the sidecar gives, the first event and the watch reply in either order", async () => {
    const readme = readFileSync(join(REPOSITORY, "README.md"), "utf8");
    const block = /An example exchange[^]*?```\n([^]*?)```/.exec(readme)?.[1];
    assert.ok(block);
    const requests = block.split("\n").filter((l) => l.startsWith("> ")).map((l) => l.slice(2));
    const replies = block.split("\n").filter((l) => l.startsWith("< ")).map((l) => l.slice(2));
    assert.ok(replies.some((line) => line.includes('"event":"mic.activity"')));
    const { lines } = await play(SIDECAR, [], requests);
    // Events aside, the lines come in order; the events are the same.
    const isEvent = (line: string) => line.includes('"event":');
    assert.deepEqual(lines.filter((l) => !isEvent(l)), replies.filter((l) => !isEvent(l)));
    assert.deepEqual(lines.filter(isEvent), replies.filter(isEvent));
  });
});

describe("docs/protocol.md", () => {
  it("gives every failure text and column as the sidecar writes them", async () => {
    const examples = failureExamples();
    assert.ok(examples.length >= 28, `${examples.length} examples`);
    examples.push({ line: "[".repeat(128), column: 128, text: /^recursion limit exceeded$/ });
    const { lines, code } = await play(SIDECAR, [], examples.map((example) => example.line));
    assert.equal(code, 0);
    assert.equal(lines.length, examples.length);
    examples.forEach((example, i) => {
      const reply = JSON.parse(lines[i] as string) as { id: unknown; error: { code: string; message: string } };
      assert.equal(reply.id, null, example.line);
      assert.equal(reply.error.code, "bad_request", example.line);
      const match = /^Not a request: (.*) at line 1 column (\d+)$/s.exec(reply.error.message);
      assert.ok(match, reply.error.message);
      assert.match(match[1] as string, example.text, example.line);
      assert.equal(Number(match[2]), example.column, example.line);
    });
  });

  it("tells how each id comes back", async () => {
    const cases: Array<{ sent: string; back: string }> = [];
    for (const [sent, back] of tableRows("### How the id comes back")) {
      if (sent === undefined || back === undefined || sent === "Sent") continue;
      const sentValues = [...sent.matchAll(/`([^`]+)`/g)].map((m) => m[1] as string);
      const backValue = /^`([^`]+)`/.exec(back)?.[1];
      for (const value of sentValues) cases.push({ sent: value, back: back === "the same" ? value : (backValue as string) });
    }
    assert.ok(cases.length >= 13, `${cases.length} cases`);
    const { lines } = await play(
      SIDECAR,
      [],
      cases.map((c) => `{"id":${c.sent},"method":"nope"}`),
    );
    cases.forEach((c, i) => {
      assert.equal(
        lines[i],
        `{"error":{"code":"bad_request","message":"Unknown method nope"},"id":${c.back},"ok":false}`,
        c.sent,
      );
    });
  });
});
