// Turning raw values from the server into text for people.

const UNITS = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB'];

export function humanSize(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '—';
  if (bytes === 1) return '1 byte';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  if (unit === 0) return `${value} bytes`;
  const digits = value < 10 ? 2 : value < 100 ? 1 : 0;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

// Durations are recorded as plain numbers of seconds.
export function seconds(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return '—';
  return `${value.toLocaleString(undefined, { maximumFractionDigits: 3 })} s`;
}

// The store writes points in time as e.g. 2025-03-04T05:06:07Z; SQLite's own
// "2025-03-04 05:06:07" form (UTC, no zone) is read the same way.
export function parseTimestamp(text) {
  if (typeof text !== 'string') return null;
  let iso = text.trim().replace(' ', 'T');
  if (/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(iso)) iso += 'Z';
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? null : date;
}

export function timestampText(text) {
  const date = parseTimestamp(text);
  if (!date) return text || '—';
  return date.toLocaleString(undefined, {
    year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
  });
}

// The same point in time to the second, with the time zone (for titles).
export function exactTimestampText(text) {
  const date = parseTimestamp(text);
  return date && date.toLocaleString(undefined, {
    year: 'numeric', month: 'long', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit', timeZoneName: 'long',
  });
}

// Configurations are shown indented when they are JSON, as typed otherwise.
export function prettyConfig(text) {
  if (typeof text !== 'string') return null;
  try {
    return JSON.stringify(JSON.parse(text), null, 2);
  } catch {
    return text;
  }
}
