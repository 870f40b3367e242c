// The Query Workbench window's screen; the workbench itself comes later.

/// Draws the screen for `route` ({path, params, query, signal}) into `root`: the heading alone
/// for now.
export function render() {}
