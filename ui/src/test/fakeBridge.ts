// A fake native side for tests: records every call in order, answers from a
// table (a value, a function of the args, or a rejection), and emits events
// into the page's real listener registry.
import { dispatchEvent, setTransport } from "../bridge";

export type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export class FakeBridge {
  calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  private answers = new Map<string, Answer>();
  private rejections = new Map<string, string>();
  private pending = new Map<string, Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }>>();
  private held = new Set<string>();

  install(): this {
    setTransport(async (cmd, args) => {
      this.calls.push({ cmd, args });
      if (this.held.has(cmd)) {
        return new Promise((resolve, reject) => {
          const list = this.pending.get(cmd) ?? [];
          list.push({ resolve, reject });
          this.pending.set(cmd, list);
        });
      }
      if (this.rejections.has(cmd)) throw this.rejections.get(cmd);
      if (!this.answers.has(cmd)) return null;
      const answer = this.answers.get(cmd);
      return typeof answer === "function" ? (answer as (a: Record<string, unknown>) => unknown)(args) : answer;
    });
    return this;
  }

  answer(cmd: string, value: Answer): this {
    this.rejections.delete(cmd);
    this.answers.set(cmd, value);
    return this;
  }

  reject(cmd: string, reason: string): this {
    this.rejections.set(cmd, reason);
    return this;
  }

  // Calls of `cmd` stay pending until resolve()/fail() settles the oldest.
  hold(cmd: string): this {
    this.held.add(cmd);
    return this;
  }

  resolve(cmd: string, value: unknown): void {
    const next = this.pending.get(cmd)?.shift();
    if (!next) throw new Error(`no pending ${cmd}`);
    next.resolve(value);
  }

  fail(cmd: string, reason: string): void {
    const next = this.pending.get(cmd)?.shift();
    if (!next) throw new Error(`no pending ${cmd}`);
    next.reject(reason);
  }

  emit(event: string, payload: unknown): void {
    dispatchEvent(event, payload);
  }

  names(): string[] {
    return this.calls.map((c) => c.cmd);
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  analytics(): Array<[string, unknown]> {
    return this.calls
      .filter((c) => c.cmd === "track_analytics_event")
      .map((c) => [c.args.eventName as string, c.args.properties]);
  }

  uninstall(): void {
    setTransport(null);
  }
}

// Lets every queued promise callback run (fake timers do not advance these).
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
