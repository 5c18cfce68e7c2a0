// What clearing the tool servers' sign-ins answers, worded on the page from
// the count of servers it restarted (the native sentence counts one as
// "1 servers"), with the native sentence under Details when it differs.
import type { Notice } from "../stores";

const RESTARTED = /^MCP OAuth tokens cleared and (\d+) servers restarted\./;

export function clearedTokensNotice(answer: string): Notice {
  const count = RESTARTED.exec(answer);
  if (!count) return { text: answer, detail: null };
  const n = Number(count[1]);
  const text = `MCP OAuth tokens cleared and ${n} server${n === 1 ? "" : "s"} restarted. Servers will need to re-authenticate on next tool use.`;
  return { text, detail: text === answer ? null : answer };
}
