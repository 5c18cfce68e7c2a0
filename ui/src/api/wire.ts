// The records both the bridge and the API layer name: the facts handed
// with a rejection and the progress messages a channel carries. A leaf: it
// imports nothing, so the bridge (below the API layer) can name them.
// The native side's records of them are compared with these by the page
// contract test, as those of types.ts and platform.ts are.

export type Provider = "anthropic" | "gemini" | "openai";

// What the native side hands with every failure, so the page words it from
// facts and never from the native text.
export type FailureStep = "request" | "status" | "reply" | "start" | "handshake" | "check" | "discover" | "other";
// What the vendor's body or the exchange named as the cause, when it named one.
// "stopped": a tool server's process exited or closed its output, or its HTTP
// session ended; "no_message": an answer that carried no message (202, 204,
// an empty 200); "dropped": a tool server took the request and closed the
// connection before it answered; "file_missing": a file the user chose is no
// longer on disk.
export type FailureReason = "invalid_key" | "region" | "model_not_found" | "not_vendor" | "cut_off" | "timeout" | "stopped" | "no_message" | "dropped" | "file_missing";
export interface FailureFacts {
  vendor: Provider | null;
  step: FailureStep;
  statusCode: number | null;
  unreachable: boolean;
  reason: FailureReason | null;
  // How a tool server's process that exited ended: its exit status, or the
  // number of the signal that ended it.
  exitStatus: number | null;
  signal: number | null;
}

// The download's progress messages by event name, with their data.
export interface DownloadEvents {
  Started: { contentLength?: number | null };
  Progress: { chunkLength: number };
  Finished: null;
}
export type DownloadEvent = {
  [K in keyof DownloadEvents]: DownloadEvents[K] extends null ? { event: K } : { event: K; data: DownloadEvents[K] };
}[keyof DownloadEvents];
// The "bridge:channel" event: a message for the channel the page named.
export interface ChannelMessage {
  id: number;
  message: DownloadEvent;
}
