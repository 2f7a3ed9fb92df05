// A message carried across one navigation, e.g. "Deleted simulation_3" shown
// on the catalogue after a delete.
let pending = null;

export function noticeForNextPage(text) {
  pending = text;
}

export function takeNotice() {
  const text = pending;
  pending = null;
  return text;
}
