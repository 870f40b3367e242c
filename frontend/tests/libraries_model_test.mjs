import assert from "node:assert/strict";
import test from "node:test";

import { instantText, moveProblem, scheduleText } from "../app/js/screens/libraries_model.js";

test("each refresh setting the shell stores reads as words", () => {
  const cases = [
    [undefined, "none"],
    [null, "none"],
    [{ kind: "interval", minutes: 15 }, "every 15 minutes"],
    [{ kind: "interval", minutes: 1 }, "every minute"],
    [{ kind: "daily", at: "07:30" }, "daily at 07:30"],
    [{ kind: "weekly", at: "06:00", days: ["mon", "thu"] }, "weekly on mon, thu at 06:00"],
  ];
  for (const [schedule, text] of cases) assert.equal(scheduleText(schedule), text, JSON.stringify(schedule));
});

test("instants show to the minute in UTC, and anything else as it came", () => {
  const cases = [
    ["2026-03-04T10:15:42.123Z", "2026-03-04 10:15 UTC"],
    ["2026-03-04T10:15:00Z", "2026-03-04 10:15 UTC"],
    [null, ""],
    ["", ""],
    ["soon", "soon"],
    ["2026-03-04T10:15:00+02:00", "2026-03-04T10:15:00+02:00"],
  ];
  for (const [text, shown] of cases) assert.equal(instantText(text), shown, JSON.stringify(text));
});

test("a library moves only to a folder named by its whole path", () => {
  const cases = [
    ["/home/ann/Libraries/Sales", null],
    ["/", null],
    ["/home/ann/<img src=x onerror=alert(1)>", null],
    ["", "Give the folder to move the library to."],
    ["Libraries/Sales", "Give the folder's whole path, from /."],
    ["./Sales", "Give the folder's whole path, from /."],
    ["~/Sales", "Give the folder's whole path, from /."],
    [" /home/ann", "Give the folder's whole path, from /."],
  ];
  for (const [to, problem] of cases) assert.equal(moveProblem(to), problem, JSON.stringify(to));
});
