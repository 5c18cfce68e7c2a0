// A button whose command works for a while (Test connection, Connect, Clear
// All Tokens, Try again). WebKit sends focus to the page body when the
// focused button is disabled, so a keyboard user would start again at the
// top of the page; this one keeps focus while it works: it only says it is
// busy and ignores presses until the command has answered.
import type { ButtonHTMLAttributes } from "react";

export function WorkButton({
  working,
  onClick,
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
      onClick={(e) => {
        if (!working) onClick?.(e);
      }}
    >
      {working && <span className="spinner" aria-hidden />}
      {children}
    </button>
  );
}
