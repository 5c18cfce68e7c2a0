import { useEffect, useState } from "react";
import { invoke, listen, type UnlistenFn } from "./bridge";
import { Logo } from "./Logo";

type AppConfig = { backend_url: string; web_app_url: string; environment: string };

const LISTENED_EVENTS = ["deep-link-auth-success", "deep-link-login", "deep-link://new-url"];

export function App({ initialVisibility }: { initialVisibility: DocumentVisibilityState }) {
  const [config, setConfig] = useState<AppConfig | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [events, setEvents] = useState<string[]>([]);
  const [visibility, setVisibility] = useState(document.visibilityState);

  useEffect(() => {
    const onVisibility = () => setVisibility(document.visibilityState);
    document.addEventListener("visibilitychange", onVisibility);
    const stops: Promise<UnlistenFn>[] = LISTENED_EVENTS.map((name) =>
      listen(name, (e) => setEvents((prev) => [...prev, e.event])),
    );
    let cancelled = false;
    invoke<AppConfig>("get_environment")
      .then((value) => !cancelled && setConfig(value))
      .catch((reason) => !cancelled && setError(String(reason)))
      .finally(() => invoke("close_splashscreen").catch(() => {}));
    return () => {
      cancelled = true;
      document.removeEventListener("visibilitychange", onVisibility);
      stops.forEach((stop) => void stop.then((fn) => fn()));
    };
  }, []);

  return (
    <main className="shell" data-initial-visibility={initialVisibility} data-visibility={visibility}>
      <header className="shell-header">
        <Logo size={32} />
        <h1>Quillmar Tandemix</h1>
      </header>
      <section className="card" aria-labelledby="env-heading">
        <h2 id="env-heading">Environment</h2>
        {error && <p role="alert" className="error">{error}</p>}
        {!config && !error && <p aria-busy="true">Loading…</p>}
        {config && (
          <dl id="environment">
            <dt>Environment</dt>
            <dd data-key="environment">{config.environment}</dd>
            <dt>Backend</dt>
            <dd data-key="backend_url">{config.backend_url}</dd>
            <dt>Web app</dt>
            <dd data-key="web_app_url">{config.web_app_url}</dd>
          </dl>
        )}
      </section>
      <section className="card" aria-labelledby="events-heading">
        <h2 id="events-heading">Events</h2>
        <ul id="events" aria-label="Events" aria-live="polite">
          {events.map((name, i) => (
            <li key={i}>{name}</li>
          ))}
        </ul>
      </section>
    </main>
  );
}
