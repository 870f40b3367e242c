// The one way the front end makes elements: attributes and properties set by DOM calls and text
// as text nodes, so nothing from data is ever read as markup.

// Names that are properties of the element rather than attributes (they reflect no attribute, or
// the attribute holds only the first value).
const kProperties = new Set(["value", "checked", "selected", "disabled", "textContent", "indeterminate"]);

function append(node, child) {
  if (child === null || child === undefined || child === false) return;
  if (Array.isArray(child)) {
    for (const item of child) append(node, item);
  } else if (child instanceof Node) {
    node.append(child);
  } else {
    node.append(document.createTextNode(String(child)));
  }
}

/// A new `tag` element with `attrs` and `children`. In `attrs`: "class" the class names; "style"
/// an object of style properties; "dataset" an object of data-* values; "on" an object of event
/// listeners by event name; a property named above set as one; any other name an attribute (true:
/// present and empty; false, null, undefined: left out). Children: nodes, arrays of them, and
/// anything else as its text; null, undefined and false are passed over.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  const properties = [];
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "class") node.className = Array.isArray(value) ? value.filter(Boolean).join(" ") : value;
    else if (name === "style") Object.assign(node.style, value);
    else if (name === "dataset") Object.assign(node.dataset, value);
    else if (name === "on") for (const [event, handler] of Object.entries(value)) node.addEventListener(event, handler);
    else if (/^on/i.test(name)) throw new TypeError(`${name}: give event handlers under "on"`);
    else if (kProperties.has(name)) properties.push([name, value]);
    else node.setAttribute(name, value === true ? "" : String(value));
  }
  append(node, children);
  // After the children, so that a select's value finds its option.
  for (const [name, value] of properties) node[name] = value;
  return node;
}

/// Replaces `node`'s children with `children` (as `el` takes them); gives `node`.
export function fill(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

/// Sets `node`'s text to `text`: the data of its one text node where it has just that (a text
/// changed in place costs the page far less than a new text node), else its children replaced by
/// one text node. Gives `node`.
export function setText(node, text) {
  // Asking for the child list would make a list object each time; its ends say as much here.
  const only = node.firstChild;
  if (only !== null && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
    if (only.data !== text) only.data = text;
  } else {
    node.replaceChildren(text);
  }
  return node;
}
