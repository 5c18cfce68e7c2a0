// The fields of a prompt being written: its title and its text. The prompt
// library's dialog and "Workflow" (a conversation saved as a prompt) edit
// prompts through these.
export function PromptFields({
  titleId,
  titleLabel,
  contentId,
  contentLabel,
  title,
  setTitle,
  content,
  setContent,
  contentHint,
}: {
  titleId: string;
  titleLabel: string;
  contentId: string;
  contentLabel: string;
  title: string;
  setTitle: (title: string) => void;
  content: string;
  setContent: (content: string) => void;
  contentHint?: React.ReactNode;
}) {
  return (
    <>
      <div className="field">
        <label htmlFor={titleId}>{titleLabel}</label>
        <input id={titleId} className="input" value={title} onChange={(e) => setTitle(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor={contentId}>{contentLabel}</label>
        <textarea
          id={contentId}
          className="textarea"
          rows={8}
          value={content}
          onChange={(e) => setContent(e.target.value)}
        />
        {contentHint}
      </div>
    </>
  );
}

// A prompt's placeholders as chips, each written as it stands in the text.
export function PlaceholderChips({ variables }: { variables: Array<{ name: string }> }) {
  return variables.map((v) => (
    <span key={v.name} className="placeholder-chip">{`{${v.name}}`}</span>
  ));
}
