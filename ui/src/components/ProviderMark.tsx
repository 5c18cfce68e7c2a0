// The mark of a model provider (an SVG of ours in public/), beside its name.
import type { Provider } from "../api/types";

export function ProviderMark({ provider, size = 16 }: { provider: Provider; size?: number }) {
  return <img className="provider-mark" src={`/${provider}-mark.svg`} alt="" width={size} height={size} data-provider={provider} />;
}
