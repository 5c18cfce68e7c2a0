// @vitest-environment happy-dom
import { describe, expect, it, vi } from "vitest";
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { act } from "preact/test-utils";

// A sign-in the test answers when it wants to.
const signIn = vi.hoisted(() => {
  const calls: Array<{ email: string; settle: (error?: Error) => void }> = [];
  return { calls };
});
vi.mock("../logic/session", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../logic/session")>()),
  loginWithEmail: (email: string) =>
    new Promise<void>((resolve, reject) =>
      signIn.calls.push({ email, settle: (error) => (error ? reject(error) : resolve()) }),
    ),
}));

const { SignIn } = await import("./SignIn");

const settled = async () => {
  for (let i = 0; i < 5; i++) await act(() => Promise.resolve());
};

const type = (input: HTMLInputElement, value: string) =>
  act(() => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });

// WebKit sends focus to the page body when the focused control becomes
// disabled: while it signs in, the form keeps whatever had focus, the
// button says it is busy, and another press starts nothing.
describe("Sign in while it signs in", () => {
  it.each([
    ["pressed with the button", "button"],
    ["submitted with Enter in the password", "#signin-password"],
  ] as const)("%s keeps focus where it was, and a second press signs in once", async (_, focused) => {
    signIn.calls.length = 0;
    const container = document.createElement("div");
    document.body.appendChild(container);
    const root = createRoot(container);
    act(() => root.render(createElement(SignIn)));
    const email = container.querySelector<HTMLInputElement>("#signin-email")!;
    const password = container.querySelector<HTMLInputElement>("#signin-password")!;
    type(email, "ada@example.com");
    type(password, "secret");
    const button = [...container.querySelectorAll("button")].find((b) => b.textContent === "Sign in")!;
    const form = container.querySelector("form")!;
    const target = focused === "button" ? button : password;
    target.focus();
    const press = () => act(() => (focused === "button" ? button.click() : form.requestSubmit()));

    press();
    await settled();
    expect(signIn.calls.map((c) => c.email)).toEqual(["ada@example.com"]);
    expect({
      disabled: button.disabled,
      busy: button.getAttribute("aria-busy"),
      readOnly: [email.readOnly, password.readOnly],
      fieldsDisabled: [email.disabled, password.disabled],
    }).toEqual({ disabled: false, busy: "true", readOnly: [true, true], fieldsDisabled: [false, false] });
    expect(document.activeElement).toBe(target);

    press();
    await settled();
    expect(signIn.calls.length).toBe(1);

    // A refused sign-in gives the form back with focus still in it.
    act(() => signIn.calls[0].settle(new Error("Invalid email or password")));
    await settled();
    expect({ busy: button.getAttribute("aria-busy"), readOnly: password.readOnly }).toEqual({ busy: null, readOnly: false });
    expect(document.activeElement).toBe(target);
    act(() => root.unmount());
    container.remove();
  });
});
