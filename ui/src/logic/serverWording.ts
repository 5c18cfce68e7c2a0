// A tool server's failure as the user reads it, when connecting and on a
// tool card alike: a sentence worded from the facts the native side hands
// with it (never from its text), the native text kept beside it for
// Details and Raw.
import { holdsBody } from "../api/errors";
import type { FailureFacts } from "../api/types";

export interface ServerFailure {
  text: string;
  // The native text, when the sentence words it differently (null when the
  // text is shown as it came, as it is without facts).
  detail: string | null;
}

// Whom a sentence is about: the server by its name, or, on a tool card
// whose server the page no longer knows, "the tool server".
interface Subject {
  lead: string;
  mid: string;
}

const subjectOf = (name: string | null): Subject =>
  name ? { lead: name, mid: name } : { lead: "The tool server", mid: "the tool server" };

const SIGNALS: Record<number, string> = {
  1: "SIGHUP",
  2: "SIGINT",
  6: "SIGABRT",
  9: "SIGKILL",
  11: "SIGSEGV",
  13: "SIGPIPE",
  15: "SIGTERM",
};

// How a process ended, as a clause in parentheses; empty when the facts
// name neither (an HTTP session that ended, output closed by a process
// still running).
function endedBy(facts: FailureFacts): string {
  if (facts.exitStatus != null) return ` (exit status ${facts.exitStatus})`;
  if (facts.signal != null) {
    const named = SIGNALS[facts.signal];
    return named ? ` (killed by ${named})` : ` (killed by signal ${facts.signal})`;
  }
  return "";
}

// A server whose process or session ended: at start (it never finished
// connecting), or later, on its own.
function stoppedSentence(who: Subject, facts: FailureFacts): string {
  const ended = endedBy(facts);
  if (facts.step === "start" || facts.step === "handshake") return `${who.lead} stopped at start${ended}.`;
  return ended ? `${who.lead} stopped${ended}.` : `${who.lead}'s session ended.`;
}

// A status worth naming: a success status says nothing of why a call failed.
const failingStatus = (facts: FailureFacts) =>
  facts.statusCode != null && (facts.statusCode < 200 || facts.statusCode > 299) ? facts.statusCode : null;

// What the exchange itself named, at whichever step it happened, before the
// step's own words: a process that stopped, an answer that stopped short,
// carried no message or was dropped, one that never came in time, or a page
// that is not the server's (a portal's sign-in page, a redirect) answering
// at its address. A status that came with a cut-off answer says nothing of the
// server's health.
function reasonSentence(who: Subject, facts: FailureFacts): string | null {
  switch (facts.reason) {
    case "stopped":
      return stoppedSentence(who, facts);
    case "cut_off":
      return `${who.lead}'s answer was cut off before it ended. Please try again.`;
    case "timeout":
      return facts.step === "start"
        ? `${who.lead} took too long to start. Please try again.`
        : `${who.lead} took too long to answer. Please try again.`;
    case "no_message":
      return `${who.lead} answered without a message. Check its address.`;
    case "dropped":
      return `${who.lead} closed the connection before answering. Please try again.`;
    case "not_vendor": {
      const status = failingStatus(facts);
      const answered = status != null ? ` (HTTP ${status})` : "";
      return `Could not reach ${who.mid}: something on the network answered in its place${answered}. Check its address and your connection.`;
    }
    default:
      return null;
  }
}

function connectSentence(name: string, facts: FailureFacts): string | null {
  const who = subjectOf(name);
  const named = reasonSentence(who, facts);
  if (named !== null) return named;
  switch (facts.step) {
    case "start":
      return `Could not start ${name}.`;
    case "request":
    case "handshake": {
      if (facts.unreachable) return `Could not reach ${name}. Check its address and your connection.`;
      const status = failingStatus(facts);
      if (status != null) return `Could not connect to ${name}: the server answered HTTP ${status}.`;
      return `Could not connect to ${name}.`;
    }
    case "check":
      return `${name} connected but does not answer properly.`;
    case "discover":
      return `${name} connected but its tools could not be listed.`;
    default:
      return null;
  }
}

// A connection failure of a tool server (its Error status, a test).
export function serverFailure(name: string, reason: string, facts: FailureFacts | null | undefined): ServerFailure {
  const text = facts ? connectSentence(name, facts) : null;
  return text === null ? { text: reason, detail: null } : { text, detail: reason };
}

// A failed tool call, on its card. `server`: the server that offers the
// tool, when the page knows it. What the facts name has the connection's
// sentence; a call the server itself reported as failed (no reason, no
// status) reads as the tool said it. Without facts (a call stored by an
// earlier release) the text shows as it came, unless it carries a reply
// body.
export function toolCallFailure(error: string, facts: FailureFacts | null | undefined, server: string | null): ServerFailure {
  const who = subjectOf(server);
  if (facts) {
    const named = reasonSentence(who, facts);
    if (named !== null) return { text: named, detail: error };
    if (facts.unreachable) return { text: `Could not reach ${who.mid}. Check its address and your connection.`, detail: error };
    const status = failingStatus(facts);
    if (status != null) return { text: `The call to ${who.mid} failed: the server answered HTTP ${status}.`, detail: error };
  }
  if (holdsBody(error)) return { text: `${who.lead} could not answer. Please try again.`, detail: error };
  return { text: error, detail: null };
}
