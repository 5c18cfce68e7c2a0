// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from "vitest";
import { drafts, resetAll } from "../stores";
import { clearDraft, draftOf, DRAFTS_KEY, MAX_DRAFTS, parseDrafts, restoreDrafts, updateDraft, withDraft, type Drafts } from "./drafts";

const file = (id: string) => ({ id, name: `${id}.pdf`, path: `/docs/${id}.pdf`, size: 10 });
const draft = (text: string, at = 1, attachments = [] as ReturnType<typeof file>[]) => ({ text, attachments, at });

describe("one draft per conversation", () => {
  it.each<[string, Drafts, number, ReturnType<typeof draft>, Drafts]>([
    ["adds", {}, 4, draft("hi"), { 4: draft("hi") }],
    ["replaces only its own", { 4: draft("a"), 5: draft("b") }, 4, draft("c"), { 4: draft("c"), 5: draft("b") }],
    ["an attachment alone is a draft", {}, 4, draft("", 1, [file("r1")]), { 4: draft("", 1, [file("r1")]) }],
    ["an empty one is removed", { 4: draft("a"), 5: draft("b") }, 4, draft(""), { 5: draft("b") }],
  ])("%s", (_name, all, id, next, want) => {
    expect(withDraft(all, id, next)).toEqual(want);
  });

  it("an empty draft of a conversation without one changes nothing", () => {
    const all = { 5: draft("b") };
    expect(withDraft(all, 4, draft(""))).toBe(all);
  });

  it(`keeps at most ${MAX_DRAFTS}, the least recently changed going first`, () => {
    let all: Drafts = {};
    // Ids and times in opposite orders: the times decide, not the ids.
    for (let i = 0; i < MAX_DRAFTS; i++) all = withDraft(all, MAX_DRAFTS - i, draft(`d${i}`, 1000 + i));
    all = withDraft(all, 9999, draft("newest", 5000));
    expect(Object.keys(all)).toHaveLength(MAX_DRAFTS);
    expect(all[MAX_DRAFTS]).toBeUndefined();
    expect(all[9999].text).toBe("newest");
    expect(all[1].text).toBe(`d${MAX_DRAFTS - 1}`);
  });

  it.each([
    ["not JSON", "{nope", {}],
    ["an array", "[1]", {}],
    ["null", "null", {}],
    [
      "entries that are not drafts, and attachments without an id, left out",
      JSON.stringify({
        4: { text: "keep", attachments: [file("r1"), { name: "no id" }, null], at: 3 },
        x: { text: "bad key", attachments: [] },
        5: { text: 7 },
        6: "text",
        7: { text: "", attachments: [] },
      }),
      { 4: { text: "keep", attachments: [file("r1")], at: 3 } },
    ],
    ["an old draft without size or time", JSON.stringify({ 4: { text: "t", attachments: [{ id: "r2" }] } }), { 4: { text: "t", attachments: [{ id: "r2", name: "r2", path: "", size: null }], at: 0 } }],
  ])("reads stored drafts: %s", (_name, text, want) => {
    expect(parseDrafts(text)).toEqual(want);
  });
});

describe("drafts in the page's storage", () => {
  beforeEach(() => {
    localStorage.clear();
    resetAll();
  });

  it("a change is stored at once and found again after a reload; sending clears it", () => {
    updateDraft(4, (d) => ({ ...d, text: "Half a thought" }));
    updateDraft(4, (d) => ({ ...d, attachments: [...d.attachments, file("r1")] }));
    updateDraft(5, (d) => ({ ...d, text: "Another conversation" }));
    // A reload: the stores start empty and read the storage again.
    resetAll();
    expect(draftOf(drafts.get(), 4)).toMatchObject({ text: "" });
    restoreDrafts();
    expect(draftOf(drafts.get(), 4)).toMatchObject({ text: "Half a thought", attachments: [file("r1")] });
    expect(draftOf(drafts.get(), 5).text).toBe("Another conversation");
    expect(draftOf(drafts.get(), 6).text).toBe("");
    expect(draftOf(drafts.get(), null).text).toBe("");

    clearDraft(4);
    expect(Object.keys(JSON.parse(localStorage.getItem(DRAFTS_KEY) ?? "{}"))).toEqual(["5"]);
  });
});
