// What the tests share: where the built binaries are, and a check of every
// line the sidecar writes against docs/protocol.schema.json.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { Ajv2020, type ValidateFunction } from "ajv/dist/2020.js";

import type { SidecarClient } from "../src/index.js";
import { LineSplitter } from "../src/line_splitter.js";

// build-test/test/ -> the repository.
export const REPOSITORY = resolve(dirname(fileURLToPath(import.meta.url)), "../../../..");
export const BUILD_DIR = process.env["SIDECAR_BUILD_DIR"] ?? join(REPOSITORY, "build/default");
// The sidecar on the in-memory substitute, whose answers the tests know: the
// product itself where it is built so, else the second build beside it (a
// product for macOS or Linux talks to the machine's own services).
const ON_SUBSTITUTE = join(BUILD_DIR, "sidecar_on_substitute");
export const SIDECAR = existsSync(ON_SUBSTITUTE) ? ON_SUBSTITUTE : join(BUILD_DIR, "sidecar");
export const SIDECAR_SIM = join(BUILD_DIR, "sidecar-sim");

const schema = JSON.parse(readFileSync(join(REPOSITORY, "docs/protocol.schema.json"), "utf8")) as object;
const ajv = new Ajv2020({ allErrors: true, strict: true, allowUnionTypes: true, strictTuples: false });
ajv.addSchema(schema, "protocol");
export const validateLine = ajv.getSchema("protocol") as ValidateFunction;
export const validateRequest = ajv.getSchema("protocol#/$defs/request") as ValidateFunction;

/** The schema's complaint about one line, or undefined when it conforms. */
export function schemaProblem(line: string): string | undefined {
  let message: unknown;
  try {
    message = JSON.parse(line);
  } catch {
    return `not JSON: ${line}`;
  }
  if (validateLine(message)) return undefined;
  return `${line}: ${ajv.errorsText(validateLine.errors)}`;
}

const seen = { lines: 0, problems: [] as string[] };

/** Checks every line the client reads against the schema. */
export function checkAgainstSchema(client: SidecarClient): SidecarClient {
  client.on("line", (line) => {
    seen.lines += 1;
    const problem = schemaProblem(line);
    if (problem) seen.problems.push(problem);
  });
  return client;
}

/** For after(): every line read so far conformed, and there were some. */
export function assertAllLinesConformed(): void {
  assert.deepEqual(seen.problems, []);
  assert.ok(seen.lines > 0, "no line was checked");
}

/** Resolves with the next emission of event on client. */
export function nextEvent<T>(client: SidecarClient, event: "micActivity" | "exit" | "restart" | "spawn"): Promise<T> {
  return new Promise<T>((resolve) => {
    client.once(event, ((value: T) => resolve(value)) as never);
  });
}

/**
 * Writes every request line at once, closes standard input and collects
 * every line until the process exits.
 */
export function play(
  executable: string,
  args: readonly string[],
  requests: readonly string[],
): Promise<{ lines: string[]; code: number | null }> {
  return new Promise((resolve, reject) => {
    const child = spawn(executable, [...args], { stdio: ["pipe", "pipe", "inherit"] });
    const lines: string[] = [];
    const splitter = new LineSplitter();
    child.stdout.setEncoding("utf8");
    child.stdout.on("data", (chunk: string) => lines.push(...splitter.push(chunk)));
    child.on("error", reject);
    child.on("close", (code) => {
      const rest = splitter.end();
      if (rest !== undefined) lines.push(rest);
      resolve({ lines, code });
    });
    child.stdin.end(requests.map((request) => request + "\n").join(""));
  });
}

// A process's state letter: "T" once stopped.
function processState(pid: number): string {
  if (process.platform === "linux") {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2, stat.lastIndexOf(")") + 3);
  }
  return execFileSync("ps", ["-o", "stat=", "-p", String(pid)], { encoding: "utf8" }).trim().slice(0, 1);
}

/**
 * Stops a process and resolves once it has stopped: a SIGSTOP takes effect
 * a moment after kill() returns, time enough for it to answer one more line.
 */
export async function stopProcess(pid: number): Promise<void> {
  process.kill(pid, "SIGSTOP");
  while (processState(pid) !== "T") await new Promise((resolve) => setImmediate(resolve));
}
