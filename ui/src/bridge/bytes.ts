// Bytes the native side sends as base64 text (file reads), decoded. A
// leaf, shared by the platform calls and the viewers.

export function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}
