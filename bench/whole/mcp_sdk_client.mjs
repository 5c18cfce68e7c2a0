// The official TypeScript SDK's client on the same server and the same calls
// as tandemix-bench-mcp-client: tools/call "echo" CALLS times in sequence
// after a warm-up; prints the round trips (µs) as one JSON array.
//   node mcp_sdk_client.mjs SDK_DIR CALLS NODE SERVER_SCRIPT [ARG...]
import path from "node:path";
import { pathToFileURL } from "node:url";

const [sdkDir, callsText, node, ...serverArgs] = process.argv.slice(2);
const calls = Number(callsText);
const WARM_UP = 50;
const load = (rel) => import(pathToFileURL(path.join(sdkDir, "dist", "esm", rel)).href);
const { Client } = await load("client/index.js");
const { StdioClientTransport } = await load("client/stdio.js");

const client = new Client({ name: "bench", version: "1" });
await client.connect(new StdioClientTransport({ command: node, args: serverArgs, stderr: "ignore" }));
const call = (i) => client.callTool({ name: "echo", arguments: { message: `hello ${i}` } });
for (let i = 0; i < WARM_UP; i++) await call(i);
const samples = [];
for (let i = 0; i < calls; i++) {
  const t0 = process.hrtime.bigint();
  await call(i);
  samples.push(Number((process.hrtime.bigint() - t0) / 1000n));
}
process.stdout.write(JSON.stringify(samples) + "\n");
await client.close();
