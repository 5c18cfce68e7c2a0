import { describe, expect, it } from "vitest";
import { missingAccountFields, missingLocalFields } from "./session";

describe("use without an account", () => {
  it.each([
    ["", "", "Enter your name and your e-mail address to continue."],
    ["Ada", "", "Enter your e-mail address to continue."],
    [" ", "ada@example.test", "Enter your name to continue."],
    ["Ada", "ada", "Enter a full e-mail address to continue."],
    ["", "ada", "Enter your name and a full e-mail address to continue."],
    ["Ada", " ada@example.test ", null],
  ])("name %j, e-mail %j: %j", (name, email, missing) => {
    expect(missingLocalFields(name, email)).toBe(missing);
  });
});

describe("sign in with an account", () => {
  it.each([
    ["", "", "Enter your e-mail address and your password to sign in."],
    ["ada@example.test", "", "Enter your password to sign in."],
    [" ", "secret", "Enter your e-mail address to sign in."],
    ["ada@example.test", "secret", null],
  ])("e-mail %j, password %j: %j", (email, password, missing) => {
    expect(missingAccountFields(email, password)).toBe(missing);
  });
});
