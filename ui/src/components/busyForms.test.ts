// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";

// A sign-in and a desk's creation the test answers when it wants to.
const pending = vi.hoisted(() => {
  const calls: Array<{ what: string; settle: (error?: Error) => void }> = [];
  const call = (what: string) =>
    new Promise<never>((resolve, reject) => calls.push({ what, settle: (error) => (error ? reject(error) : resolve(undefined as never)) }));
  return { calls, call };
});
vi.mock("../logic/session", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../logic/session")>()),
  loginWithEmail: (email: string) => pending.call(email),
}));
vi.mock("../logic/desks", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../logic/desks")>()),
  createDesk: (values: { name: string }) => pending.call(values.name),
}));

const { SignIn } = await import("./SignIn");
const { DeskFormFields } = await import("./DeskForm");

const settled = async () => {
  for (let i = 0; i < 5; i++) await act(() => Promise.resolve());
};

const type = (input: HTMLInputElement, value: string) =>
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

// WebKit sends focus to the page body when the focused control becomes
// disabled: while a form works, it keeps whatever had focus, its button
// says it is busy, and another press starts nothing.
const FORMS = [
  {
    form: "Sign in",
    render: () => createElement(SignIn),
    fill: { "#signin-email": "ada@example.com", "#signin-password": "secret" },
    button: "Sign in",
    field: "#signin-password",
    sent: "ada@example.com",
    readOnly: ["#signin-email", "#signin-password"],
  },
  {
    form: "Create desk",
    render: () => createElement(DeskFormFields, { submitLabel: "Create desk", onDone: () => {} }),
    fill: { "#desk-name": "Atlas" },
    button: "Create desk",
    field: "#desk-name",
    sent: "Atlas",
    readOnly: [],
  },
];
const CASES = FORMS.flatMap((f) => [
  [f.form, "pressed with the button", f, "button"],
  [f.form, "submitted with Enter in a field", f, "field"],
] as const);

describe("a form while it works", () => {
  it.each(CASES)("%s %s keeps focus where it was, and a second press sends once", async (_, __, f, pressed) => {
    pending.calls.length = 0;
    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    act(() => root.render(f.render()));
    for (const [selector, value] of Object.entries(f.fill)) type(container.querySelector<HTMLInputElement>(selector)!, value);
    const button = [...container.querySelectorAll("button")].find((b) => b.textContent === f.button)!;
    const form = button.closest("form")!;
    const target = pressed === "button" ? button : container.querySelector<HTMLInputElement>(f.field)!;
    const readOnly = () => f.readOnly.map((selector) => container.querySelector<HTMLInputElement>(selector)!.readOnly);
    target.focus();
    const press = () => act(() => (pressed === "button" ? button.click() : form.requestSubmit()));

    press();
    await settled();
    expect(pending.calls.map((c) => c.what)).toEqual([f.sent]);
    expect({ disabled: button.disabled, busy: button.getAttribute("aria-busy") }).toEqual({ disabled: false, busy: "true" });
    expect(readOnly()).toEqual(f.readOnly.map(() => true));
    expect(document.activeElement).toBe(target);

    press();
    await settled();
    expect(pending.calls.length).toBe(1);

    // A refusal gives the form back with focus still in it.
    act(() => pending.calls[0].settle(new Error("refused")));
    await settled();
    expect(button.getAttribute("aria-busy")).toBeNull();
    expect(readOnly()).toEqual(f.readOnly.map(() => false));
    expect(document.activeElement).toBe(target);
    act(() => root.unmount());
    container.remove();
  });
});
