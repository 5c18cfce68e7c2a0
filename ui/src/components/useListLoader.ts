// A list a screen shows and loads again after its own changes: null until
// the first answer; a failed load keeps what was shown (an empty list the
// first time) and says why in `error`: by the rejection's class, or the
// reason as sent where the screen shows reasons (`asSent`).
import { useCallback, useEffect, useRef, useState } from "react";
import { asSent as reasonAsSent, showRejection } from "../logic/rejections";
import type { Notice } from "../stores";

export function useListLoader<T>(load: () => Promise<T[]>, { asSent = false } = {}) {
  const [list, setList] = useState<T[] | null>(null);
  const [error, setError] = useState<Notice | null>(null);
  // The latest loader, so that `reload` keeps one identity across renders.
  const loader = useRef(load);
  loader.current = load;
  const reload = useCallback(async () => {
    try {
      setList(await loader.current());
      setError(null);
    } catch (err) {
      if (asSent) setError(reasonAsSent(err));
      // In place of the list: the empty state never stands beside it.
      else showRejection(err, { inline: setError, inPlace: true });
      setList((l) => l ?? []);
    }
  }, [asSent]);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { list, error, reload };
}
