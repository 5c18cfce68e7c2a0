// React focuses an element rendered with `autoFocus` when it is mounted;
// Preact only sets the attribute, which the browser honours for the first
// such element of a document and never again (a menu or picker opened
// later would not take focus). This restores React's rule for every
// element: focused once, when it enters the page; re-renders leave focus
// where the user put it.
//
// The attribute itself is left out of the page. WebKit keeps an element
// that entered with it as a candidate of its own and focuses it at its next
// rendering update, even when the page has given focus elsewhere since: on
// a busy machine, where that update comes late, a field the user just asked
// for (the desk form's tool server name) would lose focus to the desk name.
import { options, type VNode } from "preact";

type Ref = ((el: Element | null) => void) | { current: Element | null } | null | undefined;

const mounted = new WeakSet<Element>();
let installed = false;

export function installAutoFocus(): void {
  if (installed) return;
  installed = true;
  const previous = options.vnode;
  options.vnode = (vnode: VNode) => {
    const props = vnode.props as { autoFocus?: unknown };
    if (typeof vnode.type === "string" && props.autoFocus) {
      const own = (vnode as { ref?: Ref }).ref;
      (vnode as { ref?: Ref }).ref = (el: Element | null) => {
        if (typeof own === "function") own(el);
        else if (own) own.current = el;
        if (el instanceof HTMLElement && !mounted.has(el)) {
          mounted.add(el);
          el.focus();
        }
      };
      const { autoFocus: _focusedHere, ...rest } = props;
      vnode.props = rest as VNode["props"];
    }
    previous?.(vnode);
  };
}
