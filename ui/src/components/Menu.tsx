// A small action menu behind an icon button; arrow keys move, Esc closes.
import { Ellipsis } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { usePopup } from "./focus";

export interface MenuItem {
  label: string;
  onSelect: () => void;
  danger?: boolean;
}

// `tabIndex`: -1 in a list that moves with the arrow keys (the row's arrow
// right reaches the button instead of Tab).
export function Menu({ label, items, tabIndex }: { label: string; items: MenuItem[]; tabIndex?: number }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  usePopup(menu, () => setOpen(false), "menu", open);
  useEffect(() => {
    if (!open) return;
    const close = (e: MouseEvent) => {
      if (!menu.current?.contains(e.target as Node) && e.target !== button.current) setOpen(false);
    };
    document.addEventListener("mousedown", close);
    return () => document.removeEventListener("mousedown", close);
  }, [open]);
  // Esc and Tab are the popup's (focus.ts); the arrows move between items.
  const onKeyDown = (e: React.KeyboardEvent) => {
    const buttons = [...(menu.current?.querySelectorAll<HTMLElement>("button") ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLElement);
    if (e.key === "ArrowDown") {
      e.preventDefault();
      buttons[(at + 1) % buttons.length]?.focus();
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      buttons[(at - 1 + buttons.length) % buttons.length]?.focus();
    }
  };
  return (
    <span style={{ position: "relative" }}>
      <button
        ref={button}
        className="icon-btn menu-btn"
        aria-label={label}
        tabIndex={tabIndex}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <Ellipsis size={16} aria-hidden />
      </button>
      {open && (
        <div ref={menu} className="menu" role="menu" style={{ right: 0, top: 34 }} onKeyDown={onKeyDown}>
          {items.map((item) => (
            <button
              key={item.label}
              role="menuitem"
              className={item.danger ? "danger" : undefined}
              onClick={() => {
                setOpen(false);
                // Focus goes back to the menu's button first, so a dialog the
                // item opens returns it there when it closes.
                button.current?.focus();
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
