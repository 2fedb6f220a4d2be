// LineSplitter: lines come out whole however the text is cut into chunks.

import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { LineSplitter } from "../src/line_splitter.js";

function split(chunks: string[]): { lines: string[]; rest: string | undefined } {
  const splitter = new LineSplitter();
  const lines = chunks.flatMap((chunk) => splitter.push(chunk));
  return { lines, rest: splitter.end() };
}

describe("LineSplitter", () => {
  it("gives each line once, without its line feed, at any cut", () => {
    const cases: Array<[string[], string[], string | undefined]> = [
      [["a\nb\n"], ["a", "b"], undefined],
      [["a", "b", "\n"], ["ab"], undefined],
      [["a\n", "\n"], ["a", ""], undefined],
      [["\n"], [""], undefined],
      [["a\nb"], ["a"], "b"],
      [["", "a", "", "\nb", "c\n", "d"], ["a", "bc"], "d"],
      [["é\r\n"], ["é\r"], undefined],
    ];
    for (const [chunks, lines, rest] of cases) assert.deepEqual(split(chunks), { lines, rest }, JSON.stringify(chunks));
  });

  it("joins a long line cut into many chunks", () => {
    const chunks = Array.from({ length: 10_000 }, () => "x".repeat(100));
    chunks.push("\n");
    const { lines } = split(chunks);
    assert.deepEqual(lines, ["x".repeat(1_000_000)]);
  });
});
