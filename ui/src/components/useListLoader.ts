// A list a screen shows and loads again after its own changes: null until
// the first answer; a failed load keeps what was shown (an empty list the
// first time) and gives the reason in `error`.
import { useCallback, useEffect, useRef, useState } from "react";
import { showRejection } from "../logic/rejections";

export function useListLoader<T>(load: () => Promise<T[]>) {
  const [list, setList] = useState<T[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The latest loader, so that `reload` keeps one identity across renders.
  const loader = useRef(load);
  loader.current = load;
  const reload = useCallback(async () => {
    try {
      setList(await loader.current());
      setError(null);
    } catch (err) {
      showRejection(err, (n) => setError(n.text));
      setList((l) => l ?? []);
    }
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);
  return { list, error, reload };
}
