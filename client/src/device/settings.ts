// The settings forms of Tolvex nodes: labels of record members, and what a form changed.

type Json = Record<string, unknown>;

// "displayBrightness" -> "Display brightness"
export function memberLabel(key: string): string {
  const words = key.replace(/([a-z0-9])([A-Z])/g, '$1 $2').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

// The members of a settings form that differ from the node's record, typed as the record is.
export function changedMembers(record: Json, form: Record<string, string>): Json | string {
  const out: Json = {};
  for (const [key, text] of Object.entries(form)) {
    const was = record[key];
    if (typeof was === 'number') {
      if (!/^-?\d+$/.test(text.trim())) return `${memberLabel(key)} must be a whole number.`;
      const value = Number.parseInt(text.trim(), 10);
      if (value !== was) out[key] = value;
    } else if (typeof was === 'string' && text !== was) out[key] = text;
  }
  return out;
}
