// A long list of fixed-height rows draws only the rows in view: laying out thousands of cards
// takes seconds, and until then the page takes no click.

/**
 * The rows of a block of `count` items in `layout.columns` columns, whose top lies `blockTop`
 * pixels down the scrolled content, to draw for a view of `viewHeight` pixels scrolled to
 * `viewTop`: {first, last, height, offset}, the row range [first, last), the block's full
 * height and the padding above the first row drawn.
 */
export function rowsInView(count, blockTop, viewTop, viewHeight, layout) {
  const pitch = layout.rowHeight + layout.rowGap;
  const top = Math.max(0, viewTop) - layout.overscanRows * pitch;
  const bottom = Math.max(0, viewTop) + viewHeight + layout.overscanRows * pitch;
  const rows = Math.ceil(count / layout.columns);
  const height = Math.max(0, rows * pitch - layout.rowGap);
  const first = Math.min(rows, Math.max(0, Math.floor((top - blockTop) / pitch)));
  const last = Math.min(rows, Math.max(first, Math.ceil((bottom - blockTop) / pitch)));
  return {first, last, height, offset: first * pitch};
}
