// The product mark: the splash page's ten triangles.
const TRIANGLES = [
  "43,4.41 59.59,21 43,21",
  "41,4.41 41,21 24.41,21",
  "23,3 39.59,3 23,19.59",
  "21,4.41 21,21 4.41,21",
  "3,23 19.59,23 3,39.59",
  "21,24.41 21,41 4.41,41",
  "4.41,43 21,43 21,59.59",
  "23,43 39.59,43 23,59.59",
  "41,44.41 41,61 24.41,61",
  "43,43 59.59,43 43,59.59",
];

export function Logo({ size = 64 }: { size?: number }) {
  return (
    <svg viewBox="0 0 64 64" width={size} height={size} aria-hidden="true">
      {TRIANGLES.map((points) => (
        <polygon key={points} points={points} fill="#6961eb" />
      ))}
    </svg>
  );
}
