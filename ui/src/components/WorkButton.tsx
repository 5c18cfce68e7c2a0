// A button whose command works for a while (Test connection, Connect, Clear
// All Tokens, Try again). WebKit sends focus to the page body when the
// focused button is disabled, so a keyboard user would start again at the
// top of the page; this one keeps focus while it works: it only says it is
// busy and ignores presses until the command has answered.
//
// One press runs the command once. Enter held down repeats its key press,
// and each repeat would press the button again as soon as the last run
// answered (Connect would turn into Disconnect and run that too); the
// second click of a double click would do the same.
import type { ButtonHTMLAttributes } from "react";

export function WorkButton({
  working,
  onClick,
  onKeyDown,
  onMouseDown,
  className = "btn",
  children,
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { working: boolean }) {
  return (
    <button
      type="button"
      {...rest}
      className={className}
      aria-disabled={working || undefined}
      aria-busy={working || undefined}
      onMouseDown={(e) => {
        // The second press of a double click would select the button's
        // words, and WebKit then takes focus off it.
        if (e.detail > 1) e.preventDefault();
        onMouseDown?.(e);
      }}
      onKeyDown={(e) => {
        // A repeat's default would press the button: Enter presses on key
        // down, each repeat too.
        if (e.repeat && (e.key === "Enter" || e.key === " ")) e.preventDefault();
        onKeyDown?.(e);
      }}
      onClick={(e) => {
        // A swallowed press submits no form either (Sign in is one).
        if (working || e.detail > 1) e.preventDefault();
        else onClick?.(e);
      }}
    >
      {working && <span className="spinner" aria-hidden />}
      {children}
    </button>
  );
}
