import { describe, expect, it } from "vitest";
import { clearedTokensNotice } from "./tokens";

const native = (n: number) => `MCP OAuth tokens cleared and ${n} servers restarted. Servers will need to re-authenticate on next tool use.`;

describe("the notice after clearing the tool servers' sign-ins", () => {
  it.each([
    [0, "MCP OAuth tokens cleared and 0 servers restarted. Servers will need to re-authenticate on next tool use.", null],
    [1, "MCP OAuth tokens cleared and 1 server restarted. Servers will need to re-authenticate on next tool use.", native(1)],
    [12, "MCP OAuth tokens cleared and 12 servers restarted. Servers will need to re-authenticate on next tool use.", null],
  ])("%i servers restarted", (n, text, detail) => {
    expect(clearedTokensNotice(native(n))).toEqual({ text, detail });
  });

  it("an answer worded otherwise is shown as it came", () => {
    expect(clearedTokensNotice("Tokens cleared.")).toEqual({ text: "Tokens cleared.", detail: null });
  });
});
