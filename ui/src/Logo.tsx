// The product mark, drawn from the file the splash page and the window icon
// are made from (bundled as text: no fetch).
import svg from "../public/quillmar-logo.svg?raw";
import { parseMark } from "./mark";

const MARK = parseMark(svg);

export function Logo({ size = 64 }: { size?: number }) {
  return (
    <svg viewBox="0 0 64 64" width={size} height={size} aria-hidden="true">
      {MARK.polygons.map((points) => (
        <polygon key={points} points={points} fill={MARK.fill} />
      ))}
    </svg>
  );
}
