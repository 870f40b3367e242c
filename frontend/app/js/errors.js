// The two kinds of failure the front end meets: a shell command's refusal and the local API's.
// Both are Errors, so a stack and `message` come with them; `errorText` is the one line a user
// sees for any failure.

/// A command the shell refused or could not run: `code` is the refusal's short camel-case kind
/// ("unreachable", "tlsUntrusted", …) or null when the shell answered with a bare sentence (an
/// argument error, an unknown or forbidden command); `certificate` the server certificate a
/// connection did not trust; `detail` and `driverCode` as the shell gave them.
export class CommandError extends Error {
  constructor(code, message, { status = 400, certificate = null, detail = null, driverCode = null } = {}) {
    super(message);
    this.name = "CommandError";
    this.code = code;
    this.status = status;
    this.certificate = certificate;
    this.detail = detail;
    this.driverCode = driverCode;
  }

  /// As JSON its message counts too (an Error's own message is not enumerable).
  toJSON() {
    const { code, message, status, certificate, detail, driverCode } = this;
    return { code, message, status, certificate, detail, driverCode };
  }
}

/// A refusal of the local API: the HTTP `status`, the body's "error" as `code` (null when the body
/// has none) and its "message"; `body` is the whole parsed body, or its text when it is no JSON.
export class ApiError extends Error {
  constructor(status, code, message, body = null) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
    this.body = body;
  }

  toJSON() {
    const { status, code, message } = this;
    return { status, code, message };
  }
}

/// The line a user reads for `failure`: "code: message" for the two errors above (the message
/// alone without a code), an Error's message, a text as it is, anything else as JSON.
export function errorText(failure) {
  if (failure instanceof CommandError || failure instanceof ApiError) {
    return failure.code ? `${failure.code}: ${failure.message}` : failure.message;
  }
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  return JSON.stringify(failure);
}
