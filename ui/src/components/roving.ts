// One Tab stop for a list of rows (roving tabindex): the row that last had
// focus, at first the current one, is in the Tab order; the arrow keys move
// between rows (wrapping), Home and End jump, arrow right reaches the row's
// menu button and arrow left comes back from it.
import { useState } from "react";

export function useRoving(keys: string[], current: string | null) {
  const [focused, setFocused] = useState<string | null>(null);
  const stop = focused !== null && keys.includes(focused) ? focused : current !== null && keys.includes(current) ? current : keys[0];
  const row = (key: string) => ({
    "data-roving": key,
    tabIndex: key === stop ? 0 : -1,
    onFocus: () => setFocused(key),
  });
  const onKeyDown = (e: React.KeyboardEvent<HTMLElement>) => {
    const active = document.activeElement as HTMLElement | null;
    // Keys inside an open menu belong to the menu.
    if (e.defaultPrevented || !active || active.closest('[role="menu"]')) return;
    const rows = [...e.currentTarget.querySelectorAll<HTMLElement>("[data-roving]")];
    const at = rows.findIndex((r) => r.parentElement?.contains(active));
    if (at < 0) return;
    const onRow = rows[at] === active;
    let next: HTMLElement | null | undefined = null;
    if (e.key === "ArrowDown") next = rows[(at + 1) % rows.length];
    else if (e.key === "ArrowUp") next = rows[(at - 1 + rows.length) % rows.length];
    else if (e.key === "Home") next = rows[0];
    else if (e.key === "End") next = rows[rows.length - 1];
    else if (e.key === "ArrowRight" && onRow) next = rows[at].parentElement?.querySelector<HTMLElement>(".menu-btn");
    else if (e.key === "ArrowLeft" && !onRow) next = rows[at];
    if (!next) return;
    e.preventDefault();
    next.focus();
  };
  return { row, onKeyDown };
}
