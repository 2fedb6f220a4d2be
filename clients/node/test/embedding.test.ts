// docs/embedding.md's JSON snippets against the schemas the tools publish:
// electron-builder's configuration (app-builder-lib's scheme.json), Tauri's
// tauri.conf.json and capabilities (@tauri-apps/cli's config.schema.json),
// and the capability's permissions against the commands that
// @tauri-apps/plugin-shell's JavaScript API invokes. The packages are
// fetched with `npm pack` at pinned versions and checked against their
// pinned digests; nothing of them is kept.

import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { promisify } from "node:util";

import { Ajv, type ValidateFunction } from "ajv";

import { REPOSITORY } from "./support.js";

const run = promisify(execFile);
const DOC = readFileSync(join(REPOSITORY, "docs/embedding.md"), "utf8");

const PACKAGES = {
  electronBuilder: {
    spec: "app-builder-lib@26.18.1",
    sha512: "HxHcSQoy8RmiFCSxgKyt5Lrwx8HCURh5834TRaHEjkDkVS2wVt3RnkQDkG0zaQZfhz3d8WQtF8zv914xSm0ZpA==",
  },
  tauriCli: {
    spec: "@tauri-apps/cli@2.13.1",
    sha512: "vWZwWKQonYVj82KWxLXXfY4v6wao53t+yFaDvwe+widsox7UJ2yJlzM/RKPFRyjNABkg9RTG6m7QprmZuyHk7g==",
  },
  tauriShell: {
    spec: "@tauri-apps/plugin-shell@2.6.0",
    sha512: "z9LZGSr8jfD0FWWJ+CdD99i2FQcmJ26ebNJlYJdrlFdMLcggUS29BYrfS4hJlXO1UAI6A6r084vJUAG5734Y6w==",
  },
};

// The JSON blocks of the doc whose fence names the tool: ```json TOOL.
function snippets(tool: string): Array<Record<string, unknown>> {
  const blocks = [...DOC.matchAll(new RegExp(`^( *)\`\`\`json ${tool}\\n([^]*?)^\\1\`\`\`$`, "gm"))];
  return blocks.map((block) => JSON.parse(block[2] as string) as Record<string, unknown>);
}

describe("docs/embedding.md", () => {
  let work: string;
  // One file of each package, by its path inside the tarball.
  const files = new Map<string, string>();

  before(async () => {
    work = mkdtempSync(join(tmpdir(), "sidecar-embedding-"));
    for (const { spec, sha512 } of Object.values(PACKAGES)) {
      const { stdout } = await run("npm", ["pack", spec, "--pack-destination", work, "--json", "--no-fund", "--no-audit"]);
      const [packed] = JSON.parse(stdout) as Array<{ filename: string }>;
      assert.ok(packed, spec);
      const tarball = join(work, packed.filename);
      const digest = createHash("sha512").update(readFileSync(tarball)).digest("base64");
      assert.equal(digest, sha512, `${spec}: not the tarball these checks were written against`);
      const wanted = { "app-builder-lib": "package/scheme.json", "@tauri-apps/cli": "package/config.schema.json",
        "@tauri-apps/plugin-shell": "package/dist-js/index.js" }[spec.slice(0, spec.lastIndexOf("@"))] as string;
      const { stdout: text } = await run("tar", ["-xzOf", tarball, wanted], { maxBuffer: 64 << 20 });
      files.set(`${spec}:${wanted}`, text);
    }
  });

  after(() => rmSync(work, { recursive: true, force: true }));

  function schema(which: keyof typeof PACKAGES, path: string): object {
    return JSON.parse(files.get(`${PACKAGES[which].spec}:${path}`) as string) as object;
  }

  function validator(root: object, ref?: string): ValidateFunction {
    // Tauri's patterns are not valid under the u flag (an escaped colon).
    const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false, unicodeRegExp: false });
    ajv.addSchema(root, "root");
    return ajv.getSchema(ref ? `root${ref}` : "root") as ValidateFunction;
  }

  it("gives electron-builder settings its schema accepts, the sidecar listed for universal builds", () => {
    const validate = validator(schema("electronBuilder", "package/scheme.json"));
    const blocks = snippets("electron-builder");
    assert.ok(blocks.length >= 2, `${blocks.length} blocks`);
    for (const block of blocks) {
      assert.deepEqual(Object.keys(block), ["build"]);
      assert.ok(validate(block["build"]), JSON.stringify(validate.errors));
    }
    // What x64ArchFiles lists is where extraResources puts the sidecar.
    const build = blocks[0]?.["build"] as {
      extraResources: Array<{ to: string }>;
      mac: { x64ArchFiles: string; entitlementsInherit: string };
    };
    assert.equal(build.mac.x64ArchFiles, `Contents/Resources/${build.extraResources[0]?.to}`);
    // And the schema refuses what it does not know, so a misspelt key fails here.
    assert.ok(!validate({ mac: { x64ArchFile: "Contents/Resources/sidecar" } }));
  });

  it("gives tauri.conf.json fragments Tauri's schema accepts", () => {
    const validate = validator(schema("tauriCli", "package/config.schema.json"));
    const blocks = snippets("tauri-conf");
    assert.ok(blocks.length >= 2, `${blocks.length} blocks`);
    for (const block of blocks) {
      const config = { identifier: "com.example.myapp", ...block };
      assert.ok(validate(config), JSON.stringify(validate.errors));
      assert.deepEqual((block["bundle"] as { externalBin: string[] }).externalBin, ["binaries/sidecar"]);
    }
    assert.ok(!validate({ identifier: "com.example.myapp", bundle: { externalBins: [] } }));
  });

  it("gives a Tauri capability its schema accepts, allowing every shell command the JavaScript API uses", () => {
    const validate = validator(schema("tauriCli", "package/config.schema.json"), "#/definitions/Capability");
    const [capability, ...more] = snippets("tauri-capability");
    assert.ok(capability);
    assert.equal(more.length, 0);
    assert.ok(validate(capability), JSON.stringify(validate.errors));
    const permissions = capability["permissions"] as Array<string | { identifier: string; allow?: unknown[] }>;
    const identifiers = permissions.map((entry) => (typeof entry === "string" ? entry : entry.identifier));
    const spawn = permissions.find((entry) => typeof entry !== "string" && entry.identifier === "shell:allow-spawn");
    assert.deepEqual(typeof spawn === "object" ? spawn.allow : undefined, [{ name: "binaries/sidecar", sidecar: true }]);
    // Each permission is the plugin's allow-COMMAND of a command its API
    // invokes; spawn, write (stdin_write) and kill are the child's.
    const api = files.get(`${PACKAGES.tauriShell.spec}:package/dist-js/index.js`) as string;
    const commands = new Set([...api.matchAll(/plugin:shell\|([a-z_]+)/g)].map((match) => match[1] as string));
    for (const command of ["spawn", "stdin_write", "kill"]) {
      assert.ok(commands.has(command), `the plugin's API invokes no ${command}`);
      assert.ok(identifiers.includes(`shell:allow-${command.replace(/_/g, "-")}`), `no permission for ${command}`);
    }
    for (const identifier of identifiers.filter((name) => name.startsWith("shell:"))) {
      assert.ok(commands.has(identifier.slice("shell:allow-".length).replace(/-/g, "_")), identifier);
    }
  });
});
