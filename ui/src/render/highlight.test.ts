import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { highlight, resetHighlighter, type HighlightAnswer, type HighlightRequest } from "./highlight";
import { tokenize } from "./tokenize";

// A worker that answers each request with what tokenize() makes of it on
// this thread, or breaks on demand.
class FakeWorker {
  static made: FakeWorker[] = [];
  posted: HighlightRequest[] = [];
  onmessage: ((event: MessageEvent<HighlightAnswer>) => void) | null = null;
  onerror: ((event: ErrorEvent) => void) | null = null;
  terminated = false;
  constructor(readonly url: URL | string) {
    FakeWorker.made.push(this);
  }
  postMessage(request: HighlightRequest): void {
    this.posted.push(request);
  }
  async answer(): Promise<void> {
    for (const request of this.posted.splice(0)) {
      const lines = await tokenize(request.code, request.grammar, request.scheme);
      this.onmessage?.({ data: { id: request.id, lines } } as MessageEvent<HighlightAnswer>);
    }
  }
  fail(): void {
    this.onerror?.({ message: "boom" } as ErrorEvent);
  }
  terminate(): void {
    this.terminated = true;
  }
}

beforeEach(() => {
  FakeWorker.made = [];
  vi.stubGlobal("Worker", FakeWorker);
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  resetHighlighter();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

describe("highlighting in the worker", () => {
  it("posts a block by its grammar and scheme, and answers with the worker's coloured lines", async () => {
    const lines = highlight("const a = 1;\nlet b = 'x';", "ts", "dark");
    expect(FakeWorker.made).toHaveLength(1);
    const [worker] = FakeWorker.made;
    expect(worker.posted).toEqual([{ id: expect.any(Number), code: "const a = 1;\nlet b = 'x';", grammar: "typescript", scheme: "dark" }]);
    await worker.answer();
    const tokens = await lines;
    expect(tokens).toHaveLength(2);
    expect(tokens!.map((line) => line.map((t) => t.content).join(""))).toEqual(["const a = 1;", "let b = 'x';"]);
    // Coloured by the dark theme (its keyword colour).
    expect(tokens!.flat().some((t) => t.color === "#ABA6F6")).toBe(true);
  });

  it("answers each block its own lines, whatever order they come back in, with one worker", async () => {
    const first = highlight("a = 1", "python", "light");
    const second = highlight("echo hi", "sh", "light");
    const [worker] = FakeWorker.made;
    expect(FakeWorker.made).toHaveLength(1);
    worker.posted.reverse();
    await worker.answer();
    expect((await first)![0].map((t) => t.content).join("")).toBe("a = 1");
    expect((await second)![0].map((t) => t.content).join("")).toBe("echo hi");
  });

  it.each([
    ["a language we do not highlight", "x", "brainfuck"],
    ["a block past the line limit", "x\n".repeat(2001), "ts"],
  ])("leaves %s plain without asking the worker", async (_what, code, lang) => {
    expect(await highlight(code, lang, "light")).toBeNull();
    expect(FakeWorker.made).toHaveLength(0);
  });

  it("leaves blocks plain once the worker broke, the waiting ones included", async () => {
    const waiting = highlight("const a = 1;", "ts", "light");
    FakeWorker.made[0].fail();
    expect(await waiting).toBeNull();
    expect(FakeWorker.made[0].terminated).toBe(true);
    expect(await highlight("const b = 2;", "ts", "light")).toBeNull();
    expect(FakeWorker.made).toHaveLength(1);
  });

  it("leaves blocks plain where there are no workers", async () => {
    vi.stubGlobal("Worker", undefined);
    expect(await highlight("const a = 1;", "ts", "light")).toBeNull();
  });
});
