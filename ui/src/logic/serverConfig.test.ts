import { describe, expect, it } from "vitest";
import type { MCPServer } from "../api/types";
import {
  buildServerConfig,
  catalogueEnvNames,
  credentialDocLinks,
  emptyForm,
  formFromServer,
  formProblem,
  canBrowseCatalogue,
  isExpiredSession,
  pinnedPackage,
  placeholdersOf,
  vaultProviderOf,
  withTestPlaceholders,
  type ServerForm,
} from "./serverConfig";

const form = (over: Partial<ServerForm>): ServerForm => ({ ...emptyForm(), ...over });

describe("buildServerConfig", () => {
  it.each([
    {
      what: "package: npx -y with the trimmed package, no url, no headers",
      input: form({ name: " Files ", packageName: "  @acme/files@1.2.0 ", headers: [{ name: "X", value: "y" }] }),
      want: {
        name: "Files",
        transport_type: "Stdio",
        command: "npx",
        args: ["-y", "@acme/files@1.2.0"],
        env: {},
        url: null,
        headers: {},
      },
    },
    {
      what: "package: env rows trimmed, empty names or values dropped",
      input: form({
        name: "a",
        packageName: "p",
        env: [
          { name: " TOKEN ", value: " s3cret " },
          { name: "", value: "orphan" },
          { name: "EMPTY", value: "   " },
        ],
      }),
      want: {
        name: "a",
        transport_type: "Stdio",
        command: "npx",
        args: ["-y", "p"],
        env: { TOKEN: "s3cret" },
        url: null,
        headers: {},
      },
    },
    {
      what: "remote: no command, no args, url and headers kept",
      input: form({
        name: "Remote",
        kind: "remote",
        packageName: "ignored",
        url: " https://h.example/mcp ",
        headers: [{ name: "Authorization", value: "Bearer {TOKEN}" }, { name: " ", value: "x" }],
      }),
      want: {
        name: "Remote",
        transport_type: "HttpStreamable",
        args: [],
        env: {},
        url: "https://h.example/mcp",
        headers: { Authorization: "Bearer {TOKEN}" },
      },
    },
    {
      what: "remote: empty url becomes null",
      input: form({ name: "r", kind: "remote", url: "  " }),
      want: { name: "r", transport_type: "HttpStreamable", args: [], env: {}, url: null, headers: {} },
    },
    {
      what: "package left empty: no args",
      input: form({ name: "x", packageName: " " }),
      want: { name: "x", transport_type: "Stdio", command: "npx", args: [], env: {}, url: null, headers: {} },
    },
  ])("$what", ({ input, want }) => {
    const config = buildServerConfig(input);
    expect(config).toStrictEqual(want);
    expect("working_dir" in config).toBe(false);
  });
});

describe("formProblem", () => {
  it.each([
    [form({}), "Enter a name for the server."],
    [form({ name: "a" }), "Enter the package to run."],
    [form({ name: "a", packageName: "p" }), null],
    [form({ name: "a", kind: "remote" }), "Enter the server's address."],
    [form({ name: "a", kind: "remote", url: "file:///etc/passwd" }), "The address must start with http:// or https://."],
    [form({ name: "a", kind: "remote", url: "HTTP://127.0.0.1:9/mcp" }), null],
  ])("%#", (input, want) => {
    expect(formProblem(input)).toBe(want);
  });
});

describe("formFromServer", () => {
  const base: MCPServer = {
    id: 1,
    deskId: "d",
    name: "S",
    transportType: "Stdio",
    isActive: true,
    createdAt: "",
    updatedAt: "",
    command: "npx",
    args: ["-y", "pkg@1"],
    env: { K: "••••" },
    workingDir: null,
    url: null,
    headers: {},
  };
  it("round-trips a package server through the form", () => {
    const f = formFromServer(base);
    expect(f).toMatchObject({ kind: "package", packageName: "pkg@1", env: [{ name: "K", value: "••••" }] });
    expect(buildServerConfig(f).args).toEqual(["-y", "pkg@1"]);
  });
  it("reads a remote server's url and headers", () => {
    const f = formFromServer({ ...base, transportType: "HttpStreamable", args: [], url: "https://x/mcp", headers: { A: "b" } });
    expect(f).toMatchObject({ kind: "remote", url: "https://x/mcp", headers: [{ name: "A", value: "b" }], packageName: "" });
  });
});

describe("placeholders", () => {
  it.each([
    ["https://api.example/{ACCOUNT}/mcp?k={KEY}&again={ACCOUNT}", ["ACCOUNT", "KEY"]],
    ["no placeholders", []],
    ["{not valid-name} {ok_1} {} {{x}}", ["ok_1", "x"]],
  ])("placeholdersOf(%s)", (text, want) => {
    expect(placeholdersOf(text)).toEqual(want);
  });

  it("fills url and header placeholders for a test, leaving env and the original untouched", () => {
    const config = buildServerConfig(
      form({
        name: "r",
        kind: "remote",
        url: "https://h/{TENANT}/mcp",
        headers: [{ name: "Authorization", value: "Bearer {TOKEN}" }, { name: "X-Fixed", value: "v" }],
        env: [{ name: "E", value: "{KEEP}" }],
      }),
    );
    const tested = withTestPlaceholders(config);
    expect(tested.url).toBe("https://h/dummy_value_for_testing/mcp");
    expect(tested.headers).toEqual({ Authorization: "Bearer dummy_value_for_testing", "X-Fixed": "v" });
    expect(tested.env).toEqual({ E: "{KEEP}" });
    expect(config.url).toBe("https://h/{TENANT}/mcp");
    expect(withTestPlaceholders(buildServerConfig(form({ name: "p", packageName: "x" }))).url).toBeNull();
  });
});

describe("catalogue helpers", () => {
  it.each([
    [{ npmPackageName: "@a/b", npmVersion: "1.0.0" }, "@a/b@1.0.0"],
    [{ npmPackageName: " pkg ", npmVersion: "" }, "pkg"],
    [{ npmPackageName: null, npmVersion: "1" }, ""],
  ])("pinnedPackage %#", (server, want) => {
    expect(pinnedPackage(server)).toBe(want);
  });

  it.each([
    ["GitHub (Official)!", "GitHub Official"],
    ["my-server_2 x", "my-server_2 x"],
    ["ü<script>", "script"],
  ])("vaultProviderOf(%s)", (name, want) => {
    expect(vaultProviderOf(name)).toBe(want);
  });

  it.each([
    [{ env: { B: "", A: "" } }, ["B", "A"]],
    [{ mcpServers: { x: { command: "npx", env: { TOKEN: "" } } } }, ["TOKEN"]],
    [null, []],
    [["env"], []],
  ])("catalogueEnvNames %#", (config, want) => {
    expect(catalogueEnvNames(config)).toEqual(want);
  });

  it("keeps only http(s) documentation links", () => {
    expect(
      credentialDocLinks({ A: "https://docs/a", B: { url: "http://docs/b" }, C: "javascript:alert(1)", D: 3 }),
    ).toEqual({ A: "https://docs/a", B: "http://docs/b" });
    expect(credentialDocLinks("text")).toEqual({});
  });

  it.each([
    ["Token too old", true],
    ["GraphQL error: UNAUTHENTICATED", true],
    ["HTTP 401", true],
    ["Not authenticated", true],
    ["connection refused", false],
  ])("isExpiredSession(%s)", (reason, want) => {
    expect(isExpiredSession(reason)).toBe(want);
  });

  it.each([
    ["a local user", { hasAccount: false }, false],
    ["an account user", { hasAccount: true }, true],
    ["a user record without the mark", {}, true],
    ["nobody", null, true],
  ])("canBrowseCatalogue for %s", (_, user, want) => {
    expect(canBrowseCatalogue(user)).toBe(want);
  });
});
