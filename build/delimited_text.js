// Reads comma- or tab-separated text into rows of cells, with fields in
// double quotes that may hold the separator, line breaks and doubled quotes.

// {rows, more}: at most maxRows rows; more is true when text was left over.
export function parseDelimited(text, { separator = ',', maxRows = Infinity } = {}) {
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  let i = 0;
  const endRow = () => {
    row.push(cell);
    rows.push(row);
    row = [];
    cell = '';
  };
  while (i < text.length) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') {
        cell += '"';
        i += 2;
        continue;
      }
      if (c === '"') quoted = false;
      else cell += c;
      i += 1;
      continue;
    }
    if (c === '"' && cell === '') quoted = true;
    else if (c === separator) {
      row.push(cell);
      cell = '';
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i += 1;
      endRow();
      if (rows.length === maxRows) return { rows, more: i + 1 < text.length };
    } else {
      cell += c;
    }
    i += 1;
  }
  if (cell !== '' || row.length) endRow();
  return { rows, more: false };
}
