// The screen "Datasets": its heading is the frame's; what it shows below comes later.

/// Draws the screen for `route` ({path, params, query, signal}) into `root`: the heading alone
/// for now.
export function render() {}
