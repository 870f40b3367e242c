export function start() {
  return "app";
}
