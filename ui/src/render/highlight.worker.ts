// The highlighting worker: tokenises each block the page posts and answers
// with its lines, or with null when it could not.
import type { HighlightAnswer, HighlightRequest } from "./highlight";
import { tokenize } from "./tokenize";

// The worker's own scope (the page's type library describes a window).
const scope = self as unknown as {
  onmessage: ((event: MessageEvent<HighlightRequest>) => void) | null;
  postMessage(answer: HighlightAnswer): void;
};

scope.onmessage = async (event) => {
  const { id, code, grammar, scheme } = event.data;
  let lines: HighlightAnswer["lines"] = null;
  try {
    lines = await tokenize(code, grammar, scheme);
  } catch (error) {
    console.error("Highlighting failed:", error);
  }
  scope.postMessage({ id, lines });
};
