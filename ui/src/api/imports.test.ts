// The bridge and the API layer import in one direction: no module of
// theirs takes part in a circle of imports (type-only ones included), which
// would let a change of one record's file reorder the page's start-up or
// pull a viewer's helpers into the bridge.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const SRC = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const LAYERS = ["api", "bridge"];

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) return sources(full);
    return /\.tsx?$/.test(name) && !/\.test\.tsx?$/.test(name) ? [full] : [];
  });
}

function resolved(from: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const base = path.resolve(path.dirname(from), spec);
  return [`${base}.ts`, `${base}.tsx`, path.join(base, "index.ts")].find((f) => existsSync(f)) ?? null;
}

// Each module's relative imports and re-exports, by file.
function importGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  for (const file of sources(SRC)) {
    const text = readFileSync(file, "utf8");
    const deps = [...text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^;]*?\bfrom\s+"([^"]+)"/g)]
      .map((m) => resolved(file, m[1]))
      .filter((f): f is string => f !== null);
    graph.set(file, [...new Set(deps)]);
  }
  return graph;
}

// A circle through `start`, as the files on it, or null.
function circleThrough(graph: Map<string, string[]>, start: string): string[] | null {
  const seen = new Set<string>();
  const walk = (file: string, trail: string[]): string[] | null => {
    for (const next of graph.get(file) ?? []) {
      if (next === start) return [...trail, next];
      if (seen.has(next)) continue;
      seen.add(next);
      const found = walk(next, [...trail, next]);
      if (found) return found;
    }
    return null;
  };
  return walk(start, [start]);
}

describe("imports of the bridge and the API layer", () => {
  const graph = importGraph();
  const ours = [...graph.keys()].filter((f) => LAYERS.includes(path.relative(SRC, f).split(path.sep)[0]));

  it("reads the modules it checks", () => {
    expect(ours.map((f) => path.relative(SRC, f))).toEqual(expect.arrayContaining(["api/types.ts", "api/platform.ts", "bridge/index.ts"]));
  });

  it.each(ours.map((f) => [path.relative(SRC, f), f]))("%s is on no circle", (_name, file) => {
    const circle = circleThrough(graph, file);
    expect(circle?.map((f) => path.relative(SRC, f)).join(" → ") ?? null).toBeNull();
  });
});
