import assert from "node:assert/strict";
import { test } from "node:test";

import { estimateHeight } from "../../../assets/reader/continuous-book.js";
import { describeImport, fontByKey } from "../../../assets/reader/fonts.js";

test("unmeasured chapters are estimated at size / 80 x 28 px, kept between 400 and 50,000", () => {
  const cases = [
    [0, 400],
    [undefined, 400],
    [1000, 400],
    [8000, 2800],
    [100000, 35000],
    [142857, 50000],
    [10_000_000, 50000],
  ];
  for (const [size, height] of cases) assert.equal(estimateHeight(size), height, String(size));
});

test("imported font files: italic and bold from the file name, the Palatino Linotype file names", () => {
  const cases = [
    ["Bookerly-Regular.ttf", "bookerly", false, "400"],
    ["Bookerly-Italic.ttf", "bookerly", true, "400"],
    ["Bookerly-BoldItalic.ttf", "bookerly", true, "700"],
    ["SomethingOblique.otf", "palatino", true, "400"],
    ["palai.ttf", "palatino", true, "400"],
    ["PALABI.TTF", "palatino", true, "700"],
    ["palab.ttf", "palatino", false, "700"],
    ["palab.ttf", "bookerly", false, "400"],
    ["palai.ttf", "bookerly", false, "400"],
    ["pala.ttf", "palatino", false, "400"],
    ["Palatino Linotype Bold.ttf", "palatino", false, "700"],
  ];
  for (const [name, key, italic, weight] of cases) {
    assert.deepEqual(describeImport(name, key), { italic, weight }, `${name} (${key})`);
  }
  assert.equal(fontByKey("nope").key, "source-serif");
  assert.equal(fontByKey("palatino").name, "Palatino");
});
