// Labelled fields and the form around them. Each field is a <label> holding its caption and its
// control, so the caption names the control for the user and for assistive tools alike; values
// are read back by the field's type.

import { el } from "./dom.js";

/// The value a control of `type` holds: a number or null (empty or not a number) for "number",
/// a boolean for "checkbox", the text for every other type.
export function readValue(type, control) {
  if (type === "checkbox") return control.checked === true;
  if (type === "number") {
    const text = String(control.value ?? "").trim();
    if (text === "") return null;
    const number = Number(text);
    return Number.isFinite(number) ? number : null;
  }
  return String(control.value ?? "");
}

/// Puts `value` in a control of `type` as `readValue` reads it back.
export function writeValue(type, control, value) {
  if (type === "checkbox") control.checked = value === true;
  else control.value = value === null || value === undefined ? "" : String(value);
}

/// The options of a select: texts, or {value, label} objects.
function optionOf(option) {
  const { value, label } = typeof option === "object" && option !== null ? option : { value: option, label: option };
  return el("option", { value: String(value) }, label ?? String(value));
}

/// One labelled field of `layout`: {name, label, type ("text", "number", "password", "select",
/// "checkbox"; default "text"), value, options (select), required, placeholder, min, max, step,
/// autocomplete}. Gives {name, type, element, control, read(), write(value)}.
export function field(layout) {
  const type = layout.type ?? "text";
  const common = { name: layout.name, required: layout.required === true, disabled: layout.disabled === true };
  let control;
  if (type === "select") {
    control = el("select", common, (layout.options ?? []).map(optionOf));
  } else {
    control = el("input", {
      ...common,
      type,
      placeholder: layout.placeholder,
      min: layout.min,
      max: layout.max,
      step: layout.step,
      autocomplete: layout.autocomplete ?? (type === "password" ? "off" : undefined),
    });
  }
  const caption = el("span", { class: "field-label" }, layout.label ?? layout.name);
  const element = el(
    "label",
    { class: ["field", `field-${type}`] },
    type === "checkbox" ? [control, caption] : [caption, control],
  );
  const made = {
    name: layout.name,
    type,
    element,
    control,
    read: () => readValue(type, control),
    write: (value) => writeValue(type, control, value),
  };
  if (layout.value !== undefined) made.write(layout.value);
  return made;
}

/// The values of `fields` by name, as each reads back.
export function readFields(fields) {
  return Object.fromEntries(fields.map((f) => [f.name, f.read()]));
}

/// A form of `fields` (layouts as `field` takes them) with a submit button `submit` (its text;
/// none: no button). `onSubmit(values, form)` runs on submit instead of the page's navigation.
/// Gives {element, fields, field(name), values(), set(values)}.
export function makeForm({ fields: layouts, submit, onSubmit, attrs = {} }) {
  const fields = layouts.map(field);
  const byName = new Map(fields.map((f) => [f.name, f]));
  const made = {
    fields,
    field: (name) => byName.get(name),
    values: () => readFields(fields),
    set(values) {
      for (const [name, value] of Object.entries(values)) byName.get(name)?.write(value);
    },
  };
  made.element = el(
    "form",
    {
      class: "form",
      ...attrs,
      on: {
        submit: (event) => {
          event.preventDefault();
          onSubmit?.(made.values(), made);
        },
      },
    },
    fields.map((f) => f.element),
    submit ? el("div", { class: "form-actions" }, el("button", { type: "submit" }, submit)) : null,
  );
  return made;
}
