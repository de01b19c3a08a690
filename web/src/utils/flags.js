// The flag pictures, by the lower-case name of their file ("de", "gb-eng"). Every picture is a
// file of its own, never inlined: a page carries this table of addresses and fetches only the
// flags it shows.

const FILES = import.meta.glob('/node_modules/flag-icons/flags/4x3/*.svg', {
  eager: true,
  query: '?no-inline',
  import: 'default',
});

const PICTURES = new Map(Object.entries(FILES).map(
    ([path, url]) => [path.slice(path.lastIndexOf('/') + 1, -'.svg'.length), url]));

/** The address of the flag of `code`, whatever its case; null for no code or an unknown one. */
export function flagPicture(code) {
  if (code === undefined || code === null || code === '') return null;
  return PICTURES.get(String(code).toLowerCase()) ?? null;
}
