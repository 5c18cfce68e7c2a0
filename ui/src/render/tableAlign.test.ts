// @vitest-environment happy-dom
// The page's own rules give a table cell the alignment its column's
// delimiter row set (the cells carry it as `align`, which a rule of their
// own would otherwise override).
import { readFileSync } from "node:fs";
import { expect, it } from "vitest";

it("a Markdown table's cells take their column's alignment", () => {
  const style = document.createElement("style");
  style.textContent = readFileSync("src/styles/app.css", "utf8").replace(/^@import[^;]*;$/gm, "");
  document.head.appendChild(style);
  const prose = document.createElement("div");
  prose.className = "prose";
  const table = prose.appendChild(document.createElement("table"));
  const row = table.appendChild(document.createElement("tbody")).appendChild(document.createElement("tr"));
  const cells = [null, "left", "center", "right"].map((align) => {
    const cell = row.appendChild(document.createElement("td"));
    if (align) cell.setAttribute("align", align);
    return cell;
  });
  document.body.appendChild(prose);
  expect(cells.map((c) => getComputedStyle(c).textAlign)).toEqual(["left", "left", "center", "right"]);
});
