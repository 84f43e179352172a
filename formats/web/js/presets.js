// The module's factory presets, read from the same file `qvhost render --preset` and the LV2
// bundle read (copied next to the page at build time). One statement a line: "preset NAME"
// starts a preset, "why TEXT" says why its values, "set PIN VALUE" gives a pin's value on the
// host's scale; '#' starts a comment line. Pins a preset does not name keep their defaults.

/** The presets of `text` as [{name, why, values: {symbol: value}}]; throws on a bad line. */
export function parsePresets(text) {
  const presets = [];
  for (const [i, raw] of text.split('\n').entries()) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const space = line.indexOf(' ');
    const word = space < 0 ? line : line.slice(0, space);
    const rest = space < 0 ? '' : line.slice(space + 1).trim();
    const current = presets[presets.length - 1];
    if (word === 'preset' && rest) {
      presets.push({name: rest, why: '', values: {}});
    } else if (word === 'why' && current) {
      current.why = rest;
    } else if (word === 'set' && current && /^\S+ +\S+$/.test(rest)) {
      const [pin, value] = rest.split(/ +/);
      if (!Number.isFinite(Number(value))) throw new Error(`presets line ${i + 1}: not a number`);
      current.values[pin] = Number(value);
    } else {
      throw new Error(`presets line ${i + 1}: cannot read "${line}"`);
    }
  }
  return presets;
}

/** Fetches and reads the presets file at `url`; [] when there is none. */
export async function loadPresets(url) {
  const response = await fetch(url);
  if (!response.ok) return [];
  return parsePresets(await response.text());
}
