// The package as a host gets it: `npm pack` of a clean copy of this
// directory, installed into an empty project, where the README's example
// is compiled with strict settings against the installed declarations and
// run against the real sidecar.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { cpSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { BUILD_DIR, REPOSITORY, SIDECAR } from "./support.js";

const run = promisify(execFile);
const PACKAGE = join(REPOSITORY, "clients/node");
const PLACEHOLDER = "/path/to/sidecar";

// The first TypeScript block of the README, as written.
function readmeExample(): string {
  const readme = readFileSync(join(PACKAGE, "README.md"), "utf8");
  const block = /```ts\n([^]*?)```/.exec(readme)?.[1];
  assert.ok(block, "no example in the README");
  return block;
}

function listFiles(directory: string, prefix = ""): string[] {
  return readdirSync(join(directory, prefix), { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? listFiles(directory, join(prefix, entry.name)) : [join(prefix, entry.name)],
  );
}

describe("the packed client", () => {
  let work: string;
  let project: string;

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "sidecar-client-pack-"));
    // What a clean clone has: no dist, nothing built; the tools of this
    // checkout's npm ci.
    const source = join(work, "source");
    mkdirSync(source);
    for (const name of ["package.json", "package-lock.json", "tsconfig.json", "README.md", "LICENSE", "src"]) {
      cpSync(join(PACKAGE, name), join(source, name), { recursive: true });
    }
    symlinkSync(join(PACKAGE, "node_modules"), join(source, "node_modules"));
    await run("npm", ["pack", "--pack-destination", work, "--no-fund", "--no-audit"], { cwd: source });
    project = join(work, "project");
    mkdirSync(project);
    writeFileSync(join(project, "package.json"), JSON.stringify({ name: "host", private: true, type: "module" }));
    const tarball = readdirSync(work).find((name) => name.endsWith(".tgz"));
    assert.ok(tarball, "npm pack wrote no tarball");
    await run("npm", ["install", "--offline", "--no-fund", "--no-audit", join(work, tarball)], { cwd: project });
  });

  after(() => rmSync(work, { recursive: true, force: true }));

  it("holds what a host needs and nothing else, under the MIT licence", () => {
    const installed = join(project, "node_modules/sidecar-client");
    const files = listFiles(installed).sort();
    const modules = ["client", "errors", "fifo", "index", "line_splitter", "protocol", "testing", "time_limit", "watch_wish"];
    assert.deepEqual(
      files,
      ["LICENSE", "README.md", ...modules.flatMap((name) => [`dist/${name}.d.ts`, `dist/${name}.js`]), "package.json"].sort(),
    );
    for (const file of files) {
      assert.doesNotMatch(readFileSync(join(installed, file), "utf8"), /sourceMappingURL/, file);
    }
    const manifest = JSON.parse(readFileSync(join(installed, "package.json"), "utf8")) as Record<string, unknown>;
    assert.equal(manifest["license"], "MIT");
    assert.equal(manifest["private"], undefined);
    assert.equal(manifest["dependencies"], undefined);
    assert.match(readFileSync(join(installed, "LICENSE"), "utf8"), /^MIT License\n\nCopyright \(c\) 2026 The sidecar authors\n/);
  });

  it("loads from a CommonJS module through a dynamic import()", async () => {
    const main = join(project, "main.cjs");
    writeFileSync(main, `(async () => {
  const { SidecarClient } = await import("sidecar-client");
  const sidecar = await SidecarClient.start({ executable: ${JSON.stringify(SIDECAR)} });
  console.log((await sidecar.hello()).protocol, (await sidecar.close()).code);
})();
`);
    const { stdout, stderr } = await run(process.execPath, [main], { cwd: project });
    assert.equal(stderr, "");
    assert.equal(stdout, "1 0\n");
  });

  it("runs the README's example, where watching works and where it is unsupported", async () => {
    const example = readmeExample();
    assert.equal(example.split(PLACEHOLDER).length, 2, "the example names the sidecar's path once");
    // Type-checked as a host's strict project would, against the installed declarations.
    writeFileSync(join(project, "example.ts"), example);
    writeFileSync(
      join(project, "tsconfig.json"),
      JSON.stringify({
        compilerOptions: {
          target: "ES2022",
          module: "NodeNext",
          moduleResolution: "NodeNext",
          strict: true,
          noUncheckedIndexedAccess: true,
          exactOptionalPropertyTypes: true,
          skipLibCheck: false,
          typeRoots: [join(PACKAGE, "node_modules/@types")],
          types: ["node"],
        },
        files: ["example.ts"],
      }),
    );
    await run(process.execPath, [join(PACKAGE, "node_modules/typescript/bin/tsc"), "-p", "."], { cwd: project });
    const compiled = readFileSync(join(project, "example.js"), "utf8");
    // The sidecar on the in-memory stand-in watches; the product here has no
    // audio service of its own to watch and answers unsupported.
    const outputs: string[] = [];
    for (const sidecar of [SIDECAR, join(BUILD_DIR, "sidecar")]) {
      writeFileSync(join(project, "example.js"), compiled.replace(PLACEHOLDER, sidecar));
      const env = { ...process.env };
      delete env["PIPEWIRE_REMOTE"];
      delete env["PIPEWIRE_RUNTIME_DIR"];
      env["XDG_RUNTIME_DIR"] = join(work, "no-runtime");
      const { stdout, stderr } = await run(process.execPath, ["example.js"], { cwd: project, env });
      assert.equal(stderr, "", sidecar);
      assert.match(stdout, /^sidecar on \w+, microphone use traced \w+\n/, sidecar);
      assert.match(stdout, /\nwindow (null|\{[^]*\})\n$/, sidecar);
      outputs.push(stdout);
    }
    assert.match(outputs[0] as string, /\nmicrophone idle\n/);
    if (process.platform === "linux") assert.match(outputs[1] as string, /\nno microphone reports here: /);
  });
});
